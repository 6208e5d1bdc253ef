#pragma once
// The text decoder component: runs the decoder model one token per call (predictLogits), reads the
// pre-filled cache of the prompt from the context-prefill component (prefillKVCache), answers the
// dimension queries, and drives the per-window decoding loop and language detection (TextDecoding).
// Thread-safety: configuration (model, tokenizer, prefill component, filters) may be swapped from any
// thread; decoding calls on distinct inputs and samplers may run at once. Progress callbacks run on a
// worker owned by each decoding call and only ever touch the decoder's early-stop store.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "engine-support/base/Locks.h"
#include "engine-support/runtime/MLMultiArray.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/models/WhisperMLModel.h"

namespace veltran {

class TextDecoder : public TextDecoding, public WhisperMLModel {
 public:
  std::shared_ptr<const WhisperTokenizer> tokenizer() const override { return tokenizer_.get(); }
  void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override { tokenizer_.set(std::move(tokenizer)); }
  std::shared_ptr<WhisperMLModel> prefillData() const override { return prefillData_.get(); }
  void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) override { prefillData_.set(std::move(prefill)); }
  bool isModelMultilingual() const override { return isModelMultilingual_; }
  void setIsModelMultilingual(bool multilingual) override { isModelMultilingual_ = multilingual; }
  std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters() const override { return logitsFilters_.get(); }
  void setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>> filters) override {
    logitsFilters_.set(std::move(filters));
  }
  quorvane::EarlyStopActor& earlyStopActor() { return *earlyStopActor_; }

  // Dimension queries of the decoder model; nothing without a model or the feature's shape.
  std::optional<int> logitsSize() const override;                // dimension 2 of output "logits" (V)
  std::optional<int> kvCacheEmbedDim() const override;           // dimension 1 of input "key_cache" (E)
  std::optional<int> kvCacheMaxSequenceLength() const override;  // dimension 3 of input "key_cache" (S)
  std::optional<int> windowSize() const override;  // dimension 3 of input "encoder_output_embeds" (W)
  std::optional<int> embedSize() const override;   // dimension 1 of input "encoder_output_embeds"
  bool supportsWordTimestamps() const override;    // output "alignment_heads_weights" exists

  // One decoder step. Without a model: an output with no logits and no cache. Throws
  // quorvane::MLCancellationError when stop was requested; runtime errors pass through.
  virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                                         std::stop_token stop = {});
  std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderInputType& inputs,
                                                                 std::stop_token stop = {}) override;
  // One step for each of a batch of sequences (the beams of a beam search), in one pass over the model's
  // weights; outputs in the inputs' order. Without a model: outputs with no logits and no cache.
  virtual std::vector<TextDecoderMLMultiArrayOutputType> predictLogitsBatch(
      const std::vector<TextDecoderMLMultiArrayInputType>& inputs, std::stop_token stop = {});

  // The decoder model's prepareFor() on the encoder output; nothing without a model or for an output
  // that is not a multi-array.
  void prepareEncoderOutput(const AudioEncoderOutputType& from, std::stop_token stop = {}) override;

  std::optional<DecodingCache> prefillKVCache(std::shared_ptr<quorvane::MLMultiArray> withTask,
                                              std::shared_ptr<quorvane::MLMultiArray> andLanguage,
                                              std::stop_token stop = {}) override;

  std::shared_ptr<DecodingInputs> prepareDecoderInputs(std::vector<int> withPrompt) override;
  std::shared_ptr<DecodingInputs> prefillDecoderInputs(std::shared_ptr<DecodingInputsType> decoderInputs,
                                                       const std::optional<DecodingOptions>& withOptions,
                                                       std::stop_token stop = {}) override;

  DecodingResult decodeText(const AudioEncoderOutputType& from, DecodingInputsType& using_, TokenSampling& sampler,
                            const DecodingOptions& options, const DecodingCallback& callback = nullptr,
                            std::stop_token stop = {}) override;
  DecodingResult detectLanguage(const AudioEncoderOutputType& from, DecodingInputsType& using_,
                                TokenSampling& sampler, const DecodingOptions& options, float temperature,
                                std::stop_token stop = {}) override;

  // The filter chain of one window: the configured filters, then blank suppression (acting on the first
  // sampled token), token suppression and the timestamp rules, as the options ask.
  std::vector<std::shared_ptr<LogitsFiltering>> createLogitsFilters(const DecodingOptions& options,
                                                                    int prefilledIndex, int initialPromptIndex,
                                                                    const WhisperTokenizer& tokenizer) const;

  // Drops the model, the prefill component and the language filter.
  void unloadModel() override;

  // The logits as a float32 array the filters and samplers can work on in place: the model's own array
  // when it already is one, otherwise a converted copy kept in `scratch` across steps.
  static quorvane::MLMultiArray& floatLogits(const std::shared_ptr<quorvane::MLMultiArray>& logits,
                                             std::unique_ptr<quorvane::MLMultiArray>& scratch);

 private:
  // Cuts the finalized tokens between start of transcript and end of text and computes the figures.
  static DecodingResult assembleResult(const SamplingResult& finalized, const TokenSampling& sampler,
                                       const DecodingOptions& options, const WhisperTokenizer& tokenizer,
                                       const DecodingInputs* inputs, bool hasAlignment, bool isFirstTokenLogProbTooLow,
                                       const TranscriptionTimings& loopTimings);

  quorvane::PropertyLock<std::shared_ptr<const WhisperTokenizer>> tokenizer_;
  quorvane::PropertyLock<std::shared_ptr<WhisperMLModel>> prefillData_;
  std::atomic<bool> isModelMultilingual_ = false;
  quorvane::PropertyLock<std::vector<std::shared_ptr<LogitsFiltering>>> logitsFilters_;
  // Shared so that a progress callback still running after the decoder is gone stays harmless.
  std::shared_ptr<quorvane::EarlyStopActor> earlyStopActor_ = std::make_shared<quorvane::EarlyStopActor>();
  quorvane::PropertyLock<std::shared_ptr<LanguageLogitsFilter>> languageLogitsFilter_;
};

}  // namespace veltran
