#pragma once
// The keyword arguments of Model.transcribe, and their translation into the engine's DecodingOptions.
// Plain values; the translation raises ValueError naming the argument and the values it takes.

#include <optional>
#include <string>

#include "engine/decoding/DecodingOptions.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran::python {

struct TranscribeSettings {
  std::optional<std::string> language;  // code or English name; absent: detected (English-only models: en)
  std::string task = "transcribe";
  float temperature = 0.0f;
  float temperatureIncrement = 0.2f;
  int64_t fallbackCount = 5;
  int64_t sampleLength = Constants::maxTokenContext;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;
  bool wordTimestamps = false;
  bool vad = false;
  bool withoutTimestamps = false;
  std::optional<float> noSpeechThreshold = 0.6f;
  std::optional<float> logprobThreshold = -1.0f;
  std::optional<float> firstTokenLogprobThreshold = -1.5f;
  std::optional<float> compressionRatioThreshold = 2.4f;
  int64_t beamSize = 1;
  float patience = 1.0f;
  std::optional<float> lengthPenalty;
};

// The options, language aside (that is the caller's, once known): texts encoded with `tokenizer`,
// special tokens left out of segment texts. Throws pybind11::value_error for a bad value.
DecodingOptions decodingOptions(const TranscribeSettings& settings, const WhisperTokenizer& tokenizer);

// The code of the settings' language, when one is given. Throws pybind11::value_error for an unknown one.
std::optional<std::string> languageCodeOf(const TranscribeSettings& settings);

}  // namespace veltran::python
