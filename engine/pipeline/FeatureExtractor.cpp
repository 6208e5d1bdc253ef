/*
 * Answers shape questions from the model's declared features, the mel count from index 1 of the
 * output and the window length from index 0 of the input, and leaves the prediction itself to
 * predictStage.
 */
#include "engine/pipeline/FeatureExtractor.h"

#include "engine/common/Profiling.h"

namespace veltran {

std::optional<int> FeatureExtractor::melCount() const {
  return outputDimension("melspectrogram_features", 1);
}

std::optional<int> FeatureExtractor::windowSamples() const {
  return inputDimension("audio", 0);
}

FeatureExtractorOutputType FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& fromAudio,
                                                               std::stop_token stop) {
  return predictStage(fromAudio, "FeatureExtractor input must be MLMultiArray", "audio", "melspectrogram_features", "ExtractAudioFeatures",
                      profiling::featureExtractor(), stop);
}

}  // namespace veltran
