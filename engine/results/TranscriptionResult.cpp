/*
 * Turns transcription records into a readable timing report, JSON and hash values, and reads them
 * back from JSON. The report is built by one free function from a timings record and a segment
 * list; the result's methods fetch both through their locks and pass the text on to the log. The
 * JSON functions nest, a result calling on its segments and those on their words, and the hashes
 * nest in the same way through the hashCombine overloads. Segments and words are plain values, so
 * only the functions that take a TranscriptionResult touch locks.
 */
#include "engine/results/TranscriptionResult.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "engine-support/base/Logging.h"
#include "engine/results/TextUtilities.h"

namespace veltran {
namespace {

// The format must consume exactly one double. snprintf cuts the text at 63 characters rather than
// overrun the buffer, so a huge value printed with "%.2f" loses its last digits.
std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// 0 while no token was produced: the first-token time then still holds its unset marker (the largest
// finite double), and the difference would print as 1.8e308 seconds.
double timeToFirstToken(const TranscriptionTimings& t) {
  constexpr double kUnset = std::numeric_limits<double>::max();
  // Exact comparison is enough because the marker is assigned, never computed. An unset
  // pipelineStart is checked too, as subtracting it would give a huge negative time.
  if (t.firstTokenTime == kUnset || t.pipelineStart == kUnset) return 0.0;
  return t.firstTokenTime - t.pipelineStart;
}

std::string timingReport(const TranscriptionTimings& t, const std::vector<TranscriptionSegment>& segments) {
  // The base for the stage percentages, in milliseconds, while the stage times are passed on in
  // seconds. Taking the larger value keeps a base when fullPipeline is still 0 but the loop has
  // already been timed.
  double fullDecodingMs = std::max(t.decodingLoop, t.fullPipeline) * 1000;
  size_t totalTokens = 0;
  for (const auto& segment : segments) totalTokens += segment.tokens.size();
  // Processing time per second of audio: 6 s for 60 s of audio gives 0.100, and the speed factor
  // below, its inverse, 10.000. With fullPipeline at 0 the factor is 0 and the inverse prints as
  // infinity; nothing throws, since these are floating-point divisions.
  double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;
  auto stage = [&](const char* label, double time, double runs) {
    return std::string(label) + quorvane::Logging::formatTimeWithPercentage(time, runs, fullDecodingMs);
  };
  auto seconds = [](const char* label, double value) { return label + formatted("%.2f", value) + " seconds"; };

  // Word timestamps have a line of their own, so the windowing line shows only the remainder: 0.5
  // s of windowing with 0.2 s of word timestamps shows 0.3 s. "Total Tokens" counts the tokens
  // held in the segments, whereas "Tokens per Second" divides decoding loops by pipeline time, so
  // the two need not agree. Labels are padded with spaces to keep the values in one column.
  const std::vector<std::string> lines = {
      "---- Transcription Timings ----",
      stage("Audio Load:          ", t.audioLoading, 1),
      stage("Audio Processing:    ", t.audioProcessing, t.totalAudioProcessingRuns),
      stage("Mels:                ", t.logmels, t.totalLogmelRuns),
      stage("Encoding:            ", t.encoding, t.totalEncodingRuns),
      stage("Matrices Init:       ", t.decodingInit, 1),
      stage("Prefill:             ", t.prefill, 1),
      stage("Decoding:            ", t.decodingPredictions, t.totalDecodingLoops),
      stage("Non-inference:       ", t.decodingNonPrediction, t.totalDecodingLoops),
      stage("- Logit Filtering:   ", t.decodingFiltering, t.totalDecodingLoops),
      stage("- Sampling:          ", t.decodingSampling, t.totalDecodingLoops),
      stage("- Kv Caching:        ", t.decodingKvCaching, t.totalKVUpdateRuns),
      stage("- Word Timestamps:   ", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns),
      stage("- Windowing:         ", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows),
      stage("Fallbacks:           ", t.decodingFallback, t.totalDecodingFallbacks),
      stage("Decoding Full Loop:  ", t.decodingLoop, t.totalDecodingLoops),
      "-------------------------------",
      seconds("Model Load Time:               ", t.modelLoading),
      seconds("- Prewarm:                     ", t.prewarmLoadTime),
      seconds("- Encoder:                     ", t.encoderLoadTime),
      seconds("- Decoder:                     ", t.decoderLoadTime),
      seconds("- Tokenizer:                   ", t.tokenizerLoadTime),
      seconds("Inference Duration (Global):   ", t.fullPipeline),
      seconds("- Decoding Loop (Avg/window):  ", t.decodingLoop / t.totalAudioProcessingRuns),
      "- Audio Windows:               " + formatted("%.2f", t.totalAudioProcessingRuns),
      seconds("Time to first token:           ", timeToFirstToken(t)),
      "Total Tokens:                  " + std::to_string(totalTokens),
      "Tokens per Second:             " + formatted("%.2f", t.totalDecodingLoops / t.fullPipeline) + " tok/s",
      "Real Time Factor:              " + formatted("%.3f", realTimeFactor),
      "Speed Factor:                  " + formatted("%.3f", 1 / realTimeFactor),
      "Fallbacks:                     " + quorvane::describe(t.totalDecodingFallbacks),
  };
  std::string report;
  for (const auto& line : lines) report += (report.empty() ? "" : "\n") + line;
  return report;
}

// Mixes one value into the running seed. The result depends on the order of the calls, and a zero
// still counts: seed 0 with value 0 yields the constant, not 0. This overload also ends the chain,
// because the generic one below hands its size_t hash to it; without it that template would call
// itself forever.
void hashCombine(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
void hashCombine(size_t& seed, const T& value) {
  hashCombine(seed, std::hash<T>{}(value));
}

// Must stay above the vector overload. The elements of tokenLogProbs are maps of standard types,
// so the vector template finds only overloads declared before it; otherwise it would pick the
// generic one, and std::hash has no form for a map. Iteration runs in ascending key order, so
// equal maps feed equal sequences.
void hashCombine(size_t& seed, const std::map<int, float>& map) {
  hashCombine(seed, map.size());
  for (const auto& [tokenId, logProb] : map) {
    hashCombine(seed, tokenId);
    hashCombine(seed, logProb);
  }
}

template <typename T>
void hashCombine(size_t& seed, const std::vector<T>& values) {
  // The size goes in first so that the border between neighbouring lists counts: {1},{2,3} feeds
  // 1,1,2,2,3 while {1,2},{3} feeds 2,1,2,1,3.
  hashCombine(seed, values.size());
  for (const auto& value : values) hashCombine(seed, value);
}

}  // namespace

bool showsNothing(const TranscriptionSegment& segment) {
  // Empty text also gives npos. Only space, tab and line feed count as white space here, so a
  // carriage return makes the segment visible. Text " \n" without words shows nothing; with one
  // word it does not qualify.
  return segment.text.find_first_not_of(" \t\n") == std::string::npos && (!segment.words || segment.words->empty());
}

std::string_view description(TranscriptionState state) {
  switch (state) {
    case TranscriptionState::convertingAudio: return "Converting Audio";
    case TranscriptionState::transcribing: return "Transcribing";
    case TranscriptionState::finished: return "Finished";
  }
  // Reached only by a value cast from outside the three states. Leaving out a default case lets
  // compilers warn when a new state is not handled above.
  return "";
}

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text(std::move(text)),
      segments(std::move(segments)),
      language(std::move(language)),
      timings(timings),
      seekTime(seekTime) {}

std::vector<WordTiming> TranscriptionResult::allWords() const {
  std::vector<WordTiming> words;
  // The property is read once for the whole loop, so the words come from a single state of the
  // segment list. They are copied into the returned list.
  for (const auto& segment : segments.get())
    if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
  return words;
}

void TranscriptionResult::logSegments() const {
  // The number logged is the position in the list, not the segment's id, and the two can differ.
  auto lines = TranscriptionUtilities::formatSegments(segments.get(), true);
  for (size_t index = 0; index < lines.size(); ++index)
    quorvane::Logging::debug("[Segment " + std::to_string(index) + "] " + lines[index]);
}

// The qualified name is needed because the member function hides the free one. The two properties
// are read one after the other, so during a concurrent update the token total and the times may
// belong to different moments.
std::string TranscriptionResult::timingReport() const { return veltran::timingReport(timings.get(), segments.get()); }

void TranscriptionResult::logTimings() const { quorvane::Logging::info(timingReport()); }

void to_json(JSON& json, const WordTiming& word) {
  json = JSON::object();
  json["word"] = toJSON(word.word);
  json["tokens"] = toJSON(word.tokens);
  json["start"] = toJSON(word.start);
  json["end"] = toJSON(word.end);
  json["probability"] = toJSON(word.probability);
}

// Fields are assigned as they are decoded, so a missing or mistyped key throws with the earlier
// fields already overwritten.
void from_json(const JSON& json, WordTiming& word) {
  word.word = decodeRequired<std::string>(json, "word");
  word.tokens = decodeRequired<std::vector<int>>(json, "tokens");
  word.start = decodeRequired<float>(json, "start");
  word.end = decodeRequired<float>(json, "end");
  word.probability = decodeRequired<float>(json, "probability");
}

void to_json(JSON& json, const TranscriptionSegment& segment) {
  json = JSON::object();
  json["id"] = toJSON(segment.id);
  json["seek"] = toJSON(segment.seek);
  json["start"] = toJSON(segment.start);
  json["end"] = toJSON(segment.end);
  json["text"] = toJSON(segment.text);
  json["tokens"] = toJSON(segment.tokens);
  json["tokenLogProbs"] = toJSON(segment.tokenLogProbs);
  json["temperature"] = toJSON(segment.temperature);
  json["avgLogprob"] = toJSON(segment.avgLogprob);
  json["compressionRatio"] = toJSON(segment.compressionRatio);
  json["noSpeechProb"] = toJSON(segment.noSpeechProb);
  encodeIfPresent(json, "words", segment.words);
}

void from_json(const JSON& json, TranscriptionSegment& segment) {
  segment.id = decodeRequired<int64_t>(json, "id");
  segment.seek = decodeRequired<int64_t>(json, "seek");
  segment.start = decodeRequired<float>(json, "start");
  segment.end = decodeRequired<float>(json, "end");
  segment.text = decodeRequired<std::string>(json, "text");
  segment.tokens = decodeRequired<std::vector<int>>(json, "tokens");
  segment.tokenLogProbs = decodeRequired<std::vector<std::map<int, float>>>(json, "tokenLogProbs");
  segment.temperature = decodeRequired<float>(json, "temperature");
  segment.avgLogprob = decodeRequired<float>(json, "avgLogprob");
  segment.compressionRatio = decodeRequired<float>(json, "compressionRatio");
  segment.noSpeechProb = decodeRequired<float>(json, "noSpeechProb");
  // Words are the one optional key of a segment; without it the segment counts as having no word
  // timings, which allWords skips.
  segment.words = decodeIfPresent<std::vector<WordTiming>>(json, "words");
}

void to_json(JSON& json, const TranscriptionResult& result) {
  json = JSON::object();
  json["text"] = toJSON(result.text.get());
  json["segments"] = toJSON(result.segments.get());
  json["language"] = toJSON(result.language.get());
  json["timings"] = toJSON(result.timings.get());
  // Read once into a local, so the test and the dereference below see the same value even if
  // another thread changes the property in between.
  auto seekTime = result.seekTime.get();
  json["seekTime"] = seekTime ? toJSON(*seekTime) : JSON(nullptr);
}

void from_json(const JSON& json, TranscriptionResult& result) {
  // Everything is decoded into locals before the first set, so a decoding error leaves the result
  // as it was.
  auto text = decodeRequired<std::string>(json, "text");
  auto segments = decodeRequired<std::vector<TranscriptionSegment>>(json, "segments");
  auto language = decodeRequired<std::string>(json, "language");
  auto timings = decodeRequired<TranscriptionTimings>(json, "timings");
  // An explicit null passes this test and a missing key does not, which matches the writer above:
  // it puts null for an absent time.
  if (!json.contains("seekTime")) throw JSONDecodingError::keyNotFound("seekTime");
  auto seekTime = decodeIfPresent<float>(json, "seekTime");
  // Each set takes its own lock, so a concurrent reader can see new text beside old segments until
  // the last one is done.
  result.text.set(std::move(text));
  result.segments.set(std::move(segments));
  result.language.set(std::move(language));
  result.timings.set(timings);
  result.seekTime.set(seekTime);
}

void to_json(JSON& json, const TranscriptionResultStruct& result) {
  json = JSON::object();
  json["text"] = toJSON(result.text);
  json["segments"] = toJSON(result.segments);
  json["language"] = toJSON(result.language);
  json["timings"] = toJSON(result.timings);
  // An absent time leaves no key, so JSON written here without a seekTime cannot be read as a
  // TranscriptionResult, which demands the key.
  encodeIfPresent(json, "seekTime", result.seekTime);
}

// Unlike the locked result, this fills the target directly, so an error part-way leaves it partly
// changed.
void from_json(const JSON& json, TranscriptionResultStruct& result) {
  result.text = decodeRequired<std::string>(json, "text");
  result.segments = decodeRequired<std::vector<TranscriptionSegment>>(json, "segments");
  result.language = decodeRequired<std::string>(json, "language");
  result.timings = decodeRequired<TranscriptionTimings>(json, "timings");
  result.seekTime = decodeIfPresent<float>(json, "seekTime");
}

}  // namespace veltran

// Covers the same fields as the defaulted equality, so equal words hash alike; a new field belongs
// in both places. The value rests on std::hash and should not be stored between program runs.
size_t std::hash<veltran::WordTiming>::operator()(const veltran::WordTiming& word) const noexcept {
  size_t seed = 0;
  veltran::hashCombine(seed, word.word);
  veltran::hashCombine(seed, word.tokens);
  veltran::hashCombine(seed, word.start);
  veltran::hashCombine(seed, word.end);
  veltran::hashCombine(seed, word.probability);
  return seed;
}

size_t std::hash<veltran::TranscriptionSegment>::operator()(const veltran::TranscriptionSegment& segment) const noexcept {
  size_t seed = 0;
  veltran::hashCombine(seed, segment.id);
  veltran::hashCombine(seed, segment.seek);
  veltran::hashCombine(seed, segment.start);
  veltran::hashCombine(seed, segment.end);
  veltran::hashCombine(seed, segment.text);
  veltran::hashCombine(seed, segment.tokens);
  veltran::hashCombine(seed, segment.tokenLogProbs);
  veltran::hashCombine(seed, segment.temperature);
  veltran::hashCombine(seed, segment.avgLogprob);
  veltran::hashCombine(seed, segment.compressionRatio);
  veltran::hashCombine(seed, segment.noSpeechProb);
  // The presence flag keeps the two cases apart: an absent list feeds only false, an empty one
  // feeds true and then size 0.
  veltran::hashCombine(seed, segment.words.has_value());
  if (segment.words) veltran::hashCombine(seed, *segment.words);
  return seed;
}
