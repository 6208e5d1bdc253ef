#pragma once
// The feature extractor turns one window of 16 kHz audio into a log-mel spectrogram through the
// mel-spectrogram model. FeatureExtracting is the interface the engine uses, so callers can supply
// their own. The standard FeatureExtractor keeps no state besides its model; calls from several
// threads are independent, but the model must not be unloaded during a call.

#include <optional>
#include <stop_token>

#include "engine/models/PipelineTypes.h"
#include "engine/models/WhisperMLModel.h"

namespace veltran {

class FeatureExtracting {
 public:
  virtual ~FeatureExtracting() = default;
  // Mel bands the model produces; nothing without a model.
  virtual std::optional<int> melCount() const = 0;
  // Samples in one input window; nothing without a model.
  virtual std::optional<int> windowSamples() const = 0;
  // The spectrogram of an audio window (an empty value when the model yields none).
  virtual FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& fromAudio,
                                                       std::stop_token stop = {}) = 0;
};

class FeatureExtractor : public FeatureExtracting, public WhisperMLModel {
 public:
  std::optional<int> melCount() const override;
  std::optional<int> windowSamples() const override;
  // Throws WhisperError audioProcessingFailed when the input is not a multi-array, modelsUnavailable
  // without a model; quorvane::MLCancellationError when stop was requested; runtime errors unchanged.
  FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& fromAudio,
                                               std::stop_token stop = {}) override;
};

}  // namespace veltran
