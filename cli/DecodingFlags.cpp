#include "cli/DecodingFlags.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

#include "engine/Constants.h"

namespace veltran::cli {

namespace {

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The tokens of `text` as the model sees text within a sentence (after a space), text tokens only.
std::vector<int> textTokens(const WhisperTokenizer& tokenizer, const std::string& text) {
  size_t first = text.find_first_not_of(" \t\n");
  size_t last = text.find_last_not_of(" \t\n");
  std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::vector<int> tokens = tokenizer.encode(" " + trimmed);
  std::erase_if(tokens, [&](int token) { return token >= tokenizer.specialTokens().specialTokenBegin; });
  return tokens;
}

// "0,12.5,30" → {0, 12.5, 30}; the validator has already checked the form.
std::vector<float> parseSeconds(const std::string& list) {
  std::vector<float> values;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ',')) values.push_back(std::stof(item));
  return values;
}

const CLI::Validator kSecondsList(
    [](std::string& value) {
      std::stringstream stream(value);
      std::string item;
      while (std::getline(stream, item, ',')) {
        size_t used = 0;
        try {
          float seconds = std::stof(item, &used);
          if (used != item.size() || !(seconds >= 0)) throw std::invalid_argument(item);
        } catch (const std::exception&) {
          return "expected a comma list of seconds, got \"" + item + "\"";
        }
      }
      return std::string();
    },
    "SECONDS,...");

}  // namespace

std::optional<std::string> languageCode(const std::string& codeOrName) {
  std::string key = lowercase(codeOrName);
  if (Constants::languageCodes().contains(key)) return key;
  auto named = Constants::languages().find(key);
  if (named != Constants::languages().end()) return named->second;
  return std::nullopt;
}

void addDecodingFlags(CLI::App& command, DecodingFlags& flags) {
  DecodingOptions& o = flags.options;
  command.add_option("--language", flags.language, "spoken language, code or name (default: English prompt)")
      ->check(CLI::Validator(
          [](std::string& value) {
            return languageCode(value) ? std::string() : "unknown language \"" + value + "\"";
          },
          "LANGUAGE"));
  const std::map<std::string, DecodingTask> tasks = {{"transcribe", DecodingTask::transcribe},
                                                     {"translate", DecodingTask::translate}};
  command.add_option("--task", o.task, "transcribe or translate (to English)")
      ->transform(CLI::CheckedTransformer(tasks));
  command.add_option("--temperature", o.temperature, "sampling temperature of the first attempt")
      ->capture_default_str()->check(CLI::Range(0.0f, 1.0f));
  command.add_option("--temperature-increment", o.temperatureIncrementOnFallback,
                     "temperature added on each fallback")->capture_default_str()->check(CLI::NonNegativeNumber);
  command.add_option("--fallback-count", o.temperatureFallbackCount, "fallbacks allowed per window")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  command.add_option("--sample-length", o.sampleLength, "tokens decoded per window at most")
      ->capture_default_str()->check(CLI::Range(int64_t(1), Constants::maxTokenContext));
  command.add_flag("--word-timestamps", o.wordTimestamps, "time every word (subtitles per word)");
  command.add_flag("--without-timestamps", o.withoutTimestamps, "decode without timestamp tokens");
  command.add_option("--chunking", flags.chunking, "split long audio: none, or vad (at quiet points)")
      ->capture_default_str()->check(CLI::IsMember({"none", "vad"}));
  command.add_option("--workers", o.concurrentWorkerCount, "transcriptions run at once (0: all)")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  command.add_option("--prompt", flags.prompt, "text that conditions the decoder, e.g. names and spelling");
  command.add_option("--prefix", flags.prefix, "text the transcript of the first window starts with");
  command.add_option_function<std::string>(
             "--clip-timestamps", [&o](const std::string& list) { o.clipTimestamps = parseSeconds(list); },
             "start,end,... seconds of the parts to transcribe")
      ->check(kSecondsList);
  command.add_option("--no-speech-threshold", o.noSpeechThreshold, "no-speech probability above which a window is silent");
  command.add_option("--logprob-threshold", o.logProbThreshold, "average log-probability below which decoding falls back");
  command.add_option("--compression-ratio-threshold", o.compressionRatioThreshold,
                     "compression ratio above which decoding falls back");
}

DecodingOptions DecodingFlags::resolve(const WhisperTokenizer* tokenizer) const {
  DecodingOptions resolved = options;
  if (!language.empty()) resolved.language = languageCode(language);
  resolved.chunkingStrategy = chunkingStrategyFromRawValue(chunking);
  if ((!prompt.empty() || !prefix.empty()) && !tokenizer)
    throw std::runtime_error("The model has no tokenizer to encode the prompt or prefix");
  if (!prompt.empty()) resolved.promptTokens = textTokens(*tokenizer, prompt);
  if (!prefix.empty()) resolved.prefixTokens = textTokens(*tokenizer, prefix);
  return resolved;
}

}  // namespace veltran::cli
