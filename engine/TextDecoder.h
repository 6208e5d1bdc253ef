#pragma once
// The text decoder component: runs the decoder model one token per call (predictLogits), reads the
// pre-filled cache of the prompt from the context-prefill component (prefillKVCache), and answers the
// dimension queries the decoding loop sizes its arrays with. The decoding loop, input preparation,
// filters and samplers build on this class.
// Thread-safety: the model and prefill component may be swapped from any thread; predictions from
// several decoding loops may run at once (the model guards its own scratch state).

#include <any>
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "engine-support/Locks.h"
#include "engine-support/MLMultiArray.h"
#include "engine/DecodingResult.h"
#include "engine/WhisperMLModel.h"

namespace veltran {

// The seven decoder inputs of one prediction.
struct TextDecoderMLMultiArrayInputType {
  std::shared_ptr<quorvane::MLMultiArray> inputIds;
  std::shared_ptr<quorvane::MLMultiArray> cacheLength;
  std::shared_ptr<quorvane::MLMultiArray> keyCache;
  std::shared_ptr<quorvane::MLMultiArray> valueCache;
  std::shared_ptr<quorvane::MLMultiArray> kvCacheUpdateMask;
  std::shared_ptr<quorvane::MLMultiArray> encoderOutputEmbeds;
  std::shared_ptr<quorvane::MLMultiArray> decoderKeyPaddingMask;
};

struct TextDecoderMLMultiArrayOutputType {
  std::shared_ptr<quorvane::MLMultiArray> logits;
  std::optional<DecodingCache> cache;
};

// Decoder inputs and outputs travel type-erased like the other stage values (engine/PipelineTypes.h).
using TextDecoderInputType = std::any;

class TextDecoder : public WhisperMLModel {
 public:
  std::shared_ptr<WhisperMLModel> prefillData() const { return prefillData_.get(); }
  void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) { prefillData_.set(std::move(prefill)); }
  bool isModelMultilingual() const { return isModelMultilingual_; }
  void setIsModelMultilingual(bool multilingual) { isModelMultilingual_ = multilingual; }

  // Dimension queries of the decoder model; nothing without a model or the feature's shape.
  std::optional<int> logitsSize() const;                // dimension 2 of output "logits" (V)
  std::optional<int> kvCacheEmbedDim() const;           // dimension 1 of input "key_cache" (E)
  std::optional<int> kvCacheMaxSequenceLength() const;  // dimension 3 of input "key_cache" (S)
  std::optional<int> windowSize() const;                // dimension 3 of input "encoder_output_embeds" (W)
  std::optional<int> embedSize() const;                 // dimension 1 of input "encoder_output_embeds"
  bool supportsWordTimestamps() const;                  // output "alignment_heads_weights" exists

  // One decoder step. Without a model: an output with no logits and no cache. Throws
  // quorvane::MLCancellationError when stop was requested; runtime errors pass through.
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                                 std::stop_token stop = {});
  // The same for a type-erased input. Throws WhisperError transcriptionFailed
  // ("Input must be TextDecoderMLMultiArrayInputType") when it holds anything else.
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderInputType& inputs,
                                                                 std::stop_token stop = {});

  // The prompt's pre-filled cache for a task (0 transcribe, 1 translate) and a language token, each a
  // one-element int32 array; nothing when the prefill component has no model. Throws
  // quorvane::MLCancellationError when stop was requested.
  std::optional<DecodingCache> prefillKVCache(std::shared_ptr<quorvane::MLMultiArray> withTask,
                                              std::shared_ptr<quorvane::MLMultiArray> andLanguage,
                                              std::stop_token stop = {});

  // Drops the model and the prefill component.
  void unloadModel() override;

 private:
  quorvane::PropertyLock<std::shared_ptr<WhisperMLModel>> prefillData_;
  std::atomic<bool> isModelMultilingual_ = false;
};

}  // namespace veltran
