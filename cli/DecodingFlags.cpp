/*
 * Registers the decoding flags on a CLI11 command and turns the parsed values into the engine's
 * DecodingOptions. Numeric and boolean flags are written straight into flags.options while
 * parsing; the language, task, chunking, prompt and prefix are kept as strings until resolve()
 * translates them, since the two texts need a tokenizer. Validators reject malformed text first,
 * so the parsers behind them can convert without checking again. The options hold references into
 * the caller's DecodingFlags, which therefore has to outlive parsing.
 */
#include "cli/DecodingFlags.h"

#include <sstream>
#include <stdexcept>

#include "engine/common/Constants.h"

namespace veltran::cli {

namespace {

// "0,12.5,30" → {0, 12.5, 30}; the validator has already checked the form.
std::vector<float> parseSeconds(const std::string& list) {
  // An empty list gives an empty vector, because getline then yields no item. std::stof may throw
  // or stop at trailing characters, so callers need kSecondsList to have accepted the text.
  std::vector<float> values;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ',')) values.push_back(std::stof(item));
  return values;
}

// A CLI11 validator returns an empty string to accept a value and the message to show otherwise.
// The text itself is left unchanged and is parsed again by parseSeconds.
const CLI::Validator kSecondsList(
    [](std::string& value) {
      std::stringstream stream(value);
      std::string item;
      while (std::getline(stream, item, ',')) {
        size_t used = 0;
        try {
          float seconds = std::stof(item, &used);
          // `used` is how many characters stof consumed: for "12x" it is 2 against a size of 3, so
          // the item is refused. Writing the test as !(seconds >= 0) also refuses NaN, which
          // `seconds < 0` would let through. The throw lands in the catch below, so these cases
          // share one message with text that stof cannot read or finds out of range.
          if (used != item.size() || !(seconds >= 0)) throw std::invalid_argument(item);
        } catch (const std::exception&) {
          return "expected a comma list of seconds, got \"" + item + "\"";
        }
      }
      return std::string();
    },
    "SECONDS,...");

// A number, or "none" for no threshold at all.
std::optional<float> parseThreshold(const std::string& value) {
  // An empty optional is how the options express "no threshold"; this has to be tested first, as
  // stof would throw on the word.
  if (value == "none") return std::nullopt;
  return std::stof(value);
}

// A number or "none"; `none` says what "none" means.
void addOptionalNumber(CLI::App& command, const std::string& name, std::optional<float>& threshold,
                       const std::string& help, const std::string& none = "never") {
  // Read while the option is being registered, before parsing, so the help shows the value the
  // caller's options started with. The callback overwrites the same object later through the
  // captured reference.
  std::string shown = threshold ? CLI::detail::to_string(*threshold) : "none";
  command
      .add_option_function<std::string>(
          name, [&threshold](const std::string& value) { threshold = parseThreshold(value); },
          help + " (\"none\": " + none + "; default " + shown + ")")
      ->check(CLI::Validator(
          [](std::string& value) {
            try {
              size_t used = 0;
              // The comma operator runs stof for its effect on `used`, then yields the comparison,
              // so "0.5x" is refused (3 of 4 characters read). A partial match and an exception
              // both fall through to the message below.
              if (value == "none" || (std::stof(value, &used), used == value.size())) return std::string();
            } catch (const std::exception&) {
            }
            return "expected a number or none, got \"" + value + "\"";
          },
          "NUMBER|none"));
}

}  // namespace

// Everything but --workers comes from the shared function, so a flag added there reaches both
// kinds of command.
void addDecodingFlags(CLI::App& command, DecodingFlags& flags) {
  addDecodingFlagsExceptWorkers(command, flags);
  command.add_option("--workers", flags.options.concurrentWorkerCount,
                     "voice chunks transcribed at once with --chunking vad (0: all); files go one after another")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
}

void addDecodingFlagsExceptWorkers(CLI::App& command, DecodingFlags& flags) {
  // A reference, not a copy: the options below must write into the caller's flags, and their
  // capture_default_str() shows the values found there now.
  DecodingOptions& o = flags.options;
  command.add_option("--language", flags.language, "spoken language, code or name (default: English prompt)")
      ->check(CLI::Validator(
          [](std::string& value) {
            // Only checks that the name or code is known; the string stays as typed and resolve()
            // looks it up again to get the code.
            return Constants::languageCode(value) ? std::string() : "unknown language \"" + value + "\"";
          },
          "LANGUAGE"));
  command.add_option("--task", flags.task, "transcribe, or translate into English")
      ->capture_default_str()->check(CLI::IsMember({"transcribe", "translate"}));
  command.add_option("--temperature", o.temperature, "sampling temperature of the first attempt")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  command.add_option("--temperature-increment", o.temperatureIncrementOnFallback,
                     "temperature added on each fallback")->capture_default_str()->check(CLI::NonNegativeNumber);
  command.add_option("--fallback-count", o.temperatureFallbackCount, "fallbacks allowed per window")
      ->capture_default_str()->check(CLI::NonNegativeNumber);
  // The lower bound keeps at least one token per window, and the upper bound is the engine's own
  // token context limit.
  command.add_option("--sample-length", o.sampleLength, "tokens decoded per window at most")
      ->capture_default_str()->check(CLI::Range(int64_t(1), Constants::maxTokenContext));
  command.add_flag("--word-timestamps", o.wordTimestamps, "time every word (subtitles per word)");
  command.add_flag("--without-timestamps", o.withoutTimestamps, "decode without timestamp tokens");
  command.add_flag("--skip-special-tokens", o.skipSpecialTokens, "leave special and timestamp tokens out of the segment texts in JSON too");
  command.add_option("--chunking", flags.chunking, "split long audio: none, or vad (at quiet points)")
      ->capture_default_str()->check(CLI::IsMember({"none", "vad"}));
  command.add_option("--prompt", flags.prompt, "text that conditions the decoder, e.g. names and spelling");
  command.add_option("--prefix", flags.prefix, "text the transcript starts with (forced into the first 30-second window only)");
  // The list replaces any clip timestamps already in the options instead of adding to them. The
  // check runs before this callback, which is what lets parseSeconds skip validation.
  command.add_option_function<std::string>(
             "--clip-timestamps", [&o](const std::string& list) { o.clipTimestamps = parseSeconds(list); },
             "start,end,... seconds of the parts to transcribe")
      ->check(kSecondsList);
  command.add_option("--beam-size", o.beamSize, "beams searched at temperature 0 (1: greedy decoding)")
      ->capture_default_str()->check(CLI::Range(int64_t(1), DecodingOptions::maxBeamSize));
  command.add_option("--patience", o.patience, "the window ends once beam size × patience sequences have finished")
      ->capture_default_str()->check(CLI::PositiveNumber);
  // "none" has its own meaning here, so it is passed explicitly; the thresholds below keep the
  // default wording, "never".
  addOptionalNumber(command, "--length-penalty", o.lengthPenalty,
                    "α: a finished beam's score is its log-probability over ((5 + length) / 6)^α",
                    "over its length");
  addOptionalNumber(command, "--no-speech-threshold", o.noSpeechThreshold,
               "no-speech probability above which a window counts as silent");
  addOptionalNumber(command, "--logprob-threshold", o.logProbThreshold,
               "average log-probability below which decoding falls back");
  addOptionalNumber(command, "--first-token-logprob-threshold", o.firstTokenLogProbThreshold,
               "log-probability of a window's first token below which decoding falls back");
  addOptionalNumber(command, "--compression-ratio-threshold", o.compressionRatioThreshold,
               "compression ratio above which decoding falls back");
}

// Works on a copy, so the parsed flags stay as they were and can be resolved again with another
// tokenizer.
DecodingOptions DecodingFlags::resolve(const WhisperTokenizer* tokenizer) const {
  DecodingOptions resolved = options;
  // Without --language, whatever language the options already hold is kept.
  if (!language.empty()) resolved.language = Constants::languageCode(language);
  // Anything other than "translate" becomes transcribe; the flag's IsMember check admits just
  // those two words.
  resolved.task = task == "translate" ? DecodingTask::translate : DecodingTask::transcribe;
  resolved.chunkingStrategy = chunkingStrategyFromRawValue(chunking);
  // A null tokenizer is acceptable as long as neither text was given. This test must stay ahead of
  // the two lines below, which dereference the pointer.
  if ((!prompt.empty() || !prefix.empty()) && !tokenizer)
    throw std::runtime_error("The model has no tokenizer to encode the prompt or prefix");
  if (!prompt.empty()) resolved.promptTokens = promptTokens(*tokenizer, prompt);
  if (!prefix.empty()) resolved.prefixTokens = promptTokens(*tokenizer, prefix);
  return resolved;
}

}  // namespace veltran::cli
