#pragma once
// The stage timings of one transcription run, which every stage of the pipeline adds to. Durations are
// seconds; the "total…" counters are counts held as doubles; pipelineStart and firstTokenTime are
// absolute times on one clock. A plain value; the derived figures are computed on demand.

#include <limits>
#include <span>

#include "engine/common/JSONCoding.h"

namespace veltran {

struct TranscriptionTimings {
  // A fresh record: the two absolute times at the largest finite double, 1 ms of input audio, all else 0.
  double pipelineStart = std::numeric_limits<double>::max();
  double firstTokenTime = std::numeric_limits<double>::max();
  double inputAudioSeconds = 0.001;
  double modelLoading = 0;
  double prewarmLoadTime = 0;
  double encoderLoadTime = 0;
  double decoderLoadTime = 0;
  double encoderSpecializationTime = 0;
  double decoderSpecializationTime = 0;
  double tokenizerLoadTime = 0;
  double audioLoading = 0;
  double audioProcessing = 0;
  double logmels = 0;
  double encoding = 0;
  double prefill = 0;
  double decodingInit = 0;
  double decodingLoop = 0;
  double decodingPredictions = 0;
  double decodingFiltering = 0;
  double decodingSampling = 0;
  double decodingFallback = 0;
  double decodingWindowing = 0;
  double decodingKvCaching = 0;
  double decodingWordTimestamps = 0;
  double decodingNonPrediction = 0;
  double totalAudioProcessingRuns = 0;
  double totalLogmelRuns = 0;
  double totalEncodingRuns = 0;
  double totalDecodingLoops = 0;
  double totalKVUpdateRuns = 0;
  double totalTimestampAlignmentRuns = 0;
  double totalDecodingFallbacks = 0;
  double totalDecodingWindows = 0;
  double fullPipeline = 0;

  double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
  double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
  double speedFactor() const { return inputAudioSeconds / fullPipeline; }

  // Adds one decoding loop's record: its prediction, filtering, sampling and cache times and counts,
  // and the earlier first-token time.
  void addDecodingLoop(const TranscriptionTimings& loop);

  bool operator==(const TranscriptionTimings&) const = default;
};

// One field by name, for code that treats the fields alike (JSON, merging).
struct TimingField {
  const char* name;
  double TranscriptionTimings::*member;
};
// The 34 fields in declaration order.
std::span<const TimingField> timingFields();

// All 34 keys are written and required. Throws JSONDecodingError.
void to_json(JSON& json, const TranscriptionTimings& timings);
void from_json(const JSON& json, TranscriptionTimings& timings);

}  // namespace veltran
