#pragma once
// Engine-wide constants: the decoder's token budget, the window size, the language table of the Whisper
// model family and the punctuation sets used when merging word timings. All values are immutable and
// safe to read from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace veltran {

struct Constants {
  // The decoder's token budget per window.
  static constexpr int64_t maxTokenContext = 224;
  // Samples per second of all audio after capture and file loading (mono, 32-bit float).
  static constexpr int64_t sampleRate = 16000;
  // Samples in one 30-second window.
  static constexpr int64_t defaultWindowSamples = 30 * sampleRate;
  // Encoder output positions per window: one for every two spectrogram frames of 160 samples.
  static constexpr int64_t encoderPositions = 1500;
  // Frames read per step when loading audio files.
  static constexpr uint32_t defaultAudioReadFrameSize = 1323000;
  static constexpr std::string_view defaultLanguageCode = "en";
  // The characters that make up special tokens ("<|en|>").
  static constexpr std::string_view specialTokenCharacters = "<|>";
  // Punctuation attached to the following word (UTF-8; nine characters).
  static constexpr std::string_view defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
  // Punctuation attached to the preceding word (UTF-8; seventeen characters).
  static constexpr std::string_view defaultAppendPunctuations =
      "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
  static constexpr std::string_view defaultRemoteConfigName = "config.json";
  static constexpr std::string_view defaultRemoteEndpoint = "https://huggingface.co";

  // Language name (and alias) → language code, 112 entries.
  static const std::map<std::string, std::string>& languages();
  // The distinct codes of languages(), 100 of them.
  static const std::set<std::string>& languageCodes();
  // The language's own name for a code ("en" → "english"; not an alias such as "castilian"); empty for
  // an unknown code.
  static std::string languageName(std::string_view code);
  // The same codes in the order of the language tokens: the token "<|code|>" of entry i follows the
  // first language token by i (only large-v3 has the last one, "yue").
  static const std::vector<std::string>& languageTokenCodes();
  // The code for a language code or an English language name, in any case ("French", "fr"); nothing
  // when it is neither.
  static std::optional<std::string> languageCode(std::string_view codeOrName);
};

}  // namespace veltran
