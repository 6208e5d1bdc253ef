#pragma once
// The options that steer one transcription, with the task and chunking enumerations inside them.
// DecodingOptions is a plain value, copied freely into every window's decoding; it owns no thread or lock.
// Its JSON form has one key per field, named as the field; the optional fields are left out when absent,
// and so are the beam search fields while they hold their defaults, so greedy options read and write as
// they always have.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/Constants.h"
#include "engine/common/JSONCoding.h"

namespace veltran {

enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> allDecodingTasks = {DecodingTask::transcribe,
                                                                 DecodingTask::translate};

// "transcribe" or "translate": the text inside the task token "<|transcribe|>".
std::string_view description(DecodingTask task);

// JSON form: {"transcribe":{}} or {"translate":{}}. Reading an object without exactly one known key
// fails with a type mismatch "Invalid number of keys found, expected one."
void to_json(JSON& json, const DecodingTask& task);
void from_json(const JSON& json, DecodingTask& task);

// How long audio is split before transcribing: not at all, or at quiet points found by voice activity
// detection.
enum class ChunkingStrategy { none, vad };

// "none" or "vad".
std::string_view rawValue(ChunkingStrategy strategy);
// The strategy whose raw value is `text`; nothing for any other text.
std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view text);

// JSON form: the bare raw value; an unknown text fails to read.
void to_json(JSON& json, const ChunkingStrategy& strategy);
void from_json(const JSON& json, ChunkingStrategy& strategy);

// One sample range [start, end) of the audio to decode.
struct SeekClip {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const SeekClip&) const = default;
};

struct DecodingOptions {
  bool verbose = false;
  DecodingTask task = DecodingTask::transcribe;
  std::optional<std::string> language;  // absent means English for the prompt
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  int64_t temperatureFallbackCount = 5;
  int64_t sampleLength = Constants::maxTokenContext;
  int64_t topK = 5;
  bool usePrefillPrompt = true;
  bool usePrefillCache = true;
  bool detectLanguage = false;
  bool skipSpecialTokens = false;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::optional<float> maxInitialTimestamp;
  std::optional<int64_t> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime = 1.0f;
  std::optional<std::vector<int>> promptTokens;  // previous text, conditioning every window
  std::optional<std::vector<int>> prefixTokens;  // what the transcript starts with: the first window only
  bool suppressBlank = false;
  std::vector<int> supressTokens;
  std::optional<float> compressionRatioThreshold = 2.4f;
  std::optional<float> logProbThreshold = -1.0f;
  std::optional<float> firstTokenLogProbThreshold = -1.5f;
  std::optional<float> noSpeechThreshold = 0.6f;
  int64_t concurrentWorkerCount = 16;
  std::optional<ChunkingStrategy> chunkingStrategy;
  // Beam search at temperature 0: the beamSize most probable sequences are extended together, and the
  // window's result is the best of the beamSize × patience first to finish, ranked by the sum of their
  // log-probabilities divided by their length (lengthPenalty absent) or by ((5 + length) / 6)^lengthPenalty.
  // beamSize 1 decodes greedily; fallbacks at higher temperatures always sample.
  int64_t beamSize = 1;
  float patience = 1.0f;
  std::optional<float> lengthPenalty;
  // Far more beams than any search gains from; each one costs a row of every decoder step. The command
  // line and the bindings refuse more.
  static constexpr int64_t maxBeamSize = 64;

  // The engine's defaults.
  DecodingOptions() = default;

  // The full constructor, one argument per field in declaration order. `detectLanguage` not given
  // becomes !usePrefillPrompt, `supressTokens` not given the empty list, `concurrentWorkerCount` not
  // given 16.
  explicit DecodingOptions(bool verbose, DecodingTask task = DecodingTask::transcribe,
                  std::optional<std::string> language = std::nullopt, float temperature = 0.0f,
                  float temperatureIncrementOnFallback = 0.2f, int64_t temperatureFallbackCount = 5,
                  int64_t sampleLength = Constants::maxTokenContext, int64_t topK = 5, bool usePrefillPrompt = true,
                  bool usePrefillCache = true, std::optional<bool> detectLanguage = std::nullopt,
                  bool skipSpecialTokens = false, bool withoutTimestamps = false, bool wordTimestamps = false,
                  std::optional<float> maxInitialTimestamp = std::nullopt,
                  std::optional<int64_t> maxWindowSeek = std::nullopt, std::vector<float> clipTimestamps = {},
                  float windowClipTime = 1.0f, std::optional<std::vector<int>> promptTokens = std::nullopt,
                  std::optional<std::vector<int>> prefixTokens = std::nullopt, bool suppressBlank = false,
                  std::optional<std::vector<int>> supressTokens = std::nullopt,
                  std::optional<float> compressionRatioThreshold = 2.4f, std::optional<float> logProbThreshold = -1.0f,
                  std::optional<float> firstTokenLogProbThreshold = -1.5f,
                  std::optional<float> noSpeechThreshold = 0.6f,
                  std::optional<int64_t> concurrentWorkerCount = std::nullopt,
                  std::optional<ChunkingStrategy> chunkingStrategy = std::nullopt, int64_t beamSize = 1,
                  float patience = 1.0f, std::optional<float> lengthPenalty = std::nullopt);

  // Whether a window decoded at `temperature` runs a beam search.
  bool usesBeamSearch(float atTemperature) const { return beamSize > 1 && atTemperature == 0.0f; }

  // The sample ranges to decode: each clip timestamp (seconds) becomes round(t × 16000) in 32-bit float
  // arithmetic, halves away from zero; no timestamps means [0]; an odd count gets `contentFrames`
  // appended; the list is read in pairs. Throws WhisperError (transcriptionFailed) naming a timestamp
  // whose sample position is not finite or does not fit in 64 bits.
  std::vector<SeekClip> prepareSeekClips(int64_t contentFrames) const;

  bool operator==(const DecodingOptions&) const = default;
};

void to_json(JSON& json, const DecodingOptions& options);
// Every non-optional key is required, except the beam search fields (absent: their defaults); no
// construction rule is applied. Throws JSONDecodingError.
void from_json(const JSON& json, DecodingOptions& options);

}  // namespace veltran
