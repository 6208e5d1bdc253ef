#pragma once
// The audio encoder turns a log-mel spectrogram into the encoder embeddings the text decoder attends
// to, through the audio-encoder model. AudioEncoding is the interface the engine uses, so callers can
// supply their own. The standard AudioEncoder keeps no state besides its model; calls from several
// threads are independent, but the model must not be unloaded during a call.

#include <optional>
#include <stop_token>

#include "engine/models/PipelineTypes.h"
#include "engine/models/WhisperMLModel.h"

namespace veltran {

class AudioEncoding {
 public:
  virtual ~AudioEncoding() = default;
  // Width of one encoder embedding; nothing without a model.
  virtual std::optional<int> embedSize() const = 0;
  // The encoder embeddings of a spectrogram (an empty value when the model yields none).
  virtual AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features,
                                                std::stop_token stop = {}) = 0;
};

class AudioEncoder : public AudioEncoding, public WhisperMLModel {
 public:
  std::optional<int> embedSize() const override;
  // Number of encoder positions; nothing without a model.
  std::optional<int> sequenceLength() const;
  // Throws WhisperError audioProcessingFailed when the input is not a multi-array, modelsUnavailable
  // without a model; quorvane::MLCancellationError when stop was requested; runtime errors unchanged.
  AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features, std::stop_token stop = {}) override;
};

}  // namespace veltran
