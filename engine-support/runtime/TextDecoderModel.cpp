// The text_decoder kind: one token of Whisper's decoder per prediction.
// The caller's 16-bit key/value cache holds earlier positions (channel l·d + i, position p); the current
// token's keys and values replace the position the update mask marks and are returned as the step's
// slices. Positions the padding mask rules out (−10000 or below) are skipped: their weight is e^−10000,
// exactly 0 in float arithmetic, so the result is the same as attending to every position.
//
// A step reads every weight once and is bound by that: the fast path's are 8-bit rows, the exact path's
// stay in the file's precision (16-bit floats for converted models). They come from the model's
// prepared weights (PreparedWeights), made on first load. Products and attention heads are split over
// ThreadTeam::shared().
//
// Scratch buffers: each concurrent caller leases one set from a small pool owned by the model. A set also
// keeps its last step's output arrays and refills them when the caller has let go of them, so steady
// decoding allocates nothing. Cross-attention keys and values of an encoder output are
// kept between steps, keyed by the array's address and contents stamp, so a buffer reused with new
// contents is projected afresh; the cache keeps one entry more than the most steps ever seen running at
// once, so concurrent transcriptions each keep their window's projections.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>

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

// Cross-attention keys and values of one encoder output: per layer [positions, 2d] (keys, then values),
// float32 on the exact path, 16-bit floats on the fast one (half the bytes each step reads).
struct CrossAttentionCache {
  const void* identity = nullptr;
  uint64_t stamp = 0;
  std::vector<std::vector<float>> floats;
  std::vector<std::vector<Float16>> halves;
};

struct Scratch {
  std::vector<float> x, normed, qkv, attended, hidden, query, keys, values, scores, alignment, logits, padding;
  std::vector<float> encoder, keyUpdates, valueUpdates;
  std::shared_ptr<MLMultiArray> logitsOut, keyUpdatesOut, valueUpdatesOut, alignmentOut;  // the last step's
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

// A step's view of the caller's key/value caches: positions 0 … positions − 1 are attended.
struct Cache {
  const MLMultiArray& keys;
  const MLMultiArray& values;
  const int32_t* updateMask;
  size_t positions;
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

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    const int token = firstInt(*inputs.featureValue(kInputIds));
    const int position = firstInt(*inputs.featureValue(kCacheLength));
    if (token < 0 || token >= vocabulary_)
      throw std::runtime_error("Input feature input_ids holds token " + std::to_string(token) + ", outside the " +
                               std::to_string(vocabulary_) + "-token vocabulary");
    if (position < 0 || position >= contextLength_ || position >= cacheLength_)
      throw std::runtime_error("Input feature cache_length holds position " + std::to_string(position) +
                               ", outside the decoder's " + std::to_string(std::min(contextLength_, cacheLength_)) +
                               " positions");
    const StepCounter counter(runningSteps_, peakSteps_);
    auto lease = scratchPool_.lease([this] { return makeScratch(); });
    Scratch& s = *lease;
    auto cross = crossAttentionFor(*inputs.featureValue(kEncoderOutput), s);

    const size_t d = static_cast<size_t>(width_);
    tokenTable_.row(static_cast<size_t>(token), s.x.data());
    for (size_t i = 0; i < d; ++i) s.x[i] += positionTable_[static_cast<size_t>(position) * d + i];
    convertHalfToFloat(inputs.featureValue(kPaddingMask)->data<Float16>(), s.padding.data(), s.padding.size());
    const size_t attendedPositions = attendedWindow(s.padding);
    std::ranges::fill(s.alignment, 0.0f);

    const Cache cache{*inputs.featureValue(kKeyCache), *inputs.featureValue(kValueCache),
                      inputs.featureValue(kUpdateMask)->data<int32_t>(), attendedPositions};
    for (size_t l = 0; l < layers_.size(); ++l) {
      const DecoderLayer& layer = layers_[l];
      layer.selfNorm.apply(s.x.data(), 1, s.normed.data());
      layer.selfQueryKeyValue.apply(s.normed.data(), s.qkv.data());
      std::copy_n(s.qkv.data() + d, d, s.keyUpdates.data() + l * d);
      std::copy_n(s.qkv.data() + 2 * d, d, s.valueUpdates.data() + l * d);
      selfAttention(s, cache, l);
      layer.selfOut.accumulate(s.attended.data(), s.x.data());

      layer.crossNorm.apply(s.x.data(), 1, s.normed.data());
      layer.crossQuery.apply(s.normed.data(), s.query.data());
      if (cross->halves.empty()) crossAttention(s, cross->floats[l].data(), static_cast<int>(l));
      else crossAttention(s, cross->halves[l].data(), static_cast<int>(l));
      layer.crossOut.accumulate(s.attended.data(), s.x.data());

      layer.mlpNorm.apply(s.x.data(), 1, s.normed.data());
      layer.fc1.apply(s.normed.data(), s.hidden.data());
      kernels::gelu(s.hidden.data(), s.hidden.size());
      layer.fc2.accumulate(s.hidden.data(), s.x.data());
    }
    finalNorm_.apply(s.x.data(), 1, s.normed.data());
    return outputs(s);
  }

 private:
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
  size_t attendedWindow(const std::vector<float>& padding) const {
    for (size_t p = padding.size(); p-- > 0;)
      if (padding[p] > kMaskedOut) return p + 1;
    return padding.size();
  }

  // Channels [first, first + count) of layer l's cache as floats [count, positions], with the current
  // step's vector at the position the update mask marks.
  void gatherCache(const MLMultiArray& cache, const Cache& view, size_t l, size_t first, size_t count,
                   const float* current, float* out) const {
    const size_t d = static_cast<size_t>(width_), S = static_cast<size_t>(cacheLength_), positions = view.positions;
    const Float16* rows = cache.data<Float16>() + (l * d + first) * S;
    for (size_t i = 0; i < count; ++i) convertHalfToFloat(rows + i * S, out + i * positions, positions);
    for (size_t p = 0; p < positions; ++p)
      if (view.updateMask[p] != 0)
        for (size_t i = 0; i < count; ++i) out[i * positions + p] = current[first + i];
  }

  // attended = softmax(q kᵀ / √dh + padding) v per head over the cache, heads split over the team.
  void selfAttention(Scratch& s, const Cache& cache, size_t l) const {
    const size_t headWidth = static_cast<size_t>(width_ / heads_), positions = cache.positions, d = static_cast<size_t>(width_);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    const size_t scoreStride = s.scores.size() / static_cast<size_t>(heads_);
    ThreadTeam::shared().run(static_cast<size_t>(heads_), [&](size_t firstHead, size_t endHead) {
      for (size_t h = firstHead; h < endHead; ++h) {
        const size_t first = h * headWidth;
        float* keys = s.keys.data() + first * positions;
        float* values = s.values.data() + first * positions;
        gatherCache(cache.keys, cache, l, first, headWidth, s.qkv.data() + d, keys);
        gatherCache(cache.values, cache, l, first, headWidth, s.qkv.data() + 2 * d, values);
        std::span<float> scores(s.scores.data() + h * scoreStride, positions);
        kernels::weightedRowSum(keys, headWidth, positions, positions, s.qkv.data() + first, scores.data());
        for (size_t p = 0; p < positions; ++p) scores[p] = scores[p] * scale + s.padding[p];
        ops::softmax(scores, scores);
        kernels::multiplyRows(values, headWidth, positions, positions, scores.data(), s.attended.data() + first);
      }
    });
  }

  // attended = softmax(q kᵀ / √dh) v per head over the encoder positions, heads split over the team;
  // the alignment heads' weights are summed into s.alignment. keysValues: float or Float16.
  template <typename T>
  void crossAttention(Scratch& s, const T* keysValues, int layer) const {
    const size_t headWidth = static_cast<size_t>(width_ / heads_), W = static_cast<size_t>(encoderPositions_);
    const size_t d = static_cast<size_t>(width_), scoreStride = s.scores.size() / static_cast<size_t>(heads_);
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    ThreadTeam::shared().run(static_cast<size_t>(heads_), [&](size_t firstHead, size_t endHead) {
      for (size_t h = firstHead; h < endHead; ++h) {
        const size_t first = h * headWidth;
        std::span<float> scores(s.scores.data() + h * scoreStride, W);
        kernels::multiplyRows(keysValues + first, W, headWidth, 2 * d, s.query.data() + first, scores.data());
        for (float& score : scores) score *= scale;
        ops::softmax(scores, scores);
        kernels::weightedRowSum(keysValues + d + first, W, headWidth, 2 * d, scores.data(),
                                s.attended.data() + first);
      }
    });
    for (const auto& [headLayer, h] : alignmentHeads_)
      if (headLayer == layer)
        for (size_t p = 0; p < W; ++p) s.alignment[p] += s.scores[static_cast<size_t>(h) * scoreStride + p];
  }

  MLFeatureProvider outputs(Scratch& s) const {
    MLFeatureProvider result;
    auto logits = reusableOutput(s.logitsOut, kLogits);
    const bool direct = logits->dataType() == MLMultiArrayDataType::float32;
    float* target = direct ? logits->data<float>() : s.logits.data();
    tokenTable_.multiply(s.normed.data(), target);
    if (!direct) storeFloats(*logits, target, s.logits.size());
    result.set(kLogits, std::move(logits));
    auto keyUpdates = reusableOutput(s.keyUpdatesOut, kKeyUpdates);
    auto valueUpdates = reusableOutput(s.valueUpdatesOut, kValueUpdates);
    storeFloats(*keyUpdates, s.keyUpdates.data(), s.keyUpdates.size());
    storeFloats(*valueUpdates, s.valueUpdates.data(), s.valueUpdates.size());
    result.set(kKeyUpdates, std::move(keyUpdates));
    result.set(kValueUpdates, std::move(valueUpdates));
    if (hasAlignmentOutput_) {
      const float mean = 1.0f / static_cast<float>(alignmentHeads_.size());
      for (float& weight : s.alignment) weight *= mean;
      auto alignment = reusableOutput(s.alignmentOut, kAlignment);
      storeFloats(*alignment, s.alignment.data(), s.alignment.size());
      result.set(kAlignment, std::move(alignment));
    }
    return result;
  }

  // The array `kept` from an earlier step when no one else holds it any more, else a new one for the named
  // output. The step overwrites every element.
  std::shared_ptr<MLMultiArray> reusableOutput(std::shared_ptr<MLMultiArray>& kept, const char* name) const {
    if (kept && kept.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);  // the last holder's reads come before our writes
      return kept;
    }
    kept = makeOutput(name);
    return kept;
  }

  // The cross-attention projections of this encoder output, computed on first sight.
  std::shared_ptr<const CrossAttentionCache> crossAttentionFor(const MLMultiArray& encoderOutput, Scratch& s) {
    {
      std::lock_guard lock(crossMutex_);
      for (auto entry = crossCaches_.begin(); entry != crossCaches_.end(); ++entry)
        if ((*entry)->identity == encoderOutput.dataPointer() && (*entry)->stamp == encoderOutput.contentsStamp()) {
          crossCaches_.splice(crossCaches_.begin(), crossCaches_, entry);  // most recently used first
          return crossCaches_.front();
        }
    }
    auto entry = std::make_shared<CrossAttentionCache>();
    entry->identity = encoderOutput.dataPointer();
    entry->stamp = encoderOutput.contentsStamp();
    const size_t d = static_cast<size_t>(width_), W = static_cast<size_t>(encoderPositions_);
    const float* channelMajor = floatsOf(encoderOutput, s.encoder);
    std::vector<float> positionMajor(W * d);
    for (size_t i = 0; i < d; ++i)
      for (size_t p = 0; p < W; ++p) positionMajor[p * d + i] = channelMajor[i * W + p];
    std::vector<float> projected(W * 2 * d);
    for (const auto& layer : layers_) {
      layer.crossKeyValue.apply(positionMajor.data(), W, projected.data());
      if (exact_) {
        entry->floats.push_back(projected);
      } else {
        entry->halves.emplace_back(projected.size());
        convertFloatToHalf(projected.data(), entry->halves.back().data(), projected.size());
      }
    }
    std::lock_guard lock(crossMutex_);
    crossCaches_.push_front(entry);
    while (crossCaches_.size() > peakSteps_.load() + 1) crossCaches_.pop_back();
    return entry;
  }

  std::unique_ptr<Scratch> makeScratch() const {
    const size_t d = static_cast<size_t>(width_), S = static_cast<size_t>(cacheLength_);
    const size_t W = static_cast<size_t>(encoderPositions_), E = layers_.size() * d;
    auto scratch = std::make_unique<Scratch>();
    scratch->x.resize(d);
    scratch->normed.resize(d);
    scratch->qkv.resize(3 * d);
    scratch->attended.resize(d);
    scratch->hidden.resize(4 * d);
    scratch->query.resize(d);
    scratch->keys.resize(d * S);
    scratch->values.resize(d * S);
    scratch->scores.resize(static_cast<size_t>(heads_) * std::max(S, W));
    scratch->alignment.resize(W);
    scratch->logits.resize(static_cast<size_t>(vocabulary_));
    scratch->padding.resize(S);
    scratch->keyUpdates.resize(E);
    scratch->valueUpdates.resize(E);
    return scratch;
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
