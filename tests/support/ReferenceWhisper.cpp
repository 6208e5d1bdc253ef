/*
 * Computes the encoder and a single decoder step with scalar loops over tensors looked up by name.
 * Both entry points share the helpers: each block normalizes its input, transforms it and adds the
 * result back to the row. Work is done on rows, one vector per position, while spectrogram, caches
 * and encoder output are flat and channel-major, so the entry points transpose at their edges. The
 * caches passed in are only read; the new slices come back in the step.
 */
#include "support/ReferenceWhisper.h"

#include <algorithm>
#include <cmath>

namespace testmodels {
namespace {

using Matrix = std::vector<std::vector<double>>;  // rows of vectors

// The reference points into the tensor list, so it holds only while that list is left unchanged.
const std::vector<float>& w(std::vector<Tensor>& weights, const std::string& name) { return find(weights, name).values; }

std::vector<double> linear(std::vector<Tensor>& weights, const std::string& prefix, const std::vector<double>& x, bool bias) {
  const auto& weight = w(weights, prefix + ".weight");
  // The output width follows from the weight's size: 1024 values with an input of 16 give 64
  // outputs. Weights are stored one output row after another, and x must not be empty.
  const size_t in = x.size(), out = weight.size() / in;
  std::vector<double> y(out, 0.0);
  for (size_t o = 0; o < out; ++o) {
    y[o] = bias ? w(weights, prefix + ".bias")[o] : 0.0;
    for (size_t i = 0; i < in; ++i) y[o] += weight[o * in + i] * x[i];
  }
  return y;
}

// Uses the population variance, dividing by n. The 1e-5 under the root keeps a constant vector
// from dividing by zero; such a vector comes out as just the bias.
std::vector<double> layerNorm(std::vector<Tensor>& weights, const std::string& prefix, const std::vector<double>& x) {
  double mean = 0, variance = 0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) variance += (v - mean) * (v - mean);
  variance /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    y[i] = (x[i] - mean) / std::sqrt(variance + 1e-5) * w(weights, prefix + ".weight")[i] + w(weights, prefix + ".bias")[i];
  return y;
}

// The exact form with erf, not the tanh approximation; gelu(1) is about 0.8413.
double gelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

// softmax over positions of q·k / √dh + mask, for one head; answers weights.
std::vector<double> attentionWeights(const std::vector<double>& q, const Matrix& keys, size_t head, size_t headWidth,
                                     const std::vector<double>& mask) {
  std::vector<double> scores(keys.size());
  for (size_t p = 0; p < keys.size(); ++p) {
    double dot = 0;
    // Each head sees its own slice of the vectors: with a head width of 4, head 1 covers elements
    // 4 to 7.
    for (size_t i = head * headWidth; i < (head + 1) * headWidth; ++i) dot += q[i] * keys[p][i];
    scores[p] = dot / std::sqrt(static_cast<double>(headWidth)) + (mask.empty() ? 0.0 : mask[p]);
  }
  // Subtracting the highest score makes the largest exponential 1, so nothing overflows and the
  // total cannot be zero. Scores 1000 and 999 become 1 and about 0.368 before the division.
  double highest = *std::max_element(scores.begin(), scores.end()), total = 0;
  for (auto& s : scores) total += s = std::exp(s - highest);
  for (auto& s : scores) s /= total;
  return scores;
}

// Multi-head attention of one query over keys/values; `onWeights(head, weights)` sees each head's weights.
template <typename OnWeights>
std::vector<double> attend(const std::vector<double>& q, const Matrix& keys, const Matrix& values, size_t heads,
                           const std::vector<double>& mask, OnWeights onWeights) {
  // The width must divide evenly by the number of heads, or the trailing elements of the result
  // stay zero.
  const size_t d = q.size(), headWidth = d / heads;
  std::vector<double> out(d, 0.0);
  // Heads write to separate slices of out, so the result is their concatenation, ready for the
  // output projection.
  for (size_t h = 0; h < heads; ++h) {
    auto weights = attentionWeights(q, keys, h, headWidth, mask);
    onWeights(h, weights);
    for (size_t p = 0; p < keys.size(); ++p)
      for (size_t i = h * headWidth; i < (h + 1) * headWidth; ++i) out[i] += weights[p] * values[p][i];
  }
  return out;
}

void addTo(std::vector<double>& x, const std::vector<double>& y) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

void mlp(std::vector<Tensor>& weights, const std::string& prefix, std::vector<double>& x) {
  // Reads x before anything is added to it, so the sum below is the residual connection around the
  // whole block.
  auto hidden = linear(weights, prefix + "fc1", layerNorm(weights, prefix + "final_layer_norm", x), true);
  for (auto& v : hidden) v = gelu(v);
  addTo(x, linear(weights, prefix + "fc2", hidden, true));
}

}  // namespace

std::vector<double> referenceEncoder(std::vector<Tensor>& weights, const Dimensions& m, const std::vector<float>& mel) {
  const int T = m.audioCtx, frames = 2 * T, d = m.audioState;
  // A convolution of kernel width 3 over rows, followed by GELU. Weights are laid out as [output,
  // input channel, 3].
  auto conv = [&](const std::string& prefix, const Matrix& input, int channels, int stride, int outputs) {
    Matrix out(static_cast<size_t>(outputs), std::vector<double>(static_cast<size_t>(d)));
    for (int t = 0; t < outputs; ++t)
      for (int o = 0; o < d; ++o) {
        double sum = w(weights, prefix + ".bias")[o];
        for (int c = 0; c < channels; ++c)
          for (int k = 0; k < 3; ++k) {
            // The -1 centres the kernel. With stride 2, output 0 reads rows -1, 0 and 1, and
            // output 3 reads rows 5, 6 and 7; rows outside the input count as zero and are
            // skipped.
            int source = stride * t + k - 1;
            if (source >= 0 && source < static_cast<int>(input.size()))
              sum += w(weights, prefix + ".weight")[(o * channels + c) * 3 + k] * input[source][c];
          }
        out[t][o] = gelu(sum);
      }
    return out;
  };
  Matrix melRows(static_cast<size_t>(frames), std::vector<double>(static_cast<size_t>(m.nMels)));
  for (int t = 0; t < frames; ++t)
    for (int c = 0; c < m.nMels; ++c) melRows[t][c] = mel[c * frames + t];
  // The first convolution keeps the frame count and the second, with stride 2, halves it: 3000
  // frames become 1500 positions.
  Matrix x = conv("model.encoder.conv2", conv("model.encoder.conv1", melRows, m.nMels, 1, frames), d, 2, T);
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < d; ++i) x[t][i] += w(weights, "model.encoder.embed_positions.weight")[t * d + i];
  for (int l = 0; l < m.audioLayer; ++l) {
    const std::string prefix = "model.encoder.layers." + std::to_string(l) + ".";
    Matrix q, k, v;
    // Queries, keys and values are gathered for all positions before any row of x changes. Merging
    // this loop with the next would let later positions attend to rows already updated in this
    // layer.
    for (auto& row : x) {
      auto normed = layerNorm(weights, prefix + "self_attn_layer_norm", row);
      q.push_back(linear(weights, prefix + "self_attn.q_proj", normed, true));
      k.push_back(linear(weights, prefix + "self_attn.k_proj", normed, false));
      v.push_back(linear(weights, prefix + "self_attn.v_proj", normed, true));
    }
    for (int t = 0; t < T; ++t) {
      auto attended = attend(q[t], k, v, static_cast<size_t>(m.audioHead), {}, [](size_t, const auto&) {});
      addTo(x[t], linear(weights, prefix + "self_attn.out_proj", attended, true));
      mlp(weights, prefix, x[t]);
    }
  }
  std::vector<double> out(static_cast<size_t>(d * T));
  for (int t = 0; t < T; ++t) {
    auto normed = layerNorm(weights, "model.encoder.layer_norm", x[t]);
    // Turns rows back into channel-major order, the layout referenceDecoderStep expects for its
    // encoder argument.
    for (int i = 0; i < d; ++i) out[i * T + t] = normed[i];
  }
  return out;
}

ReferenceStep referenceDecoderStep(std::vector<Tensor>& weights, const Dimensions& m, int token, int position,
                                   const std::vector<float>& keyCache, const std::vector<float>& valueCache,
                                   const std::vector<int>& updateMask, const std::vector<float>& encoder,
                                   const std::vector<float>& paddingMask) {
  const int d = m.textState, S = m.kvCache, W = m.audioCtx;
  ReferenceStep step;
  step.alignment.assign(static_cast<size_t>(W), 0.0);
  // An empty padding mask means no masking; otherwise it needs a value for each of the S cache
  // positions, since it is added to the scores by position.
  std::vector<double> x(static_cast<size_t>(d)), mask(paddingMask.begin(), paddingMask.end());
  for (int i = 0; i < d; ++i)
    x[i] = w(weights, "model.decoder.embed_tokens.weight")[token * d + i] +
           w(weights, "model.decoder.embed_positions.weight")[position * d + i];
  Matrix encoderRows(static_cast<size_t>(W), std::vector<double>(static_cast<size_t>(d)));
  for (int p = 0; p < W; ++p)
    for (int i = 0; i < d; ++i) encoderRows[p][i] = encoder[i * W + p];
  for (int l = 0; l < m.textLayer; ++l) {
    const std::string prefix = "model.decoder.layers." + std::to_string(l) + ".";
    auto normed = layerNorm(weights, prefix + "self_attn_layer_norm", x);
    auto q = linear(weights, prefix + "self_attn.q_proj", normed, true);
    auto k = linear(weights, prefix + "self_attn.k_proj", normed, false);
    auto v = linear(weights, prefix + "self_attn.v_proj", normed, true);
    // Slices are appended in layer order, so channel i of layer l ends up at l * d + i, matching
    // the channel order of the caches.
    step.keys.insert(step.keys.end(), k.begin(), k.end());
    step.values.insert(step.values.end(), v.begin(), v.end());
    Matrix keys(static_cast<size_t>(S), std::vector<double>(static_cast<size_t>(d)));
    Matrix values = keys;
    for (int p = 0; p < S; ++p)
      for (int i = 0; i < d; ++i) {
        // Marked positions take the current token's vector, so the token attends to itself without
        // the caller's cache being written. For example, with d = 16 and S = 224, layer 1, channel
        // 3, position 5 is read at (16 + 3) * 224 + 5 = 4261.
        keys[p][i] = updateMask[p] ? k[i] : keyCache[(l * d + i) * S + p];
        values[p][i] = updateMask[p] ? v[i] : valueCache[(l * d + i) * S + p];
      }
    addTo(x, linear(weights, prefix + "self_attn.out_proj",
                    attend(q, keys, values, static_cast<size_t>(m.textHead), mask, [](size_t, const auto&) {}), true));

    // The query is taken from x after self-attention has been added, so this must follow the step
    // above.
    auto crossQuery = linear(weights, prefix + "encoder_attn.q_proj", layerNorm(weights, prefix + "encoder_attn_layer_norm", x), true);
    Matrix crossKeys, crossValues;
    for (const auto& row : encoderRows) {
      crossKeys.push_back(linear(weights, prefix + "encoder_attn.k_proj", row, false));
      crossValues.push_back(linear(weights, prefix + "encoder_attn.v_proj", row, true));
    }
    // Each listed head adds its share of the mean. Its weights sum to 1, so with two distinct
    // heads, both present in the model, each contributes a half and the finished alignment also
    // sums to 1.
    auto collect = [&](size_t head, const std::vector<double>& attention) {
      for (auto [layer, alignedHead] : m.alignmentHeads)
        if (layer == l && static_cast<size_t>(alignedHead) == head)
          for (int p = 0; p < W; ++p) step.alignment[p] += attention[p] / static_cast<double>(m.alignmentHeads.size());
    };
    addTo(x, linear(weights, prefix + "encoder_attn.out_proj",
                    attend(crossQuery, crossKeys, crossValues, static_cast<size_t>(m.textHead), {}, collect), true));
    mlp(weights, prefix, x);
  }
  auto normed = layerNorm(weights, "model.decoder.layer_norm", x);
  step.logits.assign(static_cast<size_t>(m.vocab), 0.0);
  // The output projection reuses the token embedding matrix and has no bias: each logit is the dot
  // product of a token's embedding with the normalized state.
  for (int t = 0; t < m.vocab; ++t)
    for (int i = 0; i < d; ++i) step.logits[t] += w(weights, "model.decoder.embed_tokens.weight")[t * d + i] * normed[i];
  return step;
}

}  // namespace testmodels
