/*
 * Turns decoding settings into the forms the rest of the engine uses: resolved option values,
 * sample ranges to decode, and JSON in both directions. The constructor settles optional arguments
 * into concrete values, and those resolved values are what the JSON writer stores. The enum
 * converters serve the options converters, which read and write the task and chunking strategy
 * through them. Reading builds a complete new value before assigning it, so a failed read leaves
 * the target as it was. Writer and reader share their key names by spelling alone, so a renamed
 * key has to change in both.
 */
#include "engine/decoding/DecodingOptions.h"

#include <cmath>

#include "engine-support/base/Logging.h"
#include "engine/common/Constants.h"
#include "engine/common/WhisperError.h"

namespace veltran {
namespace {

constexpr float kSampleRate = float(Constants::sampleRate);
// 2^63: the first float value that no longer fits in a signed 64-bit integer.
constexpr float kInt64Limit = 9223372036854775808.0f;

// Converts seconds to the nearest sample, with halves rounded away from zero. At a rate of 16000,
// 1.5 seconds becomes 24000. Negative times within range are accepted and give negative positions.
int64_t samplePosition(float seconds) {
  float scaled = std::round(seconds * kSampleRate);
  // The test must come before the cast, since converting a NaN or an out-of-range float to an
  // integer is undefined behaviour. The bounds are uneven because -2^63 fits in an int64_t while
  // 2^63 does not.
  if (!std::isfinite(scaled) || scaled < -kInt64Limit || scaled >= kInt64Limit)
    throw WhisperError::transcriptionFailed("Clip timestamp " + quorvane::describe(seconds) +
                                            " is not a finite time within range");
  return static_cast<int64_t>(scaled);
}

}  // namespace

// These strings are also the JSON keys for the task, so changing one makes previously written
// options unreadable.
std::string_view description(DecodingTask task) {
  return task == DecodingTask::translate ? "translate" : "transcribe";
}

// The task is written as an object with one key and an empty object as its value, so translate
// becomes {"translate": {}}, not a plain string.
void to_json(JSON& json, const DecodingTask& task) {
  json = JSON::object();
  json[std::string(description(task))] = JSON::object();
}

void from_json(const JSON& json, DecodingTask& task) {
  json_coding::requireObject(json);
  std::optional<DecodingTask> found;
  for (DecodingTask candidate : allDecodingTasks)
    if (json.contains(description(candidate))) found = candidate;
  // Exactly one key is allowed and it must name a known task. {"transcribe": {}} passes, an object
  // with both tasks fails on its size, and {"other": {}} fails because no candidate matched.
  if (json.size() != 1 || !found)
    throw JSONDecodingError(JSONDecodingError::Kind::typeMismatch, "", "Invalid number of keys found, expected one.");
  // The value under the key must itself be an object. An error there is rethrown with the key
  // added, so that the reported path leads to the nested value.
  try {
    json_coding::requireObject(json.at(description(*found)));
  } catch (const JSONDecodingError& error) {
    throw error.nestedIn(description(*found));
  }
  task = *found;
}

std::string_view rawValue(ChunkingStrategy strategy) {
  return strategy == ChunkingStrategy::vad ? "vad" : "none";
}

// Compares against rawValue, so reading and writing cannot drift apart. The match is exact and
// case-sensitive, and a new strategy must be added to this list before it can be read.
std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view text) {
  for (ChunkingStrategy strategy : {ChunkingStrategy::none, ChunkingStrategy::vad})
    if (rawValue(strategy) == text) return strategy;
  return std::nullopt;
}

void to_json(JSON& json, const ChunkingStrategy& strategy) { json = rawValue(strategy); }

// Unknown text throws before the assignment, so the target keeps its old value.
void from_json(const JSON& json, ChunkingStrategy& strategy) {
  auto text = fromJSON<std::string>(json);
  auto parsed = chunkingStrategyFromRawValue(text);
  if (!parsed)
    throw JSONDecodingError::dataCorrupted("Cannot initialize ChunkingStrategy from invalid String value " + text);
  strategy = *parsed;
}

// Three optional arguments are resolved here and are no longer optional afterwards. Without
// detectLanguage, detection is on exactly when the prefill prompt is off: usePrefillPrompt = true
// gives false. A missing supressTokens becomes an empty list, and a missing concurrentWorkerCount
// becomes 16. Inside the initializers the names mean the parameters, not the members, so these
// results do not depend on the order in which members are declared.
DecodingOptions::DecodingOptions(
    bool verbose, DecodingTask task, std::optional<std::string> language, float temperature,
    float temperatureIncrementOnFallback, int64_t temperatureFallbackCount, int64_t sampleLength, int64_t topK,
    bool usePrefillPrompt, bool usePrefillCache, std::optional<bool> detectLanguage, bool skipSpecialTokens,
    bool withoutTimestamps, bool wordTimestamps, std::optional<float> maxInitialTimestamp,
    std::optional<int64_t> maxWindowSeek, std::vector<float> clipTimestamps, float windowClipTime,
    std::optional<std::vector<int>> promptTokens, std::optional<std::vector<int>> prefixTokens, bool suppressBlank,
    std::optional<std::vector<int>> supressTokens, std::optional<float> compressionRatioThreshold,
    std::optional<float> logProbThreshold, std::optional<float> firstTokenLogProbThreshold,
    std::optional<float> noSpeechThreshold, std::optional<int64_t> concurrentWorkerCount,
    std::optional<ChunkingStrategy> chunkingStrategy, int64_t beamSize, float patience,
    std::optional<float> lengthPenalty)
    : verbose(verbose),
      task(task),
      language(std::move(language)),
      temperature(temperature),
      temperatureIncrementOnFallback(temperatureIncrementOnFallback),
      temperatureFallbackCount(temperatureFallbackCount),
      sampleLength(sampleLength),
      topK(topK),
      usePrefillPrompt(usePrefillPrompt),
      usePrefillCache(usePrefillCache),
      detectLanguage(detectLanguage.value_or(!usePrefillPrompt)),
      skipSpecialTokens(skipSpecialTokens),
      withoutTimestamps(withoutTimestamps),
      wordTimestamps(wordTimestamps),
      maxInitialTimestamp(maxInitialTimestamp),
      maxWindowSeek(maxWindowSeek),
      clipTimestamps(std::move(clipTimestamps)),
      windowClipTime(windowClipTime),
      promptTokens(std::move(promptTokens)),
      prefixTokens(std::move(prefixTokens)),
      suppressBlank(suppressBlank),
      supressTokens(supressTokens.value_or(std::vector<int>{})),
      compressionRatioThreshold(compressionRatioThreshold),
      logProbThreshold(logProbThreshold),
      firstTokenLogProbThreshold(firstTokenLogProbThreshold),
      noSpeechThreshold(noSpeechThreshold),
      concurrentWorkerCount(concurrentWorkerCount.value_or(16)),
      chunkingStrategy(chunkingStrategy),
      beamSize(beamSize),
      patience(patience),
      lengthPenalty(lengthPenalty) {}

// Reads the timestamps as alternating starts and ends and returns them as sample ranges. The
// points are used in the given order, without sorting or limiting them to contentFrames. A
// timestamp that samplePosition rejects makes the whole call throw.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(int64_t contentFrames) const {
  std::vector<int64_t> points;
  for (float seconds : clipTimestamps) points.push_back(samplePosition(seconds));
  // This has to come before the odd-count test: an empty list becomes the single point 0, which is
  // then closed with contentFrames to cover everything. At a rate of 16000, the timestamps 1, 2, 5
  // give the ranges 16000 to 32000 and 80000 to contentFrames.
  if (points.empty()) points.push_back(0);
  if (points.size() % 2 == 1) points.push_back(contentFrames);
  std::vector<SeekClip> clips;
  // Reading points[i + 1] stays in bounds because the step above made the count even.
  for (size_t i = 0; i < points.size(); i += 2) clips.push_back({points[i], points[i + 1]});
  return clips;
}

void to_json(JSON& json, const DecodingOptions& options) {
  json = JSON::object();
  json["verbose"] = toJSON(options.verbose);
  json["task"] = toJSON(options.task);
  encodeIfPresent(json, "language", options.language);
  json["temperature"] = toJSON(options.temperature);
  json["temperatureIncrementOnFallback"] = toJSON(options.temperatureIncrementOnFallback);
  json["temperatureFallbackCount"] = toJSON(options.temperatureFallbackCount);
  json["sampleLength"] = toJSON(options.sampleLength);
  json["topK"] = toJSON(options.topK);
  json["usePrefillPrompt"] = toJSON(options.usePrefillPrompt);
  json["usePrefillCache"] = toJSON(options.usePrefillCache);
  // Stores the resolved value, so reading it back does not derive it from usePrefillPrompt again.
  json["detectLanguage"] = toJSON(options.detectLanguage);
  json["skipSpecialTokens"] = toJSON(options.skipSpecialTokens);
  json["withoutTimestamps"] = toJSON(options.withoutTimestamps);
  json["wordTimestamps"] = toJSON(options.wordTimestamps);
  encodeIfPresent(json, "maxInitialTimestamp", options.maxInitialTimestamp);
  encodeIfPresent(json, "maxWindowSeek", options.maxWindowSeek);
  json["clipTimestamps"] = toJSON(options.clipTimestamps);
  json["windowClipTime"] = toJSON(options.windowClipTime);
  encodeIfPresent(json, "promptTokens", options.promptTokens);
  encodeIfPresent(json, "prefixTokens", options.prefixTokens);
  json["suppressBlank"] = toJSON(options.suppressBlank);
  json["supressTokens"] = toJSON(options.supressTokens);
  encodeIfPresent(json, "compressionRatioThreshold", options.compressionRatioThreshold);
  encodeIfPresent(json, "logProbThreshold", options.logProbThreshold);
  encodeIfPresent(json, "firstTokenLogProbThreshold", options.firstTokenLogProbThreshold);
  encodeIfPresent(json, "noSpeechThreshold", options.noSpeechThreshold);
  json["concurrentWorkerCount"] = toJSON(options.concurrentWorkerCount);
  encodeIfPresent(json, "chunkingStrategy", options.chunkingStrategy);
  // beamSize and patience are written only when they differ from the defaults, so options that
  // leave them alone produce JSON without these keys. The reader fills the gap with its own
  // defaults, which means that changing a default also changes what such JSON means.
  const DecodingOptions defaults;
  if (options.beamSize != defaults.beamSize) json["beamSize"] = toJSON(options.beamSize);
  if (options.patience != defaults.patience) json["patience"] = toJSON(options.patience);
  encodeIfPresent(json, "lengthPenalty", options.lengthPenalty);
}

void from_json(const JSON& json, DecodingOptions& options) {
  // All values are read into this local, which starts with the defaults, and moved into the target
  // at the end. An exception from any read therefore leaves the caller's options unchanged.
  DecodingOptions read;
  read.verbose = decodeRequired<bool>(json, "verbose");
  read.task = decodeRequired<DecodingTask>(json, "task");
  read.language = decodeIfPresent<std::string>(json, "language");
  read.temperature = decodeRequired<float>(json, "temperature");
  read.temperatureIncrementOnFallback = decodeRequired<float>(json, "temperatureIncrementOnFallback");
  read.temperatureFallbackCount = decodeRequired<int64_t>(json, "temperatureFallbackCount");
  read.sampleLength = decodeRequired<int64_t>(json, "sampleLength");
  read.topK = decodeRequired<int64_t>(json, "topK");
  read.usePrefillPrompt = decodeRequired<bool>(json, "usePrefillPrompt");
  read.usePrefillCache = decodeRequired<bool>(json, "usePrefillCache");
  read.detectLanguage = decodeRequired<bool>(json, "detectLanguage");
  read.skipSpecialTokens = decodeRequired<bool>(json, "skipSpecialTokens");
  read.withoutTimestamps = decodeRequired<bool>(json, "withoutTimestamps");
  read.wordTimestamps = decodeRequired<bool>(json, "wordTimestamps");
  read.maxInitialTimestamp = decodeIfPresent<float>(json, "maxInitialTimestamp");
  read.maxWindowSeek = decodeIfPresent<int64_t>(json, "maxWindowSeek");
  read.clipTimestamps = decodeRequired<std::vector<float>>(json, "clipTimestamps");
  read.windowClipTime = decodeRequired<float>(json, "windowClipTime");
  read.promptTokens = decodeIfPresent<std::vector<int>>(json, "promptTokens");
  read.prefixTokens = decodeIfPresent<std::vector<int>>(json, "prefixTokens");
  read.suppressBlank = decodeRequired<bool>(json, "suppressBlank");
  read.supressTokens = decodeRequired<std::vector<int>>(json, "supressTokens");
  read.compressionRatioThreshold = decodeIfPresent<float>(json, "compressionRatioThreshold");
  read.logProbThreshold = decodeIfPresent<float>(json, "logProbThreshold");
  read.firstTokenLogProbThreshold = decodeIfPresent<float>(json, "firstTokenLogProbThreshold");
  read.noSpeechThreshold = decodeIfPresent<float>(json, "noSpeechThreshold");
  read.concurrentWorkerCount = decodeRequired<int64_t>(json, "concurrentWorkerCount");
  read.chunkingStrategy = decodeIfPresent<ChunkingStrategy>(json, "chunkingStrategy");
  // A missing key keeps the default already held in read, matching the writer, which leaves out
  // beamSize and patience when they equal it.
  read.beamSize = decodeIfPresent<int64_t>(json, "beamSize").value_or(read.beamSize);
  read.patience = decodeIfPresent<float>(json, "patience").value_or(read.patience);
  // Unlike the two above, a missing lengthPenalty stays empty, so an unset value survives a round
  // trip as unset.
  read.lengthPenalty = decodeIfPresent<float>(json, "lengthPenalty");
  options = std::move(read);
}

}  // namespace veltran
