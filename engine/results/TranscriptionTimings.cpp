/*
 * Keeps one table that pairs the name of each timing field with a pointer to its member, and
 * drives JSON writing and reading from it, so the two directions cannot drift apart. Separately,
 * it folds the timings of one decoding loop into a running total.
 */
#include "engine/results/TranscriptionTimings.h"

#include <algorithm>
#include <array>

namespace veltran {

// The array is static, so the returned span stays valid for the whole program. A new timing field
// needs a row here to appear in JSON, and the array size must be raised with it. Renaming a string
// changes the JSON key and makes stored data with the old key unreadable.
std::span<const TimingField> timingFields() {
  static constexpr std::array<TimingField, 34> fields{{
      {"pipelineStart", &TranscriptionTimings::pipelineStart},
      {"firstTokenTime", &TranscriptionTimings::firstTokenTime},
      {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
      {"modelLoading", &TranscriptionTimings::modelLoading},
      {"prewarmLoadTime", &TranscriptionTimings::prewarmLoadTime},
      {"encoderLoadTime", &TranscriptionTimings::encoderLoadTime},
      {"decoderLoadTime", &TranscriptionTimings::decoderLoadTime},
      {"encoderSpecializationTime", &TranscriptionTimings::encoderSpecializationTime},
      {"decoderSpecializationTime", &TranscriptionTimings::decoderSpecializationTime},
      {"tokenizerLoadTime", &TranscriptionTimings::tokenizerLoadTime},
      {"audioLoading", &TranscriptionTimings::audioLoading},
      {"audioProcessing", &TranscriptionTimings::audioProcessing},
      {"logmels", &TranscriptionTimings::logmels},
      {"encoding", &TranscriptionTimings::encoding},
      {"prefill", &TranscriptionTimings::prefill},
      {"decodingInit", &TranscriptionTimings::decodingInit},
      {"decodingLoop", &TranscriptionTimings::decodingLoop},
      {"decodingPredictions", &TranscriptionTimings::decodingPredictions},
      {"decodingFiltering", &TranscriptionTimings::decodingFiltering},
      {"decodingSampling", &TranscriptionTimings::decodingSampling},
      {"decodingFallback", &TranscriptionTimings::decodingFallback},
      {"decodingWindowing", &TranscriptionTimings::decodingWindowing},
      {"decodingKvCaching", &TranscriptionTimings::decodingKvCaching},
      {"decodingWordTimestamps", &TranscriptionTimings::decodingWordTimestamps},
      {"decodingNonPrediction", &TranscriptionTimings::decodingNonPrediction},
      {"totalAudioProcessingRuns", &TranscriptionTimings::totalAudioProcessingRuns},
      {"totalLogmelRuns", &TranscriptionTimings::totalLogmelRuns},
      {"totalEncodingRuns", &TranscriptionTimings::totalEncodingRuns},
      {"totalDecodingLoops", &TranscriptionTimings::totalDecodingLoops},
      {"totalKVUpdateRuns", &TranscriptionTimings::totalKVUpdateRuns},
      {"totalTimestampAlignmentRuns", &TranscriptionTimings::totalTimestampAlignmentRuns},
      {"totalDecodingFallbacks", &TranscriptionTimings::totalDecodingFallbacks},
      {"totalDecodingWindows", &TranscriptionTimings::totalDecodingWindows},
      {"fullPipeline", &TranscriptionTimings::fullPipeline},
  }};
  return fields;
}

void to_json(JSON& json, const TranscriptionTimings& timings) {
  json = JSON::object();
  for (const TimingField& field : timingFields()) json[field.name] = timings.*field.member;
}

void from_json(const JSON& json, TranscriptionTimings& timings) {
  // Decoding goes into a local and is copied out only after all 34 fields were read, so a missing
  // key leaves the caller's timings untouched.
  TranscriptionTimings read;
  for (const TimingField& field : timingFields()) read.*field.member = decodeRequired<double>(json, field.name);
  timings = read;
}

// Takes over only what a single loop measures; other fields, such as decodingLoop and
// decodingFallback, stay as they are. The values are added, so passing the same loop twice counts
// it twice.
void TranscriptionTimings::addDecodingLoop(const TranscriptionTimings& loop) {
  // The earliest time wins. An unset time is the largest finite double, so it loses to a real one:
  // unset and 12.5 give 12.5, a later loop with 14.0 leaves 12.5, and a loop without any token
  // changes nothing.
  firstTokenTime = std::min(firstTokenTime, loop.firstTokenTime);
  decodingPredictions += loop.decodingPredictions;
  totalDecodingLoops += loop.totalDecodingLoops;
  decodingNonPrediction += loop.decodingNonPrediction;
  decodingFiltering += loop.decodingFiltering;
  decodingSampling += loop.decodingSampling;
  decodingKvCaching += loop.decodingKvCaching;
  totalKVUpdateRuns += loop.totalKVUpdateRuns;
}

}  // namespace veltran
