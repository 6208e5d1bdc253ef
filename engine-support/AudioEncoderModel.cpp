// The audio_encoder kind: Whisper's encoder over one log-mel window.
// Two convolutions (as matrix products over unfolded inputs), GELU, learned position table, pre-norm
// blocks of self-attention and MLP, final LayerNorm. Activations are row-major [position, channel] so
// every product is one sgemm; the output is transposed to [1, d, 1, positions] at the end. Buffers are
// allocated per prediction (one per 30 s window), so concurrent predictions share nothing mutable.
#include <cblas.h>

#include <cmath>

#include "engine-support/ModelKinds.h"
#include "engine-support/TensorOps.h"
#include "engine-support/TransformerBlocks.h"

namespace quorvane::runtime {
namespace {

constexpr int kKernel = 3;
const char* const kFeatures = "melspectrogram_features";
const char* const kEmbeds = "encoder_output_embeds";

// One pre-norm block. The attention half carries its own norm, a single projection that yields
// queries, keys and values side by side, and the output projection.
struct EncoderLayer {
  AttentionWeights attention;
  MlpWeights mlp;
};

class AudioEncoderModel final : public RuntimeModel {
 public:
  explicit AudioEncoderModel(const ModelSource& source) : RuntimeModel(source) {
    nMels_ = source.hyperParameter("n_mels");
    positions_ = source.hyperParameter("n_audio_ctx");
    width_ = source.hyperParameter("n_audio_state");
    heads_ = source.headCount("n_audio_head", "n_audio_state");
    // The mel input has two frames for each output position because the second convolution halves
    // the time axis: 1500 positions need 3000 frames.
    source.requireInput(kFeatures, {1, nMels_, 1, 2 * positions_});
    source.requireOutput(kEmbeds, {1, width_, 1, positions_});

    const auto& weights = *source.weights;
    const size_t d = static_cast<size_t>(width_);
    conv1_ = convolution(weights, "model.encoder.conv1", nMels_);
    conv2_ = convolution(weights, "model.encoder.conv2", width_);
    // Laid out [position, channel] like the activations, so stem() can add it element by element.
    positionTable_ = weights.floats("model.encoder.embed_positions.weight", {positions_, width_});
    const int layers = source.hyperParameter("n_audio_layer");
    for (int l = 0; l < layers; ++l) {
      std::string prefix = "model.encoder.layers." + std::to_string(l) + ".";
      layers_.push_back({loadSelfAttention(weights, prefix, d), loadMlp(weights, prefix, d)});
    }
    finalNorm_ = loadLayerNorm(weights, "model.encoder.layer_norm", d);
  }

 protected:
  MLFeatureProvider predict(const MLFeatureProvider& inputs) override {
    std::vector<float> converted;
    const float* mel = floatsOf(*inputs.featureValue(kFeatures), converted);
    const size_t T = static_cast<size_t>(positions_), d = static_cast<size_t>(width_);

    std::vector<float> x = stem(mel);
    // Working space shared by all layers in turn. A qkv row holds three vectors of width d, and
    // scores holds one head's T × T matrix, which at 1500 positions is 2.25 million floats or 9
    // MB.
    std::vector<float> normed(T * d), qkv(T * 3 * d), attended(T * d), scores(T * T), hidden(T * 4 * d);
    for (const auto& layer : layers_) {
      layer.attention.norm.apply(x.data(), T, normed.data());
      layer.attention.queryKeyValue.apply(normed.data(), T, qkv.data());
      selfAttention(qkv.data(), scores.data(), attended.data());
      // accumulate adds to x instead of overwriting it, which makes the residual connection. That
      // is why the normalised copy goes to a separate buffer and x stays intact until here.
      layer.attention.out.accumulate(attended.data(), T, x.data());
      // Attention has finished with normed by now, so the MLP can take it over as working space.
      applyMlp(layer.mlp, x.data(), T, normed.data(), hidden.data());
    }
    finalNorm_.apply(x.data(), T, normed.data());

    std::vector<float> channelMajor(T * d);  // [1, d, 1, T]
    // Moves element t * d + i to i * T + t. With T = 3 and d = 2, channel 1 of position 1 goes
    // from index 3 to index 4.
    for (size_t t = 0; t < T; ++t)
      for (size_t i = 0; i < d; ++i) channelMajor[i * T + t] = normed[t * d + i];
    auto output = makeOutput(kEmbeds);
    storeFloats(*output, channelMajor.data(), channelMajor.size());
    MLFeatureProvider outputs;
    outputs.set(kEmbeds, std::move(output));
    return outputs;
  }

 private:
  // A kernel-3 convolution as a linear layer over unfolded input: weight [d, channels × 3].
  kernels::Linear convolution(const SafetensorsFile& weights, const std::string& prefix, int channels) const {
    // Flattened, each weight row runs over the channels with the three kernel taps adjacent.
    // Unfolded inputs must therefore put channel c, tap k at c * kKernel + k, as stem() does in
    // both of its loops.
    kernels::Linear layer;
    layer.out = static_cast<size_t>(width_);
    layer.in = static_cast<size_t>(channels) * kKernel;
    layer.weight = weights.floats(prefix + ".weight", {width_, channels, kKernel});
    layer.bias = weights.floats(prefix + ".bias", {width_});
    return layer;
  }

  // conv1 (stride 1) + GELU, conv2 (stride 2) + GELU, plus positions: [T, d] from mel [n_mels, 2T].
  std::vector<float> stem(const float* mel) const {
    const size_t frames = 2 * static_cast<size_t>(positions_), T = static_cast<size_t>(positions_);
    const size_t d = static_cast<size_t>(width_), mels = static_cast<size_t>(nMels_);
    std::vector<float> unfolded(frames * mels * kKernel);
    for (size_t t = 0; t < frames; ++t)
      for (size_t c = 0; c < mels; ++c)
        for (size_t k = 0; k < kKernel; ++k) {
          // Frame t sees frames t-1, t and t+1. The index is signed because t = 0, k = 0 gives -1,
          // which counts as a zero sample, as does the frame past the end.
          const ptrdiff_t source = static_cast<ptrdiff_t>(t + k) - 1;
          unfolded[(t * mels + c) * kKernel + k] =
              source < 0 || source >= static_cast<ptrdiff_t>(frames) ? 0.0f : mel[c * frames + static_cast<size_t>(source)];
        }
    std::vector<float> first(frames * d);
    conv1_.apply(unfolded.data(), frames, first.data());
    kernels::gelu(first.data(), first.size());

    // The zero fill is the padding: the loop below skips taps that fall outside the input and
    // leaves their zeros in place.
    unfolded.assign(T * d * kKernel, 0.0f);
    for (size_t t = 0; t < T; ++t)
      for (size_t k = 0; k < kKernel; ++k) {
        // Stride 2 centres position t on frame 2t: position 0 reads frames -1, 0, 1 and position 1
        // reads 1, 2, 3. The last position ends exactly on the final frame, so only the first one
        // touches the padding.
        const ptrdiff_t source = static_cast<ptrdiff_t>(2 * t + k) - 1;
        if (source < 0 || source >= static_cast<ptrdiff_t>(frames)) continue;
        const float* row = first.data() + static_cast<size_t>(source) * d;
        // The first convolution's output is already [frame, channel], unlike the mel input, so a
        // whole source row is scattered to every third slot from k on.
        float* target = unfolded.data() + t * d * kKernel + k;
        for (size_t c = 0; c < d; ++c) target[c * kKernel] = row[c];
      }
    std::vector<float> x(T * d);
    conv2_.apply(unfolded.data(), T, x.data());
    kernels::gelu(x.data(), x.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] += positionTable_[i];
    return x;
  }

  // attended[t, head] = softmax(q kᵀ / √dh) v, one head at a time through one shared score matrix.
  void selfAttention(const float* qkv, float* scores, float* attended) const {
    // The division must come out even: the heads' slices cover all columns of attended only if
    // heads_ divides width_.
    const int T = positions_, d = width_, headWidth = width_ / heads_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headWidth));
    for (int h = 0; h < heads_; ++h) {
      // Each qkv row is d queries, d keys, then d values, and a head owns the same slice of each.
      // With d = 8 and two heads, head 1 starts at 4, 12 and 20. Passing 3 * d as the row step
      // lets BLAS read these slices in place, without copying.
      const float* queries = qkv + h * headWidth;
      const float* keys = qkv + d + h * headWidth;
      const float* values = qkv + 2 * d + h * headWidth;
      // The 0 factor on the target discards the previous head's scores, so one matrix can serve
      // all heads. The 1/√dh scaling is folded into the product.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, T, headWidth, scale, queries, 3 * d, keys, 3 * d, 0.0f,
                  scores, T);
#pragma omp parallel for schedule(static)
      // Each row is normalised in place and independently of the others, so the rows can be split
      // among threads.
      for (int row = 0; row < T; ++row) {
        std::span<float> scoreRow(scores + static_cast<size_t>(row) * T, static_cast<size_t>(T));
        ops::softmax(scoreRow, scoreRow);
      }
      // Writes only this head's columns: the row step of d leaves the other heads' results beside
      // them untouched.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, T, headWidth, T, 1.0f, scores, T, values, 3 * d, 0.0f,
                  attended + h * headWidth, d);
    }
  }

  int nMels_ = 0, positions_ = 0, width_ = 0, heads_ = 0;
  kernels::Linear conv1_, conv2_;
  std::vector<float> positionTable_;
  std::vector<EncoderLayer> layers_;
  kernels::LayerNorm finalNorm_;
};

}  // namespace

std::shared_ptr<MLModel> makeAudioEncoderModel(const ModelSource& source) {
  return std::make_shared<AudioEncoderModel>(source);
}

}  // namespace quorvane::runtime
