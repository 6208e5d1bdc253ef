/*
 * Precomputes the decoder's key and value cache for the three prompt positions of every language
 * and task pair. PromptRunner holds one pair of caches and overwrites a position each time it is
 * stepped, so the nested loops branch from the shared start token to each language and then to
 * each task. After each task step the three positions are copied into the table, which is returned
 * as two float16 tensors. Steps must run in position order, because each prediction reads the
 * entries stored before it.
 */
#include "engine/conversion/PrefillTable.h"

#include "engine-support/runtime/MLModel.h"

namespace veltran::conversion {
namespace {

using quorvane::Float16;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

constexpr int kTaskCount = 2;  // index 0 transcribe, 1 translate
constexpr int kPromptPositions = 3;
constexpr float kMaskedOut = -10000.0f;

// Feeds prompt tokens one position at a time through the decoder, keeping the cache as the decoding loop
// does, so that a shared prompt start is computed once and branched from.
class PromptRunner {
 public:
  PromptRunner(std::shared_ptr<quorvane::MLModel> decoder, const WhisperDimensions& dims)
      : decoder_(std::move(decoder)), embedDim_(dims.nTextLayer * dims.nTextState) {
    const int S = WhisperDimensions::kKvCacheLength;
    keyCache_ = std::make_shared<MLMultiArray>(std::vector<int>{1, embedDim_, 1, S}, MLMultiArrayDataType::float16);
    valueCache_ = std::make_shared<MLMultiArray>(std::vector<int>{1, embedDim_, 1, S}, MLMultiArrayDataType::float16);
    // This array is created once and not written afterwards, so every step gets the same encoder
    // input and the table depends on no recording.
    encoderOutput_ = std::make_shared<MLMultiArray>(std::vector<int>{1, dims.nAudioState, 1, dims.nAudioCtx},
                                                    MLMultiArrayDataType::float32);
  }

  // Runs `token` at `position` and writes its keys and values into the cache at that position.
  void step(int token, int position) {
    const int S = WhisperDimensions::kKvCacheLength;
    auto updateMask = std::make_shared<MLMultiArray>(std::vector<int>{1, S}, MLMultiArrayDataType::int32);
    auto paddingMask = std::make_shared<MLMultiArray>(std::vector<int>{1, S}, MLMultiArrayDataType::float16);
    updateMask->data<int32_t>()[position] = 1;
    // Positions up to the current one are open and later ones masked: at position 1, entries 0 and
    // 1 hold 0 and the rest -10000. This makes branching possible, because the task entry left at
    // position 2 by the previous language is masked while the next language token runs.
    for (int p = 0; p < S; ++p) paddingMask->data<Float16>()[p] = Float16(p <= position ? 0.0f : kMaskedOut);

    quorvane::MLFeatureProvider inputs;
    inputs.set("input_ids", std::make_shared<MLMultiArray>(MLMultiArray::from({token}, 1)));
    inputs.set("cache_length", std::make_shared<MLMultiArray>(MLMultiArray::from({position}, 1)));
    inputs.set("key_cache", keyCache_);
    inputs.set("value_cache", valueCache_);
    inputs.set("kv_cache_update_mask", updateMask);
    inputs.set("encoder_output_embeds", encoderOutput_);
    inputs.set("decoder_key_padding_mask", paddingMask);
    quorvane::MLFeatureProvider outputs = decoder_->prediction(inputs);
    // The prediction returns the update for this position alone. Both caches must be written
    // before the next step, or that step would read old entries here.
    store(*outputs.featureValue("key_cache_updates"), *keyCache_, position);
    store(*outputs.featureValue("value_cache_updates"), *valueCache_, position);
  }

  // Channel c, position p of the key (value) cache.
  float key(int channel, int position) const { return at(*keyCache_, channel, position); }
  float value(int channel, int position) const { return at(*valueCache_, channel, position); }

 private:
  void store(const MLMultiArray& slice, MLMultiArray& cache, int position) const {
    // The cache is laid out channel by channel, with kKvCacheLength positions in each, so one
    // position's values lie that far apart. key() and value() read with the same index formula.
    for (int c = 0; c < embedDim_; ++c)
      cache.data<Float16>()[static_cast<size_t>(c) * WhisperDimensions::kKvCacheLength + position] =
          Float16(static_cast<float>(slice.valueAt(static_cast<size_t>(c))));
  }
  static float at(const MLMultiArray& cache, int channel, int position) {
    return cache.data<Float16>()[static_cast<size_t>(channel) * WhisperDimensions::kKvCacheLength + position].toFloat();
  }

  std::shared_ptr<quorvane::MLModel> decoder_;
  int embedDim_;
  std::shared_ptr<MLMultiArray> keyCache_, valueCache_, encoderOutput_;
};

}  // namespace

TensorMap computePrefillTable(const std::filesystem::path& textDecoderModel, const WhisperDimensions& dims,
                              std::stop_token stop) {
  const int E = dims.nTextLayer * dims.nTextState, languages = dims.languageCount();
  std::vector<float> keys(static_cast<size_t>(kTaskCount) * languages * E * kPromptPositions);
  std::vector<float> values(keys.size());
  auto row = [&](int task, int language, int channel, int position) {
    // Row-major index in the order task, language, channel, position, which must match the shape
    // given to the tensors below. With 100 languages, task 1, language 2, channel 0 and position 1
    // give (102 * E + 0) * 3 + 1. The cast to size_t comes first so that the product is not
    // computed in int.
    return ((static_cast<size_t>(task) * languages + language) * E + channel) * kPromptPositions + position;
  };

  // The table is stored and read by every later transcription: it comes from the exact path, not from
  // the fast path's rounded weights.
  PromptRunner runner(quorvane::MLModel::load(textDecoderModel, {quorvane::MLComputeUnits::cpuOnly}), dims);
  // The start token is the same for all prompts, so it runs once. With 100 languages this takes 1
  // + 100 * 3 = 301 predictions instead of 600 for separate prompts.
  runner.step(dims.startOfTranscriptToken(), 0);
  for (int language = 0; language < languages; ++language) {
    // Cancellation is checked once per language, so a stop request can wait for up to three
    // predictions, and the partly filled table is discarded.
    if (stop.stop_requested()) throw quorvane::MLCancellationError();
    runner.step(dims.languageTokenBegin() + language, 1);
    for (int task = 0; task < kTaskCount; ++task) {
      // The second task overwrites position 2 of the first, so the first task's entries must be
      // copied out before the loop goes on.
      runner.step(task == 0 ? dims.transcribeToken() : dims.translateToken(), 2);
      for (int c = 0; c < E; ++c) {
        // Positions 0 and 1 are the same for both tasks of a language but are copied for each, so
        // that every table row is a complete prompt.
        for (int p = 0; p < kPromptPositions; ++p) {
          keys[row(task, language, c, p)] = runner.key(c, p);
          values[row(task, language, c, p)] = runner.value(c, p);
        }
      }
    }
  }
  const std::vector<int64_t> shape{kTaskCount, languages, E, kPromptPositions};
  // The values were read from float16 caches, so storing them as float16 again loses no precision.
  return {{"key_cache_prefill", Tensor::fromFloats(shape, keys, TensorStorage::float16)},
          {"value_cache_prefill", Tensor::fromFloats(shape, values, TensorStorage::float16)}};
}

}  // namespace veltran::conversion
