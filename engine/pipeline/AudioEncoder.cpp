/*
 * Runs the encoder model on a spectrogram through the shared predictStage and reads its sizes from
 * the shape of the same output.
 */
#include "engine/pipeline/AudioEncoder.h"

#include "engine/common/Profiling.h"

namespace veltran {

std::optional<int> AudioEncoder::embedSize() const {
  return outputDimension("encoder_output_embeds", 1);
}

std::optional<int> AudioEncoder::sequenceLength() const {
  // In the output's shape, dimension 1 is the embedding width and dimension 3 the number of
  // positions.
  return outputDimension("encoder_output_embeds", 3);
}

AudioEncoderOutputType AudioEncoder::encodeFeatures(const FeatureExtractorOutputType& features, std::stop_token stop) {
  return predictStage(features, "AudioEncoder input must be MLMultiArray", "melspectrogram_features", "encoder_output_embeds", "EncodeAudio",
                      profiling::audioEncoding(), stop);
}

}  // namespace veltran
