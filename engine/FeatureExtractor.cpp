/*
 * Reads the mel stage's sizes from the model's own feature shapes and runs the audio-to-mel
 * prediction through predictStage, with the same feature names in both.
 */
#include "engine/FeatureExtractor.h"

#include "engine-support/ModelUtilities.h"
#include "engine/Profiling.h"

namespace veltran {
using quorvane::ModelUtilities;

std::optional<int> FeatureExtractor::melCount() const {
  return ModelUtilities::getModelOutputDimension(model().get(), "melspectrogram_features", 1);
}

std::optional<int> FeatureExtractor::windowSamples() const {
  return ModelUtilities::getModelInputDimension(model().get(), "audio", 0);
}

// The stop token goes along to predictStage, and the profiling handle ties the run to this stage.
FeatureExtractorOutputType FeatureExtractor::logMelSpectrogram(const AudioProcessorOutputType& fromAudio,
                                                               std::stop_token stop) {
  return predictStage(fromAudio, "FeatureExtractor input must be MLMultiArray", "audio", "melspectrogram_features", "ExtractAudioFeatures",
                      profiling::featureExtractor(), stop);
}

}  // namespace veltran
