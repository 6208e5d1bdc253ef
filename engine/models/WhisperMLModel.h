#pragma once
// WhisperMLModel is the face of every engine component backed by one loadable model (feature
// extractor, audio encoder, text decoder, context prefill): it holds the loaded model and loads and
// unloads it. The model is shared (std::shared_ptr): a prediction keeps its model alive even when the
// component unloads meanwhile. model(), setModel(), loadModel() and unloadModel() are thread-safe.

#include <any>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine-support/base/Locks.h"
#include "engine-support/base/Logging.h"
#include "engine-support/runtime/MLModel.h"

namespace veltran {

class WhisperMLModel {
 public:
  virtual ~WhisperMLModel() = default;

  std::shared_ptr<quorvane::MLModel> model() const { return model_.get(); }
  void setModel(std::shared_ptr<quorvane::MLModel> model) { model_.set(std::move(model)); }

  // Loads the compiled model at the path with the given compute units. In prewarm mode the model is
  // loaded and dropped again (model() stays empty). Loading errors (quorvane::MLModelError) pass through.
  virtual void loadModel(const std::filesystem::path& at, quorvane::MLComputeUnits computeUnits,
                         bool prewarmMode = false);
  // Drops the model.
  virtual void unloadModel();

 protected:
  // A dimension of the loaded model's named input or output, as ModelUtilities reads it; nothing while
  // no model is loaded.
  std::optional<int> inputDimension(const std::string& named, int position) const;
  std::optional<int> outputDimension(const std::string& named, int position) const;

  // One pipeline stage: checks that `input` holds a multi-array (else WhisperError audioProcessingFailed
  // with `inputKindMessage`), that a model is loaded (else modelsUnavailable) and cancellation, then
  // predicts inside the named signpost interval. Answers the named output, or an empty value.
  std::any predictStage(const std::any& input, const char* inputKindMessage, const std::string& inputName,
                        const std::string& outputName, const char* interval,
                        const quorvane::Signposter& signposter, std::stop_token stop) const;

 private:
  quorvane::PropertyLock<std::shared_ptr<quorvane::MLModel>> model_;
};

}  // namespace veltran
