// The text_decoder kind: one token of Whisper's decoder per prediction, or one token for each sequence
// of a batch (the beams of a beam search) in one pass over the weights.
// The caller's 16-bit key/value cache holds earlier positions (channel l·d + i, position p); the current
// token's keys and values replace the position the update mask marks and are returned as the step's
// slices. Positions the padding mask rules out (−10000 or below) are skipped: their weight is e^−10000,
// exactly 0 in float arithmetic, so the result is the same as attending to every position.
//
// A step reads every weight once and is bound by that: the fast path's are 8-bit rows packed for
// streaming, the exact path's stay in the file's precision (16-bit floats for converted models). They
// come from the model's prepared weights (PreparedWeights), made on first load. The sequences of a batch
// share each read: every product takes all their rows at once, and so does the cross-attention over the
// keys and values of their common encoder output. A sequence's results are the same in a batch as
// alone. Products and attention heads are split over ThreadTeam::shared().
//
// Scratch buffers: each concurrent caller leases one set from a small pool owned by the model, grown to
// the largest batch it has served. A set also keeps its last step's output arrays and refills them when
// the caller has let go of them, so steady decoding allocates nothing. Cross-attention keys and values of an
// encoder output are projected once per window: by prepareFor() right after the encoder (so they count as
// the window's encoding), else by the window's first step. They are kept between steps, keyed by the
// array's address and contents stamp, so a buffer reused with new contents is projected afresh; the cache
// keeps one entry more than the most steps ever seen running at once, so concurrent transcriptions each
// keep their window's projections.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>
#include <span>
#include <type_traits>

#include "engine-support/kernels/ScratchPool.h"
#include "engine-support/kernels/TensorOps.h"
#include "engine-support/kernels/ThreadTeam.h"
#include "engine-support/runtime/ModelKinds.h"
#include "engine-support/runtime/TransformerBlocks.h"
#include "engine-support/runtime/WeightPreparation.h"

namespace quorvane::runtime {
namespace {

constexpr float kMaskedOut = -10000.0f;
const char* const kInputIds = "input_ids";
const char* const kCacheLength = "cache_length";
const char* const kKeyCache = "key_cache";
const char* const kValueCache = "value_cache";
const char* const kUpdateMask = "kv_cache_update_mask";
const char* const kEncoderOutput = "encoder_output_embeds";
const char* const kPaddingMask = "decoder_key_padding_mask";
const char* const kLogits = "logits";
const char* const kKeyUpdates = "key_cache_updates";
const char* const kValueUpdates = "value_cache_updates";
const char* const kAlignment = "alignment_heads_weights";

using kernels::VectorLinear;

struct DecoderLayer {
  kernels::LayerNorm selfNorm;
  VectorLinear selfQueryKeyValue;  // [3d, d]: queries, keys (no bias), values
  VectorLinear selfOut;
  kernels::LayerNorm crossNorm;
  VectorLinear crossQuery;        // [d, d]
  kernels::Linear crossKeyValue;  // [2d, d], applied to all encoder positions at once
  VectorLinear crossOut;
  kernels::LayerNorm mlpNorm;
  VectorLinear fc1, fc2;  // [4d, d], [d, 4d]
};

// Cross-attention keys and values of one encoder output: per layer and head, that head's keys
// [positions, head width] and then its values, so that a head's attention streams one contiguous block;
// float32 on the exact path, 16-bit floats on the fast one (half the bytes each step reads).
struct CrossAttentionCache {
  const void* identity = nullptr;
  uint64_t stamp = 0;
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<Float16>> halves;
};

// One sequence's outputs of the last step, reused once the caller has let go of them.
struct RowOutputs {
  std::shared_ptr<MLMultiArray> logits, keyUpdates, valueUpdates, alignment;
};

// A sequence's view of its caller's key/value caches: positions 0 … positions − 1 are attended.
struct CacheRow {
  const MLMultiArray* keys = nullptr;
  const MLMultiArray* values = nullptr;
  const int32_t* updateMask = nullptr;
  size_t positions = 0;
};

// Buffers of a step over `rows` sequences; each vector holds rows × the per-sequence size, row-major.
struct Scratch {
  size_t rows = 0;
  std::vector<float> x, normed, qkv, attended, hidden, query, keys, values, scores, alignment, logits, padding;
  std::vector<float> keyUpdates, valueUpdates;
  std::vector<CacheRow> caches;
  std::vector<RowOutputs> outputs;
};

// The row-stacked layers prefix + ".weight" (each [rows, cols]) and their biases (zeros where a layer has
// none): in 8 bits for the fast path (a step is bound by reading its weights), else in 16 bits when every
// weight is stored so. The matrix is named after its first layer in the prepared weights.
VectorLinear stackedLinear(const SafetensorsFile& weights, PreparedWeights& prepared,
                           const std::vector<std::pair<std::string, bool>>& layers, size_t rows, size_t cols,
                           bool eightBit) {
  const std::vector<int64_t> shape{static_cast<int64_t>(rows), static_cast<int64_t>(cols)};
  const bool half = std::ranges::all_of(
      layers, [&](const auto& layer) { return weights.tensor(layer.first + ".weight").dtype == SafetensorsDtype::f16; });
  auto stacked = [&](auto read) {
    decltype(read(std::string())) values;
    for (const auto& layer : layers) {
      auto part = read(layer.first + ".weight");
      values.insert(values.end(), part.begin(), part.end());
    }
    return values;
  };
  auto floats = [&] { return stacked([&](const std::string& name) { return weights.floats(name, shape); }); };
  auto halves = [&] { return stacked([&](const std::string& name) { return weights.halves(name, shape); }); };
  VectorLinear linear;
  linear.weight = prepareVectorWeights(prepared, layers.front().first + ".weight", rows * layers.size(), cols,
                                       eightBit ? RowStorage::int8 : RowStorage::stored, floats,
                                       half ? std::function<std::vector<Float16>()>(halves) : nullptr);
  for (const auto& [prefix, hasBias] : layers) {
    auto bias = hasBias ? weights.floats(prefix + ".bias", {shape[0]}) : std::vector<float>(rows, 0.0f);
    linear.bias.insert(linear.bias.end(), bias.begin(), bias.end());
  }
  return linear;
}

// Counts a step as running while it lives and raises the peak to the most running at once.
class StepCounter {
 public:
  StepCounter(std::atomic<size_t>& running, std::atomic<size_t>& peak) : running_(running) {
    const size_t now = ++running_;
    for (size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
  }
  ~StepCounter() { --running_; }
  StepCounter(const StepCounter&) = delete;
  StepCounter& operator=(const StepCounter&) = delete;

 private:
  std::atomic<size_t>& running_;
};

class TextDecoderModel final : public RuntimeModel {
 public:
  explicit TextDecoderModel(const ModelSource& source) : RuntimeModel(source) {
    width_ = source.hyperParameter("n_text_state");
    heads_ = source.headCount("n_text_head", "n_text_state");
    vocabulary_ = source.hyperParameter("n_vocab");
    contextLength_ = source.hyperParameter("n_text_ctx");
    cacheLength_ = source.hyperParameter("kv_cache_length");
    encoderPositions_ = source.hyperParameter("n_audio_ctx");
    const int layerCount = source.hyperParameter("n_text_layer");
    if (source.hyperParameter("n_audio_state") != width_)
      throw MLModelError(source.descriptionFile, "n_audio_state differs from n_text_state");
    const int E = layerCount * width_, S = cacheLength_;
    // The caches and the padding mask are read in place as 16-bit floats; the encoder output is converted.
    requireInput(source, kInputIds, {1}, Elements::int32);
    requireInput(source, kCacheLength, {1}, Elements::int32);
    requireInput(source, kKeyCache, {1, E, 1, S}, Elements::float16);
    requireInput(source, kValueCache, {1, E, 1, S}, Elements::float16);
    requireInput(source, kUpdateMask, {1, S}, Elements::int32);
    requireInput(source, kEncoderOutput, {1, width_, 1, encoderPositions_}, Elements::anyFloat);
    requireInput(source, kPaddingMask, {1, S}, Elements::float16);
    requireOutput(source, kLogits, {1, 1, vocabulary_}, Elements::anyFloat);
    requireOutput(source, kKeyUpdates, {1, E, 1, 1}, Elements::anyFloat);
    requireOutput(source, kValueUpdates, {1, E, 1, 1}, Elements::anyFloat);
    readAlignmentHeads(source, layerCount);
    precision_ = source.productPrecision();
    exact_ = source.exactPath();
    loadWeights(*source.weights, layerCount);
  }

  std::string arithmetic() const override {
    if (exact_) return "float32 over the stored weights";
    return precision_ == Precision::bfloat16
               ? "8-bit weights, 16-bit cross-attention keys and values, bfloat16 cross-attention projection"
               : "8-bit weights, 16-bit cross-attention keys and values";
  }

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    MLFeatureProvider outputs;
    step(&inputs, 1, &outputs);
    return outputs;
  }

  void prepare(const MLFeatureProvider& sharedInputs) override {
    if (auto encoderOutput = sharedInputs.featureValue(kEncoderOutput)) crossAttentionFor(*encoderOutput);
  }

  // Runs of sequences that share an encoder output take one step together, at most kMaxVectors at a time.
  std::vector<MLFeatureProvider> predictBatch(const std::vector<MLFeatureProvider>& inputs) override {
    std::vector<MLFeatureProvider> outputs(inputs.size());
    for (size_t first = 0; first < inputs.size();) {
      const auto encoder = inputs[first].featureValue(kEncoderOutput);
      size_t end = first + 1;
      while (end < inputs.size() && end - first < kernels::kMaxVectors &&
             inputs[end].featureValue(kEncoderOutput) == encoder)
        ++end;
      step(&inputs[first], end - first, &outputs[first]);
      first = end;
    }
    return outputs;
  }

 private:
  // One token for each of `rows` sequences with one encoder output.
  void step(const MLFeatureProvider* inputs, size_t rows, MLFeatureProvider* outputs) {
    const size_t d = static_cast<size_t>(width_);
    for (size_t b = 0; b < rows; ++b) checkTokenAndPosition(inputs[b]);
    const StepCounter counter(runningSteps_, peakSteps_);
    auto lease = scratchPool_.lease([this] { return std::make_unique<Scratch>(); });
    Scratch& s = *lease;
    reserveRows(s, rows);
    auto cross = crossAttentionFor(*inputs[0].featureValue(kEncoderOutput));

    const size_t S = static_cast<size_t>(cacheLength_);
    for (size_t b = 0; b < rows; ++b) {
      const MLFeatureProvider& in = inputs[b];
      float* x = s.x.data() + b * d;
      tokenTable_.row(static_cast<size_t>(firstInt(*in.featureValue(kInputIds))), x);
      const size_t position = static_cast<size_t>(firstInt(*in.featureValue(kCacheLength)));
      for (size_t i = 0; i < d; ++i) x[i] += positionTable_[position * d + i];
      float* padding = s.padding.data() + b * S;
      convertHalfToFloat(in.featureValue(kPaddingMask)->data<Float16>(), padding, S);
      s.caches[b] = {in.featureValue(kKeyCache).get(), in.featureValue(kValueCache).get(),
                   in.featureValue(kUpdateMask)->data<int32_t>(), attendedWindow(padding, S)};
    }
    std::fill_n(s.alignment.begin(), rows * static_cast<size_t>(encoderPositions_), 0.0f);

    const size_t E = layers_.size() * d;
    for (size_t l = 0; l < layers_.size(); ++l) {
      const DecoderLayer& layer = layers_[l];
      layer.selfNorm.apply(s.x.data(), rows, s.normed.data());
      layer.selfQueryKeyValue.apply(s.normed.data(), s.qkv.data(), rows);
      for (size_t b = 0; b < rows; ++b) {
        std::copy_n(s.qkv.data() + b * 3 * d + d, d, s.keyUpdates.data() + b * E + l * d);
        std::copy_n(s.qkv.data() + b * 3 * d + 2 * d, d, s.valueUpdates.data() + b * E + l * d);
      }
      selfAttention(s, rows, l);
      layer.selfOut.accumulate(s.attended.data(), s.x.data(), rows);

      layer.crossNorm.apply(s.x.data(), rows, s.normed.data());
      layer.crossQuery.apply(s.normed.data(), s.query.data(), rows);
      if (cross->halves.empty()) crossAttention(s, rows, cross->floats[l].data(), static_cast<int>(l));
      else crossAttention(s, rows, cross->halves[l].data(), static_cast<int>(l));
      layer.crossOut.accumulate(s.attended.data(), s.x.data(), rows);

      layer.mlpNorm.apply(s.x.data(), rows, s.normed.data());
      layer.fc1.apply(s.normed.data(), s.hidden.data(), rows);
      kernels::gelu(s.hidden.data(), rows * 4 * d);
      layer.fc2.accumulate(s.hidden.data(), s.x.data(), rows);
    }
    finalNorm_.apply(s.x.data(), rows, s.normed.data());
    writeOutputs(s, rows, outputs);
  }

  void checkTokenAndPosition(const MLFeatureProvider& inputs) const {
    const int token = firstInt(*inputs.featureValue(kInputIds));
    const int position = firstInt(*inputs.featureValue(kCacheLength));
    if (token < 0 || token >= vocabulary_)
      throw std::runtime_error("Input feature input_ids holds token " + std::to_string(token) + ", outside the " +
                               std::to_string(vocabulary_) + "-token vocabulary");
    if (position < 0 || position >= contextLength_ || position >= cacheLength_)
      throw std::runtime_error("Input feature cache_length holds position " + std::to_string(position) +
                               ", outside the decoder's " + std::to_string(std::min(contextLength_, cacheLength_)) +
                               " positions");
  }

  void readAlignmentHeads(const ModelSource& source, int layerCount) {
    const auto& hyper = source.description.hyperParameters;
    if (hyper.contains("alignment_heads")) {
      const auto& list = hyper["alignment_heads"];
      if (!list.is_array()) throw MLModelError(source.descriptionFile, "alignment_heads is not a list");
      for (const auto& pair : list) {
        bool valid = pair.is_array() && pair.size() == 2 && pair[0].is_number_integer() && pair[1].is_number_integer() &&
                     pair[0].get<int>() >= 0 && pair[0].get<int>() < layerCount && pair[1].get<int>() >= 0 &&
                     pair[1].get<int>() < heads_;
        if (!valid) throw MLModelError(source.descriptionFile, "alignment head " + pair.dump() + " is not a [layer, head] of the model");
        alignmentHeads_.emplace_back(pair[0].get<int>(), pair[1].get<int>());
      }
    }
    hasAlignmentOutput_ = source.description.outputDescriptionsByName.contains(kAlignment);
    if (!hasAlignmentOutput_) return;
    if (alignmentHeads_.empty())
      throw MLModelError(source.descriptionFile, "output alignment_heads_weights needs alignment_heads");
    requireOutput(source, kAlignment, {1, encoderPositions_}, Elements::anyFloat);
  }

  void loadWeights(const SafetensorsFile& weights, int layerCount) {
    const size_t d = static_cast<size_t>(width_);
    const bool eightBit = !exact_;
    const size_t vocabulary = static_cast<size_t>(vocabulary_);
    PreparedWeights prepared(weights, std::string("decoder-") + (eightBit ? "int8" : "stored") + "-" +
                                          precisionName(precision_));
    tokenTable_ =
        stackedLinear(weights, prepared, {{"model.decoder.embed_tokens", false}}, vocabulary, d, eightBit).weight;
    positionTable_ = weights.floats("model.decoder.embed_positions.weight", {contextLength_, width_});
    for (int l = 0; l < layerCount; ++l) {
      const std::string prefix = "model.decoder.layers." + std::to_string(l) + ".";
      const std::string self = prefix + "self_attn.", cross = prefix + "encoder_attn.";
      DecoderLayer layer;
      layer.selfNorm = loadLayerNorm(weights, prefix + "self_attn_layer_norm", d);
      layer.selfQueryKeyValue = stackedLinear(
          weights, prepared, {{self + "q_proj", true}, {self + "k_proj", false}, {self + "v_proj", true}}, d, d,
          eightBit);
      layer.selfOut = stackedLinear(weights, prepared, {{self + "out_proj", true}}, d, d, eightBit);
      layer.crossNorm = loadLayerNorm(weights, prefix + "encoder_attn_layer_norm", d);
      layer.crossQuery = stackedLinear(weights, prepared, {{cross + "q_proj", true}}, d, d, eightBit);
      layer.crossKeyValue = crossKeyValue(weights, prepared, cross);
      layer.crossOut = stackedLinear(weights, prepared, {{cross + "out_proj", true}}, d, d, eightBit);
      layer.mlpNorm = loadLayerNorm(weights, prefix + "final_layer_norm", d);
      layer.fc1 = stackedLinear(weights, prepared, {{prefix + "fc1", true}}, 4 * d, d, eightBit);
      layer.fc2 = stackedLinear(weights, prepared, {{prefix + "fc2", true}}, d, 4 * d, eightBit);
      layers_.push_back(std::move(layer));
    }
    finalNorm_ = loadLayerNorm(weights, "model.decoder.layer_norm", d);
    prepared.save();
    // The window's cross-attention projection, generated now rather than in the first step.
    if (!layers_.empty())
      layers_.front().crossKeyValue.prepare(static_cast<size_t>(encoderPositions_), kernels::Activation::none,
                                            kernels::Result::store);
  }

  // The cross-attention's key and value projections of one layer (prefix "…encoder_attn.") stacked into
  // one [2d, d] layer; keys have no bias.
  kernels::Linear crossKeyValue(const SafetensorsFile& weights, PreparedWeights& prepared,
                                const std::string& prefix) const {
    const size_t d = static_cast<size_t>(width_);
    auto stacked = [&] {
      auto keyValue = loadLinearFloats(weights, prefix + "k_proj", d, d, false).first;
      auto value = loadLinearFloats(weights, prefix + "v_proj", d, d, false).first;
      keyValue.insert(keyValue.end(), value.begin(), value.end());
      return keyValue;
    };
    std::vector<float> bias(d, 0.0f);
    auto valueBias = weights.floats(prefix + "v_proj.bias", {width_});
    bias.insert(bias.end(), valueBias.begin(), valueBias.end());
    return {prepareLinearWeights(prepared, prefix + "kv_proj.weight", 2 * d, d, precision_, stacked), std::move(bias),
            2 * d, d};
  }

  // Positions 0 … the last one the padding mask leaves open; every position when none is open.
  static size_t attendedWindow(const float* padding, size_t positions) {
    for (size_t p = positions; p-- > 0;)
      if (padding[p] > kMaskedOut) return p + 1;
    return positions;
  }

  // Channels [first, first + count) of layer l's cache as floats [count, positions], with the current
  // step's vector at the position the update mask marks.
  void gatherCache(const MLMultiArray& cache, const CacheRow& view, size_t l, size_t first, size_t count,
                   const float* current, float* out) const {
    const size_t d = static_cast<size_t>(width_), S = static_cast<size_t>(cacheLength_), positions = view.positions;
    const Float16* rows = cache.data<Float16>() + (l * d + first) * S;
    for (size_t i = 0; i < count; ++i) convertHalfToFloat(rows + i * S, out + i * positions, positions);
    for (size_t p = 0; p < positions; ++p)
      if (view.updateMask[p] != 0)
        for (size_t i = 0; i < count; ++i) out[i * positions + p] = current[first + i];
  }

  // attended = softmax(q kᵀ / √dh + padding) v per head of each sequence over its own cache, the
  // sequences' heads split over the team.
  void selfAttention(Scratch& s, size_t rows, size_t l) const {
    const size_t heads = static_cast<size_t>(heads_), headWidth = static_cast<size_t>(width_ / heads_);
    const size_t d = static_cast<size_t>(width_), S = static_cast<size_t>(cacheLength_);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    const size_t scoreStride = s.scores.size() / (s.rows * heads);
    ThreadTeam::shared().run(rows * heads, [&](size_t firstTask, size_t endTask) {
      for (size_t task = firstTask; task < endTask; ++task) {
        const size_t b = task / heads, h = task % heads, first = h * headWidth;
        const CacheRow& cache = s.caches[b];
        const size_t positions = cache.positions;
        const float* qkv = s.qkv.data() + b * 3 * d;
        float* keys = s.keys.data() + b * d * S + first * positions;
        float* values = s.values.data() + b * d * S + first * positions;
        gatherCache(*cache.keys, cache, l, first, headWidth, qkv + d, keys);
        gatherCache(*cache.values, cache, l, first, headWidth, qkv + 2 * d, values);
        std::span<float> scores(s.scores.data() + task * scoreStride, positions);
        const float* padding = s.padding.data() + b * S;
        kernels::weightedRowSum(keys, headWidth, positions, positions, qkv + first, scores.data());
        for (size_t p = 0; p < positions; ++p) scores[p] = scores[p] * scale + padding[p];
        ops::softmax(scores, scores);
        kernels::multiplyRows(values, headWidth, positions, positions, scores.data(), s.attended.data() + b * d + first);
      }
    });
  }

  // attended = softmax(q kᵀ / √dh) v per head over the encoder positions for each of `rows` sequences,
  // each head's keys and values read once for all of them, heads split over the team; the alignment
  // heads' weights are summed into each sequence's row of s.alignment. keysValues: float or Float16.
  template <typename T>
  void crossAttention(Scratch& s, size_t rows, const T* keysValues, int layer) const {
    const size_t heads = static_cast<size_t>(heads_), headWidth = static_cast<size_t>(width_ / heads_);
    const size_t W = static_cast<size_t>(encoderPositions_), d = static_cast<size_t>(width_);
    const size_t scoreStride = s.scores.size() / (s.rows * heads), rowStride = heads * scoreStride;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    ThreadTeam::shared().run(heads, [&](size_t firstHead, size_t endHead) {
      std::array<float*, kernels::kMaxVectors> scores;
      for (size_t h = firstHead; h < endHead; ++h) {
        const size_t first = h * headWidth;
        for (size_t b = 0; b < rows; ++b) scores[b] = s.scores.data() + b * rowStride + h * scoreStride;
        const T* keys = keysValues + 2 * h * W * headWidth;
        kernels::multiplyRows(keys, W, headWidth, headWidth, s.query.data() + first, rows, d, scores.data());
        for (size_t b = 0; b < rows; ++b) {
          std::span<float> row(scores[b], W);
          for (float& score : row) score *= scale;
          ops::softmax(row, row);
        }
        kernels::weightedRowSum(keys + W * headWidth, W, headWidth, headWidth, scores[0], rows, rowStride,
                                s.attended.data() + first, d);
      }
    });
    for (const auto& [headLayer, h] : alignmentHeads_)
      if (headLayer == layer)
        for (size_t b = 0; b < rows; ++b) {
          const float* weights = s.scores.data() + b * rowStride + static_cast<size_t>(h) * scoreStride;
          float* alignment = s.alignment.data() + b * W;
          for (size_t p = 0; p < W; ++p) alignment[p] += weights[p];
        }
  }

  void writeOutputs(Scratch& s, size_t rows, MLFeatureProvider* results) const {
    const size_t V = static_cast<size_t>(vocabulary_), E = s.keyUpdates.size() / s.rows;
    const size_t W = static_cast<size_t>(encoderPositions_);
    std::array<float*, kernels::kMaxVectors> logitTargets;
    for (size_t b = 0; b < rows; ++b) {
      auto& logits = reusableOutput(s.outputs[b].logits, kLogits);
      const bool direct = logits->dataType() == MLMultiArrayDataType::float32;
      logitTargets[b] = direct ? logits->data<float>() : s.logits.data() + b * V;
    }
    tokenTable_.multiply(s.normed.data(), rows, logitTargets.data(), false);
    const float mean = 1.0f / static_cast<float>(std::max<size_t>(alignmentHeads_.size(), 1));
    for (size_t b = 0; b < rows; ++b) {
      RowOutputs& kept = s.outputs[b];
      MLFeatureProvider& result = results[b];
      if (kept.logits->dataType() != MLMultiArrayDataType::float32) storeFloats(*kept.logits, logitTargets[b], V);
      result.set(kLogits, kept.logits);
      storeFloats(*reusableOutput(kept.keyUpdates, kKeyUpdates), s.keyUpdates.data() + b * E, E);
      storeFloats(*reusableOutput(kept.valueUpdates, kValueUpdates), s.valueUpdates.data() + b * E, E);
      result.set(kKeyUpdates, kept.keyUpdates);
      result.set(kValueUpdates, kept.valueUpdates);
      if (hasAlignmentOutput_) {
        float* alignment = s.alignment.data() + b * W;
        for (size_t p = 0; p < W; ++p) alignment[p] *= mean;
        storeFloats(*reusableOutput(kept.alignment, kAlignment), alignment, W);
        result.set(kAlignment, kept.alignment);
      }
    }
  }

  // The array `kept` from an earlier step when no one else holds it any more, else a new one for the named
  // output, now kept. The step overwrites every element.
  // ThreadSanitizer does not model the acquire fence (GCC says so: -Wtsan) and took every reuse for a
  // race with the last holder's reads, so its build makes a new array each step.
  std::shared_ptr<MLMultiArray>& reusableOutput(std::shared_ptr<MLMultiArray>& kept, const char* name) const {
#ifndef __SANITIZE_THREAD__
    if (kept && kept.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);  // the last holder's reads come before our writes
      return kept;
    }
#endif
    kept = makeOutput(name);
    return kept;
  }

  // The cross-attention projections of this encoder output, computed on first sight.
  std::shared_ptr<const CrossAttentionCache> crossAttentionFor(const MLMultiArray& encoderOutput) {
    {
      std::lock_guard lock(crossMutex_);
      for (auto entry = crossCaches_.begin(); entry != crossCaches_.end(); ++entry)
        if ((*entry)->identity == encoderOutput.dataPointer() && (*entry)->stamp == encoderOutput.contentsStamp()) {
          crossCaches_.splice(crossCaches_.begin(), crossCaches_, entry);  // most recently used first
          return crossCaches_.front();
        }
    }
    auto entry = project(encoderOutput);
    std::lock_guard lock(crossMutex_);
    crossCaches_.push_front(entry);
    while (crossCaches_.size() > peakSteps_.load() + 1) crossCaches_.pop_back();
    return entry;
  }

  // Every layer's cross-attention keys and values of the encoder output [1, d, 1, positions]: one product
  // over all positions a layer, on the calling thread's OpenMP team as the encoder's products run.
  std::shared_ptr<CrossAttentionCache> project(const MLMultiArray& encoderOutput) const {
    auto entry = std::make_shared<CrossAttentionCache>();
    entry->identity = encoderOutput.dataPointer();
    entry->stamp = encoderOutput.contentsStamp();
    const size_t d = static_cast<size_t>(width_), W = static_cast<size_t>(encoderPositions_);
    std::vector<float> converted, positionMajor(W * d), projected(W * 2 * d);
    kernels::transpose(floatsOf(encoderOutput, converted), d, W, positionMajor.data());
    for (const auto& layer : layers_) {
      layer.crossKeyValue.apply(positionMajor.data(), W, projected.data());
      if (exact_) headMajor(projected.data(), entry->floats.emplace_back(W * 2 * d).data());
      else headMajor(projected.data(), entry->halves.emplace_back(W * 2 * d).data());
    }
    return entry;
  }

  // Rows [positions, 2d] of keys then values, regrouped as each head's keys [positions, head width]
  // followed by its values, as floats or 16-bit floats (T).
  template <typename T>
  void headMajor(const float* projected, T* out) const {
    const size_t d = static_cast<size_t>(width_), W = static_cast<size_t>(encoderPositions_);
    const size_t headWidth = static_cast<size_t>(width_ / heads_);
    const auto blocks = static_cast<int64_t>(2 * heads_);
#pragma omp parallel for
    for (int64_t block = 0; block < blocks; ++block) {
      const size_t h = static_cast<size_t>(block) / 2, half = static_cast<size_t>(block) % 2;
      const float* column = projected + half * d + h * headWidth;
      T* target = out + static_cast<size_t>(block) * W * headWidth;
      for (size_t p = 0; p < W; ++p) {
        if constexpr (std::is_same_v<T, float>) std::copy_n(column + p * 2 * d, headWidth, target + p * headWidth);
        else convertFloatToHalf(column + p * 2 * d, target + p * headWidth, headWidth);
      }
    }
  }

  // Grows the buffers to `rows` sequences; a set that served a batch as large keeps its buffers.
  void reserveRows(Scratch& s, size_t rows) const {
    if (s.rows >= rows) return;
    const size_t d = static_cast<size_t>(width_), S = static_cast<size_t>(cacheLength_);
    const size_t W = static_cast<size_t>(encoderPositions_), E = layers_.size() * d;
    s.rows = rows;
    for (auto [buffer, size] : {std::pair{&s.x, d}, {&s.normed, d}, {&s.qkv, 3 * d}, {&s.attended, d}, {&s.hidden, 4 * d},
                                {&s.query, d}, {&s.keys, d * S}, {&s.values, d * S},
                                {&s.scores, static_cast<size_t>(heads_) * std::max(S, W)}, {&s.alignment, W},
                                {&s.logits, static_cast<size_t>(vocabulary_)}, {&s.padding, S}, {&s.keyUpdates, E},
                                {&s.valueUpdates, E}})
      buffer->resize(rows * size);
    s.caches.resize(rows);
    s.outputs.resize(rows);
  }

  int width_ = 0, heads_ = 0, vocabulary_ = 0, contextLength_ = 0, cacheLength_ = 0, encoderPositions_ = 0;
  Precision precision_ = Precision::float32;  // of the cross-attention projections
  bool exact_ = true;  // float32 cross-attention keys and values, the stored weights in the step's products
  std::vector<std::pair<int, int>> alignmentHeads_;
  bool hasAlignmentOutput_ = false;
  kernels::VectorWeights tokenTable_;  // [vocabulary, d]: the embedding and the vocabulary projection
  std::vector<float> positionTable_;
  std::vector<DecoderLayer> layers_;
  kernels::LayerNorm finalNorm_;

  std::mutex crossMutex_;
  std::list<std::shared_ptr<const CrossAttentionCache>> crossCaches_;  // most recently used first
  std::atomic<size_t> runningSteps_{0}, peakSteps_{1};
  ScratchPool<Scratch> scratchPool_;
};

}  // namespace

std::shared_ptr<MLModel> makeTextDecoderModel(const ModelSource& source) {
  return std::make_shared<TextDecoderModel>(source);
}

}  // namespace quorvane::runtime
