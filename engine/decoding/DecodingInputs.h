#pragma once
// DecodingInputs holds the decoder's state for one transcription run: the prompt, the token and
// position fed to the current step, the key/value caches, the cross-attention weights and the two
// masks. It is shared (std::shared_ptr) between the transcribe task and each window's decoding loop,
// which use it one at a time; it is not thread-safe. The arrays are written in place and never
// reallocated, so a window's result may keep references to them.

#include <memory>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"

namespace veltran {

class DecodingProgressWorker;

// What the decoding loop and the transcribe task need of the inputs.
class DecodingInputsType {
 public:
  virtual ~DecodingInputsType() = default;
  virtual const std::vector<int>& initialPrompt() const = 0;
  virtual void setInitialPrompt(std::vector<int> prompt) = 0;
  virtual const std::shared_ptr<quorvane::MLMultiArray>& inputIds() const = 0;
  virtual void setInputIds(std::shared_ptr<quorvane::MLMultiArray> ids) = 0;
  virtual const std::shared_ptr<quorvane::MLMultiArray>& cacheLength() const = 0;
  virtual void setCacheLength(std::shared_ptr<quorvane::MLMultiArray> length) = 0;
  // Prepares the masks for the next window without touching the caches: position prefilledCacheSize is
  // the next one written, positions up to it may be attended to, every other position of the masks is
  // closed (also those at or beyond maxTokenContext, which a window that used its whole budget opened).
  virtual void reset(int prefilledCacheSize, int maxTokenContext) = 0;
};

class DecodingInputs : public DecodingInputsType {
 public:
  // Shapes: keyCache/valueCache [1, E, 1, S] float16, alignmentWeights [S, W] float16, the masks [1, S]
  // (update mask int32, padding mask float16), inputIds/cacheLength [1] int32. The prefill caches start
  // unset (null).
  DecodingInputs(std::vector<int> initialPrompt, std::shared_ptr<quorvane::MLMultiArray> inputIds,
                 std::shared_ptr<quorvane::MLMultiArray> cacheLength, std::shared_ptr<quorvane::MLMultiArray> keyCache,
                 std::shared_ptr<quorvane::MLMultiArray> valueCache,
                 std::shared_ptr<quorvane::MLMultiArray> alignmentWeights,
                 std::shared_ptr<quorvane::MLMultiArray> kvCacheUpdateMask,
                 std::shared_ptr<quorvane::MLMultiArray> decoderKeyPaddingMask);

  const std::vector<int>& initialPrompt() const override { return initialPrompt_; }
  void setInitialPrompt(std::vector<int> prompt) override { initialPrompt_ = std::move(prompt); }
  const std::shared_ptr<quorvane::MLMultiArray>& inputIds() const override { return inputIds_; }
  void setInputIds(std::shared_ptr<quorvane::MLMultiArray> ids) override { inputIds_ = std::move(ids); }
  const std::shared_ptr<quorvane::MLMultiArray>& cacheLength() const override { return cacheLength_; }
  void setCacheLength(std::shared_ptr<quorvane::MLMultiArray> length) override { cacheLength_ = std::move(length); }
  void reset(int prefilledCacheSize, int maxTokenContext) override;

  const std::shared_ptr<quorvane::MLMultiArray>& keyCache() const { return keyCache_; }
  const std::shared_ptr<quorvane::MLMultiArray>& valueCache() const { return valueCache_; }
  const std::shared_ptr<quorvane::MLMultiArray>& alignmentWeights() const { return alignmentWeights_; }
  const std::shared_ptr<quorvane::MLMultiArray>& kvCacheUpdateMask() const { return kvCacheUpdateMask_; }
  const std::shared_ptr<quorvane::MLMultiArray>& decoderKeyPaddingMask() const { return decoderKeyPaddingMask_; }
  const std::shared_ptr<quorvane::MLMultiArray>& prefillKeyCache() const { return prefillKeyCache_; }
  const std::shared_ptr<quorvane::MLMultiArray>& prefillValueCache() const { return prefillValueCache_; }
  void setPrefillCaches(std::shared_ptr<quorvane::MLMultiArray> key, std::shared_ptr<quorvane::MLMultiArray> value);
  ~DecodingInputs() override;  // waits until the run's progress reports were delivered

  // Delivers the progress reports of every window of this run, in order; created on first use.
  DecodingProgressWorker& progressWorker();

  // The step inputs and caches of one beam of a beam search.
  struct BeamRow {
    std::shared_ptr<quorvane::MLMultiArray> inputIds, cacheLength, keyCache, valueCache;
  };
  // `count` rows: row 0 is this object's own arrays, the others are made on first use in their shapes and
  // kept for the run's later windows (their contents are stale until a search copies a beam into them).
  const std::vector<BeamRow>& beamRows(size_t count);

  // The cache length S (the number of positions of the caches and masks).
  int maxSequenceLength() const;
  // Current token and position, read from and written to the one-element arrays.
  int inputId() const;
  void setInputId(int token);
  int position() const;
  void setPosition(int position);
  // Opens the masks for a run starting at position n: positions 0…n may be attended to, n is written next.
  void openMasksThrough(int n);
  // Moves the masks after a step at position t: t + 1 becomes attendable and the next one written.
  // Positions beyond the cache are ignored.
  void advanceMasks(int t);

 private:
  std::vector<int> initialPrompt_;
  std::shared_ptr<quorvane::MLMultiArray> inputIds_;
  std::shared_ptr<quorvane::MLMultiArray> cacheLength_;
  std::shared_ptr<quorvane::MLMultiArray> keyCache_;
  std::shared_ptr<quorvane::MLMultiArray> valueCache_;
  std::shared_ptr<quorvane::MLMultiArray> alignmentWeights_;
  std::shared_ptr<quorvane::MLMultiArray> kvCacheUpdateMask_;
  std::shared_ptr<quorvane::MLMultiArray> decoderKeyPaddingMask_;
  std::shared_ptr<quorvane::MLMultiArray> prefillKeyCache_;
  std::shared_ptr<quorvane::MLMultiArray> prefillValueCache_;
  std::unique_ptr<DecodingProgressWorker> progressWorker_;
  std::vector<BeamRow> beamRows_;
};

}  // namespace veltran
