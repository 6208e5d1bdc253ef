// The audio_encoder kind: Whisper's encoder over one log-mel window.
// Two convolutions (each one matrix product over overlapping row windows, GELU fused), learned position
// table, pre-norm blocks of self-attention and MLP, final LayerNorm. Activations are row-major [position,
// channel] so every product is one MatrixProduct; the output is transposed to [1, d, 1, positions] at the
// end. The products compute in the precision the compute units choose.
// Scratch buffers come from a pool owned by the model, one set per concurrent prediction.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine-support/kernels/ScratchPool.h"
#include "engine-support/kernels/TensorOps.h"
#include "engine-support/kernels/ThreadTeam.h"
#include "engine-support/runtime/ModelKinds.h"
#include "engine-support/runtime/TransformerBlocks.h"

namespace quorvane::runtime {
namespace {

constexpr size_t kKernel = 3;
const char* const kFeatures = "melspectrogram_features";
const char* const kEmbeds = "encoder_output_embeds";

constexpr size_t kQueryBlock = 128;  // query rows per attention block: its scores stay in cache

struct EncoderLayer {
  AttentionWeights attention;
  MlpWeights mlp;
};

// melRows: [2T + 2, n_mels] and convolved: [2T + 1, d], each with a leading zero row for the padding.
struct EncoderScratch {
  std::vector<float> converted, melRows, convolved, x, normed, qkv, attended, scores, hidden, channelMajor;
  float inverseSums[kQueryBlock];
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
    const Precision precision = source.productPrecision();
    conv1_ = convolution(weights, "model.encoder.conv1", nMels_, precision);
    conv2_ = convolution(weights, "model.encoder.conv2", width_, precision);
    positionTable_ = weights.floats("model.encoder.embed_positions.weight", {positions_, width_});
    const int layers = source.hyperParameter("n_audio_layer");
    for (int l = 0; l < layers; ++l) {
      std::string prefix = "model.encoder.layers." + std::to_string(l) + ".";
      layers_.push_back({loadSelfAttention(weights, prefix, d, precision), loadMlp(weights, prefix, d, precision)});
    }
    finalNorm_ = loadLayerNorm(weights, "model.encoder.layer_norm", d);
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
      for (int h = 0; h < heads_; ++h) attendHead(h, s);
      layer.attention.out.accumulate(s.attended.data(), T, x);
      applyMlp(layer.mlp, x, T, s.normed.data(), s.hidden.data());
    }
    finalNorm_.apply(x, T, s.normed.data());

    auto output = makeOutput(kEmbeds);  // [1, d, 1, T]
    const bool direct = output->dataType() == MLMultiArrayDataType::float32;
    float* channelMajor = direct ? output->data<float>() : s.channelMajor.data();
    for (size_t t = 0; t < T; ++t)
      for (size_t i = 0; i < d; ++i) channelMajor[i * T + t] = s.normed[t * d + i];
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
    s->scores.resize(kQueryBlock * T);
    s->channelMajor.resize(T * d);
    return s;
  }

  // A kernel-3 convolution as one linear layer over windows of three rows: its weight [d, 3 · channels]
  // holds tap k's weights for channel c at k · channels + c, from the stored [d, channels, 3].
  kernels::Linear convolution(const SafetensorsFile& weights, const std::string& prefix, int channels,
                              Precision precision) const {
    const size_t c = static_cast<size_t>(channels), d = static_cast<size_t>(width_);
    const auto stored = weights.floats(prefix + ".weight", {width_, channels, kKernel});
    std::vector<float> windowed(d * kKernel * c);
    for (size_t o = 0; o < d; ++o)
      for (size_t k = 0; k < kKernel; ++k)
        for (size_t i = 0; i < c; ++i) windowed[(o * kKernel + k) * c + i] = stored[(o * c + i) * kKernel + k];
    return {std::move(windowed), weights.floats(prefix + ".bias", {width_}), d, kKernel * c, precision};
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

  // Head h of attended = softmax(q kᵀ / √dh) v, a block of query rows at a time so that a block's
  // scores stay in cache between the two products; 1/Σ is applied to the narrow result rows.
  void attendHead(int h, EncoderScratch& s) const {
    const int T = positions_, d = width_, headWidth = width_ / heads_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    const float* keys = s.qkv.data() + d + h * headWidth;
    const float* values = s.qkv.data() + 2 * d + h * headWidth;
    for (int first = 0; first < T; first += static_cast<int>(kQueryBlock)) {
      const int rows = std::min(static_cast<int>(kQueryBlock), T - first);
      const float* queries = s.qkv.data() + static_cast<size_t>(first) * 3 * d + h * headWidth;
      float* attended = s.attended.data() + static_cast<size_t>(first) * d + h * headWidth;
      kernels::multiply({.rows = size_t(rows), .inner = size_t(headWidth), .cols = size_t(T), .aStride = 3 * size_t(d),
                         .bStride = 3 * size_t(d), .cStride = size_t(T), .bTransposed = true, .scale = scale},
                        queries, keys, nullptr, s.scores.data());
      ThreadTeam::shared().run(static_cast<size_t>(rows), [&](size_t firstRow, size_t endRow) {
        for (size_t r = firstRow; r < endRow; ++r)
          s.inverseSums[r] = 1.0f / ops::softmaxNumerators({s.scores.data() + r * T, size_t(T)});
      }, ThreadTeam::Then::sleep);
      kernels::multiply({.rows = size_t(rows), .inner = size_t(T), .cols = size_t(headWidth), .aStride = size_t(T),
                         .bStride = 3 * size_t(d), .cStride = size_t(d)},
                        s.scores.data(), values, nullptr, attended);
      for (int r = 0; r < rows; ++r)
        for (int i = 0; i < headWidth; ++i) attended[static_cast<size_t>(r) * d + i] *= s.inverseSums[r];
    }
  }

  int nMels_ = 0, positions_ = 0, width_ = 0, heads_ = 0;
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
