// The audio_encoder kind: Whisper's encoder over one log-mel window.
// Two convolutions (each one matrix product over overlapping row windows, GELU fused), learned position
// table, pre-norm blocks of self-attention and MLP, final LayerNorm. Activations are row-major [position,
// channel] so every product is one MatrixProduct; the output is transposed to [1, d, 1, positions] at the
// end. The products compute in the precision the compute units choose; on the fast path the layers'
// linear products may be 8-bit (ModelSource::layerPrecision), the convolutions and attention stay bfloat16.
// The converted matrices come from the model's prepared weights (PreparedWeights), made on first load.
// Scratch buffers come from a pool owned by the model, one set per concurrent prediction.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <mutex>

#include <omp.h>

#include "engine-support/kernels/ScratchPool.h"
#include "engine-support/runtime/ModelKinds.h"
#include "engine-support/runtime/TransformerBlocks.h"
#include "engine-support/runtime/WeightPreparation.h"

namespace quorvane::runtime {
namespace {

constexpr size_t kKernel = 3;
const char* const kFeatures = "melspectrogram_features";
const char* const kEmbeds = "encoder_output_embeds";

// Query rows per attention task. Each product repacks all of a head's keys or values for its kernel, so
// larger blocks repack less often; 256 measured fastest on tiny, base and small (64 to 512 tried).
constexpr size_t kQueryBlock = 256;

struct EncoderLayer {
  AttentionWeights attention;
  MlpWeights mlp;
};

// melRows: [2T + 2, n_mels] and convolved: [2T + 1, d], each with a leading zero row for the padding.
// qkvHeads / qkvHalves: qkv head by head, [3 · heads, T, dh]. scores and probabilities: one
// [kQueryBlock, T] block per thread of the team, blockOutputs one [kQueryBlock, dh].
struct EncoderScratch {
  std::vector<float> converted, melRows, convolved, x, normed, qkv, attended, scores, hidden, channelMajor;
  std::vector<float> qkvHeads, blockOutputs;                // qkvHeads: the exact path's
  std::vector<kernels::BFloat16> qkvHalves, probabilities;  // the fast path's
};

class AudioEncoderModel final : public RuntimeModel {
 public:
  explicit AudioEncoderModel(const ModelSource& source) : RuntimeModel(source) {
    nMels_ = source.hyperParameter("n_mels");
    positions_ = source.hyperParameter("n_audio_ctx");
    width_ = source.hyperParameter("n_audio_state");
    heads_ = source.headCount("n_audio_head", "n_audio_state");
    requireInput(source, kFeatures, {1, nMels_, 1, 2 * positions_}, Elements::anyFloat);
    requireOutput(source, kEmbeds, {1, width_, 1, positions_}, Elements::anyFloat);

    const auto& weights = *source.weights;
    const size_t d = static_cast<size_t>(width_);
    const Precision precision = precision_ = source.productPrecision();
    const Precision layerPrecision = source.layerPrecision();
    PreparedWeights prepared(weights,
                             std::string("encoder-") + precisionName(precision) + "-" + precisionName(layerPrecision));
    conv1_ = convolution(weights, prepared, "model.encoder.conv1", nMels_, precision);
    conv2_ = convolution(weights, prepared, "model.encoder.conv2", width_, precision);
    positionTable_ = weights.floats("model.encoder.embed_positions.weight", {positions_, width_});
    const int layers = source.hyperParameter("n_audio_layer");
    for (int l = 0; l < layers; ++l) {
      std::string prefix = "model.encoder.layers." + std::to_string(l) + ".";
      layers_.push_back({loadSelfAttention(weights, prepared, prefix, d, layerPrecision),
                         loadMlp(weights, prepared, prefix, d, layerPrecision)});
    }
    finalNorm_ = loadLayerNorm(weights, "model.encoder.layer_norm", d);
    prepared.save();
    prepareProducts();
    scratchPool_.lease([this] { return makeScratch(); });  // allocated and touched now, not in the first window
  }

  std::string arithmetic() const override {
    if (layers_.empty() || layers_.front().mlp.fc1.precision() != Precision::int8)
      return precision_ == Precision::bfloat16 ? "bfloat16 products" : "float32";
    return precision_ == Precision::bfloat16 ? "8-bit layers, bfloat16 convolutions and attention"
                                             : "8-bit layers, float32 convolutions and attention";
  }

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    auto lease = scratchPool_.lease([this] { return makeScratch(); });
    EncoderScratch& s = *lease;
    const size_t T = static_cast<size_t>(positions_), d = static_cast<size_t>(width_);

    stem(floatsOf(*inputs.featureValue(kFeatures), s.converted), s);
    float* x = s.x.data();
    for (const auto& layer : layers_) {
      layer.attention.norm.apply(x, T, s.normed.data());
      layer.attention.queryKeyValue.apply(s.normed.data(), T, s.qkv.data());
      attend(s);
      layer.attention.out.accumulate(s.attended.data(), T, x);
      applyMlp(layer.mlp, x, T, s.normed.data(), s.hidden.data());
    }
    finalNorm_.apply(x, T, s.normed.data());

    auto output = makeOutput(kEmbeds);  // [1, d, 1, T]
    const bool direct = output->dataType() == MLMultiArrayDataType::float32;
    float* channelMajor = direct ? output->data<float>() : s.channelMajor.data();
    kernels::transpose(s.normed.data(), T, d, channelMajor);
    if (!direct) storeFloats(*output, channelMajor, T * d);
    MLFeatureProvider outputs;
    outputs.set(kEmbeds, std::move(output));
    return outputs;
  }

 private:
  std::unique_ptr<EncoderScratch> makeScratch() const {
    const size_t T = static_cast<size_t>(positions_), d = static_cast<size_t>(width_);
    auto s = std::make_unique<EncoderScratch>();
    s->melRows.assign((2 * T + 2) * static_cast<size_t>(nMels_), 0.0f);
    s->convolved.assign((2 * T + 1) * d, 0.0f);
    for (auto* buffer : {&s->x, &s->normed, &s->attended}) buffer->resize(T * d);
    s->qkv.resize(T * 3 * d);
    s->hidden.resize(mlpHiddenRows(T) * 4 * d);
    if (precision_ == Precision::bfloat16) s->qkvHalves.resize(T * 3 * d);
    else s->qkvHeads.resize(T * 3 * d);
    s->channelMajor.resize(T * d);
    return s;
  }

  // Every product of a window, generated now so that the first window runs as fast as the rest. The
  // layers all have the same shapes.
  void prepareProducts() const {
    const size_t T = static_cast<size_t>(positions_);
    conv1_.prepare(2 * T, kernels::Activation::gelu, kernels::Result::store);
    conv2_.prepare(T, kernels::Activation::gelu, kernels::Result::store);
    if (layers_.empty()) return;
    const EncoderLayer& layer = layers_.front();
    layer.attention.queryKeyValue.prepare(T, kernels::Activation::none, kernels::Result::store);
    layer.attention.out.prepare(T, kernels::Activation::none, kernels::Result::accumulate);
    prepareMlp(layer.mlp, T);
    for (size_t rows : {std::min(kQueryBlock, T), T % kQueryBlock}) {
      if (rows == 0) continue;
      kernels::prepare(scoreProduct(rows));
      kernels::prepare(weightedValueProduct(rows));
    }
  }

  // A block of `rows` queries of one head against all keys, scaled by 1/√dh; and its probabilities times
  // the values. Operands head by head as attend lays them out.
  kernels::ProductShape scoreProduct(size_t rows) const {
    const size_t T = static_cast<size_t>(positions_), headWidth = static_cast<size_t>(width_ / heads_);
    return {.rows = rows, .inner = headWidth, .cols = T, .aStride = headWidth, .bStride = headWidth, .cStride = T,
            .bTransposed = true, .precision = precision_, .scale = 1.0f / std::sqrt(static_cast<float>(headWidth))};
  }
  kernels::ProductShape weightedValueProduct(size_t rows) const {
    const size_t T = static_cast<size_t>(positions_), headWidth = static_cast<size_t>(width_ / heads_);
    return {.rows = rows, .inner = T, .cols = headWidth, .aStride = T, .bStride = headWidth, .cStride = headWidth,
            .precision = precision_};
  }

  // A kernel-3 convolution as one linear layer over windows of three rows: its weight [d, 3 · channels]
  // holds tap k's weights for channel c at k · channels + c, from the stored [d, channels, 3].
  kernels::Linear convolution(const SafetensorsFile& weights, PreparedWeights& prepared, const std::string& prefix,
                              int channels, Precision precision) const {
    const size_t c = static_cast<size_t>(channels), d = static_cast<size_t>(width_);
    auto windowed = [&] {
      const auto stored = weights.floats(prefix + ".weight", {width_, channels, kKernel});
      std::vector<float> taps(d * kKernel * c);
      for (size_t o = 0; o < d; ++o)
        for (size_t k = 0; k < kKernel; ++k)
          for (size_t i = 0; i < c; ++i) taps[(o * kKernel + k) * c + i] = stored[(o * c + i) * kKernel + k];
      return taps;
    };
    return {prepareLinearWeights(prepared, prefix + ".windowed_weight", d, kKernel * c, precision, windowed),
            weights.floats(prefix + ".bias", {width_}), d, kKernel * c};
  }

  // conv1 (stride 1) + GELU, conv2 (stride 2) + GELU, plus positions: s.x [T, d] from mel [n_mels, 2T].
  // Padding rows stay zero, so output t of conv1 reads melRows t..t+2 and of conv2 convolved 2t..2t+2.
  void stem(const float* mel, EncoderScratch& s) const {
    const size_t frames = 2 * static_cast<size_t>(positions_), T = static_cast<size_t>(positions_);
    const size_t d = static_cast<size_t>(width_), mels = static_cast<size_t>(nMels_);
    for (size_t c = 0; c < mels; ++c)
      for (size_t t = 0; t < frames; ++t) s.melRows[(t + 1) * mels + c] = mel[c * frames + t];
    conv1_.apply(s.melRows.data(), frames, mels, s.convolved.data() + d, kernels::Activation::gelu);
    conv2_.apply(s.convolved.data(), T, 2 * d, s.x.data(), kernels::Activation::gelu);
    for (size_t i = 0; i < T * d; ++i) s.x[i] += positionTable_[i];
  }

  // attended = softmax(q kᵀ / √dh) v for every head, one block of query rows per task, the tasks shared
  // out over the OpenMP team. Queries, keys and values are first laid out head by head (dense [T, dh]
  // matrices, which the product kernels run fastest on); a task's scores (a few hundred kilobytes to
  // two megabytes) pass from one product to the other through the caches, the softmax runs between
  // them and 1/Σ is applied to the narrow result rows. On the fast path queries, keys, values and
  // probabilities are bfloat16.
  void attend(EncoderScratch& s) const {
    const size_t T = static_cast<size_t>(positions_), d = static_cast<size_t>(width_);
    const size_t headWidth = d / static_cast<size_t>(heads_);
    const size_t blocks = (T + kQueryBlock - 1) / kQueryBlock, tasks = static_cast<size_t>(heads_) * blocks;
    const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
    if (s.scores.size() < threads * kQueryBlock * T) s.scores.resize(threads * kQueryBlock * T);
    if (s.blockOutputs.size() < threads * kQueryBlock * headWidth) s.blockOutputs.resize(threads * kQueryBlock * headWidth);
    const bool half = precision_ == Precision::bfloat16;
    if (half && s.probabilities.size() < threads * kQueryBlock * T) s.probabilities.resize(threads * kQueryBlock * T);
    // Column block j of qkv ([T, dh] at column j · dh) becomes the dense matrix j: queries of each head,
    // then keys, then values.
#pragma omp parallel for
    for (size_t j = 0; j < 3 * static_cast<size_t>(heads_); ++j) {
      const float* columns = s.qkv.data() + j * headWidth;
      if (half) {
        kernels::convertToBFloat16(columns, T, headWidth, 3 * d, s.qkvHalves.data() + j * T * headWidth);
      } else {
        for (size_t t = 0; t < T; ++t) std::copy_n(columns + t * 3 * d, headWidth, s.qkvHeads.data() + (j * T + t) * headWidth);
      }
    }
    const void* heads = half ? static_cast<const void*>(s.qkvHalves.data()) : s.qkvHeads.data();
    std::mutex failureMutex;
    std::exception_ptr failure;  // exceptions must not leave the parallel region
#pragma omp parallel for schedule(dynamic)
    for (size_t task = 0; task < tasks; ++task) {
      try {
        attendBlock(task / blocks, task % blocks * kQueryBlock, heads, s, static_cast<size_t>(omp_get_thread_num()));
      } catch (...) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Rows [first, first + kQueryBlock) of head h from the head-major matrices, with the calling thread's
  // share of the scratch.
  void attendBlock(size_t h, size_t first, const void* heads, EncoderScratch& s, size_t thread) const {
    const size_t T = static_cast<size_t>(positions_), d = static_cast<size_t>(width_);
    const size_t headWidth = d / static_cast<size_t>(heads_), rows = std::min(kQueryBlock, T - first);
    const bool half = precision_ == Precision::bfloat16;
    const size_t elementBytes = half ? sizeof(kernels::BFloat16) : sizeof(float);
    auto matrix = [&](size_t part, size_t row) {  // part 0 queries, 1 keys, 2 values
      const size_t index = part * static_cast<size_t>(heads_) + h;
      return static_cast<const std::byte*>(heads) + ((index * T + row) * headWidth) * elementBytes;
    };
    float* scores = s.scores.data() + thread * kQueryBlock * T;
    kernels::multiply(scoreProduct(rows), matrix(0, first), matrix(1, 0), nullptr, scores);
    float inverseSums[kQueryBlock];
    const void* probabilities = scores;
    if (half) {
      kernels::BFloat16* rounded = s.probabilities.data() + thread * kQueryBlock * T;
      kernels::softmaxNumeratorsToBFloat16(scores, rows, T, rounded, inverseSums);
      probabilities = rounded;
    } else {
      kernels::softmaxNumeratorRows(scores, rows, T, inverseSums);
    }
    float* output = s.blockOutputs.data() + thread * kQueryBlock * headWidth;
    kernels::multiply(weightedValueProduct(rows), probabilities, matrix(2, 0), nullptr, output);
    float* attended = s.attended.data() + first * d + h * headWidth;
    for (size_t r = 0; r < rows; ++r)
      for (size_t i = 0; i < headWidth; ++i) attended[r * d + i] = output[r * headWidth + i] * inverseSums[r];
  }

  int nMels_ = 0, positions_ = 0, width_ = 0, heads_ = 0;
  Precision precision_ = Precision::float32;
  kernels::Linear conv1_, conv2_;
  std::vector<float> positionTable_;
  std::vector<EncoderLayer> layers_;
  kernels::LayerNorm finalNorm_;
  ScratchPool<EncoderScratch> scratchPool_;
};

}  // namespace

std::shared_ptr<MLModel> makeAudioEncoderModel(const ModelSource& source) {
  return std::make_shared<AudioEncoderModel>(source);
}

}  // namespace quorvane::runtime
