#pragma once
// TextDecoding is the decoder interface the transcribe task and the segment seeker use: prompt and cache
// preparation, the per-window decoding loop and language detection, plus the model-facing dimension
// queries. TextDecoder (engine/TextDecoder.h) is the standard implementation; callers may supply their
// own. Implementations keep their configuration behind locks; each decoding call uses its own
// DecodingInputs and sampler, so calls on distinct inputs may run concurrently.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "engine-support/runtime/MLMultiArray.h"
#include "engine/decoding/DecodingInputs.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/decoding/DecodingResult.h"
#include "engine/decoding/LogitsFilter.h"
#include "engine/decoding/TokenSampler.h"
#include "engine/models/PipelineTypes.h"
#include "engine/models/WhisperMLModel.h"
#include "engine/results/TranscriptionResult.h"
#include "engine/text/WhisperTokenizer.h"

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

// Decoder inputs travel type-erased like the other stage values (engine/PipelineTypes.h).
using TextDecoderInputType = std::any;

// Called with the window's progress after each step, on a background worker; answering false asks the
// loop to stop early, true or nothing lets it continue.
using DecodingCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

// The clock of the timing record's absolute times (pipelineStart, firstTokenTime): seconds since the Unix
// epoch.
double currentAbsoluteTime();

class TextDecoding {
 public:
  virtual ~TextDecoding() = default;

  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
  virtual std::shared_ptr<WhisperMLModel> prefillData() const = 0;
  virtual void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) = 0;
  virtual bool isModelMultilingual() const = 0;
  virtual void setIsModelMultilingual(bool multilingual) = 0;
  virtual bool supportsWordTimestamps() const = 0;
  virtual std::optional<int> logitsSize() const = 0;
  // Caller-supplied filters, applied first in every window.
  virtual std::vector<std::shared_ptr<LogitsFiltering>> logitsFilters() const = 0;
  virtual void setLogitsFilters(std::vector<std::shared_ptr<LogitsFiltering>> filters) = 0;
  virtual std::optional<int> kvCacheEmbedDim() const = 0;
  virtual std::optional<int> kvCacheMaxSequenceLength() const = 0;
  virtual std::optional<int> windowSize() const = 0;
  virtual std::optional<int> embedSize() const = 0;

  // One decoder step on a TextDecoderMLMultiArrayInputType. Throws WhisperError transcriptionFailed for
  // any other input, quorvane::MLCancellationError when stop was requested.
  virtual std::optional<TextDecoderMLMultiArrayOutputType> predictLogits(const TextDecoderInputType& inputs,
                                                                         std::stop_token stop = {}) = 0;

  // Fresh inputs sized from the model. Throws WhisperError prepareDecoderInputsFailed when a dimension is
  // unknown.
  virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(std::vector<int> withPrompt) = 0;
  // Builds the full prompt from the options and, when possible, pre-fills its cache positions. Throws
  // WhisperError tokenizerUnavailable / prepareDecoderInputsFailed (inputs not DecodingInputs).
  virtual std::shared_ptr<DecodingInputs> prefillDecoderInputs(std::shared_ptr<DecodingInputsType> decoderInputs,
                                                               const std::optional<DecodingOptions>& withOptions,
                                                               std::stop_token stop = {}) = 0;
  // The prompt's pre-filled cache slices; nothing without a prefill model.
  virtual std::optional<DecodingCache> prefillKVCache(std::shared_ptr<quorvane::MLMultiArray> withTask,
                                                      std::shared_ptr<quorvane::MLMultiArray> andLanguage,
                                                      std::stop_token stop = {}) = 0;

  // Does the work the window's decoding steps share on this encoder output ahead of them (the standard
  // decoder's cross-attention projection), so that the transcribe task counts it as the window's
  // encoding. Decoding gives the same results without it; the default does nothing. Throws
  // quorvane::MLCancellationError when stop was requested.
  virtual void prepareEncoderOutput(const AudioEncoderOutputType& /*from*/, std::stop_token /*stop*/ = {}) {}

  // Decodes one window. Throws WhisperError on a missing tokenizer, wrong input kinds, a malformed model
  // output or logits with no usable distribution; cancellation errors pass through.
  virtual DecodingResult decodeText(const AudioEncoderOutputType& from, DecodingInputsType& using_,
                                    TokenSampling& sampler, const DecodingOptions& options,
                                    const DecodingCallback& callback = nullptr, std::stop_token stop = {}) = 0;
  // Runs one step and reads the spoken language off the language tokens.
  virtual DecodingResult detectLanguage(const AudioEncoderOutputType& from, DecodingInputsType& using_,
                                        TokenSampling& sampler, const DecodingOptions& options, float temperature,
                                        std::stop_token stop = {}) = 0;

  // Batch forms: the single form's result as a one-element list.
  std::vector<DecodingResult> decodeTextBatch(const std::shared_ptr<quorvane::MLMultiArray>& from,
                                              DecodingInputs& using_, TokenSampling& sampler,
                                              const DecodingOptions& options,
                                              const DecodingCallback& callback = nullptr, std::stop_token stop = {});
  std::vector<DecodingResult> detectLanguageBatch(const std::shared_ptr<quorvane::MLMultiArray>& from,
                                                  DecodingInputs& using_, TokenSampling& sampler,
                                                  const DecodingOptions& options, float temperature,
                                                  std::stop_token stop = {});

  // Copies the slices' positions [0, slice length) into the caches at positions index…, channels in
  // parallel, converting to the caches' element type. Positions beyond the caches are skipped.
  static void updateKVCache(quorvane::MLMultiArray& keyTensor, const quorvane::MLMultiArray& keySlice,
                            quorvane::MLMultiArray& valueTensor, const quorvane::MLMultiArray& valueSlice,
                            int insertAtIndex);
  // Writes one row of cross-attention weights into row index + 1; nothing when that row is outside.
  static void updateAlignmentWeights(quorvane::MLMultiArray& alignmentTensor,
                                     const quorvane::MLMultiArray& alignmentSlice, int insertAtIndex);
};

}  // namespace veltran
