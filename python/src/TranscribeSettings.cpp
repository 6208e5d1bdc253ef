/*
 * Checks the settings given from Python and turns them into the engine's DecodingOptions; the
 * language is resolved apart from that, by languageCodeOf. A failed check throws ValueError
 * quoting the value and using the Python spelling of the argument, so the messages have to follow
 * the names in the binding. In decodingOptions the checks come before the tokenizer encodes any
 * text.
 */
#include "src/TranscribeSettings.h"

#include <cmath>

#include <pybind11/pybind11.h>

namespace veltran::python {

namespace py = pybind11;

namespace {

// Python's repr gives the notation the caller knows, such as nan, inf or 1e-05. Needs the GIL.
std::string shown(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

void requireAtLeastZero(const char* name, float value) {
  // Written as a negation because NaN fails every ordered comparison: a test for value < 0 would
  // let it through.
  if (!(value >= 0) || std::isinf(value))
    throw py::value_error(std::string(name) + " must be a number of at least 0, got " + shown(value));
}

// `none` says what None means for the argument.
void requireFiniteOrNone(const char* name, const std::optional<float>& value, const char* none = "for no threshold") {
  // Negative values pass, as log-probability thresholds such as -1.0 need; NaN and the infinities
  // do not, and None skips the check.
  if (value && !std::isfinite(*value))
    throw py::value_error(std::string(name) + " must be a number, or None " + none + ", got " + shown(*value));
}

DecodingTask taskOf(const std::string& task) {
  // The comparison is exact, so a different case or a stray space is refused.
  for (DecodingTask known : allDecodingTasks)
    if (description(known) == task) return known;
  throw py::value_error("task must be \"transcribe\" or \"translate\", got \"" + task + "\"");
}

}  // namespace

std::optional<std::string> languageCodeOf(const TranscribeSettings& settings) {
  if (!settings.language) return std::nullopt;
  // Only None leaves the language open; an unknown name is an error, so that a typing mistake does
  // not turn into detection.
  if (auto code = Constants::languageCode(*settings.language)) return code;
  throw py::value_error("unknown language \"" + *settings.language +
                        "\": give a code such as \"de\" or a name such as \"German\"");
}

DecodingOptions decodingOptions(const TranscribeSettings& s, const WhisperTokenizer& tokenizer) {
  DecodingOptions options;
  options.task = taskOf(s.task);
  requireAtLeastZero("temperature", s.temperature);
  requireAtLeastZero("temperature_increment", s.temperatureIncrement);
  if (s.fallbackCount < 0)
    throw py::value_error("fallback_count must be at least 0, got " + std::to_string(s.fallbackCount));
  if (s.sampleLength < 1 || s.sampleLength > Constants::maxTokenContext)
    throw py::value_error("sample_length must be from 1 to " + std::to_string(Constants::maxTokenContext) + ", got " +
                          std::to_string(s.sampleLength));
  requireFiniteOrNone("no_speech_threshold", s.noSpeechThreshold);
  requireFiniteOrNone("logprob_threshold", s.logprobThreshold);
  requireFiniteOrNone("first_token_logprob_threshold", s.firstTokenLogprobThreshold);
  requireFiniteOrNone("compression_ratio_threshold", s.compressionRatioThreshold);
  if (s.beamSize < 1 || s.beamSize > DecodingOptions::maxBeamSize)
    throw py::value_error("beam_size must be from 1 to " + std::to_string(DecodingOptions::maxBeamSize) + ", got " +
                          std::to_string(s.beamSize));
  // The negation catches NaN again, and zero is refused too, unlike for temperature.
  if (!(s.patience > 0) || std::isinf(s.patience))
    throw py::value_error("patience must be a number above 0, got " + shown(s.patience));
  requireFiniteOrNone("length_penalty", s.lengthPenalty, "to divide by the length alone");
  options.temperature = s.temperature;
  options.temperatureIncrementOnFallback = s.temperatureIncrement;
  options.temperatureFallbackCount = s.fallbackCount;
  options.sampleLength = s.sampleLength;
  options.wordTimestamps = s.wordTimestamps;
  options.withoutTimestamps = s.withoutTimestamps;
  options.chunkingStrategy = s.vad ? ChunkingStrategy::vad : ChunkingStrategy::none;
  options.noSpeechThreshold = s.noSpeechThreshold;
  options.logProbThreshold = s.logprobThreshold;
  options.firstTokenLogProbThreshold = s.firstTokenLogprobThreshold;
  options.compressionRatioThreshold = s.compressionRatioThreshold;
  options.beamSize = s.beamSize;
  options.patience = s.patience;
  options.lengthPenalty = s.lengthPenalty;
  // An empty text leaves promptTokens at its default, just as None does; the same holds for prefix
  // below.
  if (s.prompt && !s.prompt->empty()) options.promptTokens = promptTokens(tokenizer, *s.prompt);
  if (s.prefix && !s.prefix->empty()) options.prefixTokens = promptTokens(tokenizer, *s.prefix);
  // Fixed here, with no Python argument to change it.
  options.skipSpecialTokens = true;
  return options;
}

}  // namespace veltran::python
