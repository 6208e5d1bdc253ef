/*
 * Builds tiny model folders from one set of dimensions. The private layout function fixes the
 * names and shapes of a kind's tensors, randomWeights fills them with values, and description
 * independently states the matching inputs, outputs and hyperparameters. writeModel puts the two
 * halves on disk as model.json and weights.safetensors. Nothing compares them, so the same kind
 * and dimensions must be passed at each step, and a change to a shape in layout may need its
 * counterpart in description. A test can alter single tensors through find between generating and
 * writing.
 */
#include "support/TestModels.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "engine-support/kernels/Float16.h"

namespace testmodels {
namespace fs = std::filesystem;
namespace {

nlohmann::json feature(const std::string& name, std::vector<int> shape, const std::string& dtype) {
  return {{"name", name}, {"shape", shape}, {"dtype", dtype}};
}

// (name, shape) of every tensor of a kind; values come later.
std::vector<Tensor> layout(const std::string& kind, const Dimensions& m) {
  // Values stay empty here. The order matters, because randomWeights draws numbers in this order
  // and writeSafetensors stores the data in it.
  std::vector<Tensor> tensors;
  auto add = [&](std::string name, std::vector<int64_t> shape) { tensors.push_back({std::move(name), std::move(shape), {}}); };
  // Weights are shaped output first: fc1 for a width of 16 is {64, 16}, and fc2 is the reverse.
  auto linear = [&](const std::string& prefix, int64_t out, int64_t in, bool bias) {
    add(prefix + ".weight", {out, in});
    if (bias) add(prefix + ".bias", {out});
  };
  auto norm = [&](const std::string& prefix, int64_t width) {
    add(prefix + ".weight", {width});
    add(prefix + ".bias", {width});
  };
  auto block = [&](const std::string& prefix, int64_t d, bool cross) {
    // Decoder blocks get a second attention over the encoder output. Its key and value projections
    // also take d inputs, so the shapes fit only when audioState equals textState, as in the
    // defaults.
    for (std::string attention : cross ? std::vector<std::string>{"self_attn", "encoder_attn"} : std::vector<std::string>{"self_attn"}) {
      linear(prefix + attention + ".q_proj", d, d, true);
      // The key projection is the one linear layer without a bias.
      linear(prefix + attention + ".k_proj", d, d, false);
      linear(prefix + attention + ".v_proj", d, d, true);
      linear(prefix + attention + ".out_proj", d, d, true);
      norm(prefix + attention + "_layer_norm", d);
    }
    linear(prefix + "fc1", 4 * d, d, true);
    linear(prefix + "fc2", d, 4 * d, true);
    norm(prefix + "final_layer_norm", d);
  };
  if (kind == "mel_spectrogram") add("mel_filters", {m.nMels, 201});
  if (kind == "audio_encoder") {
    add("model.encoder.conv1.weight", {m.audioState, m.nMels, 3});
    add("model.encoder.conv1.bias", {m.audioState});
    add("model.encoder.conv2.weight", {m.audioState, m.audioState, 3});
    add("model.encoder.conv2.bias", {m.audioState});
    add("model.encoder.embed_positions.weight", {m.audioCtx, m.audioState});
    for (int l = 0; l < m.audioLayer; ++l) block("model.encoder.layers." + std::to_string(l) + ".", m.audioState, false);
    norm("model.encoder.layer_norm", m.audioState);
  }
  if (kind == "text_decoder") {
    add("model.decoder.embed_tokens.weight", {m.vocab, m.textState});
    add("model.decoder.embed_positions.weight", {m.textCtx, m.textState});
    for (int l = 0; l < m.textLayer; ++l) block("model.decoder.layers." + std::to_string(l) + ".", m.textState, true);
    norm("model.decoder.layer_norm", m.textState);
  }
  if (kind == "text_decoder_prefill") {
    // The layers' caches are stacked along one axis: 2 layers of width 16 give E = 32. With 3
    // languages each tensor is {2, 3, 32, 3}, or 576 values, marked half so that it is stored as
    // F16.
    const int64_t E = m.textLayer * m.textState;
    tensors.push_back({"key_cache_prefill", {2, m.languageCount, E, 3}, {}, true});
    tensors.push_back({"value_cache_prefill", {2, m.languageCount, E, 3}, {}, true});
  }
  // An unknown kind matches no branch and gives an empty list.
  return tensors;
}

}  // namespace

nlohmann::json description(const std::string& kind, const Dimensions& m) {
  // E is the same stacked layer axis as in layout; S is the number of positions the cache holds.
  const int E = m.textLayer * m.textState, S = m.kvCache;
  nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
  if (kind == "mel_spectrogram") {
    // By default 10 audio positions mean 3200 samples and 20 mel frames, twice audioCtx, which the
    // encoder's input repeats.
    inputs.push_back(feature("audio", {m.samples()}, "float32"));
    outputs.push_back(feature("melspectrogram_features", {1, m.nMels, 1, 2 * m.audioCtx}, "float32"));
  } else if (kind == "audio_encoder") {
    inputs.push_back(feature("melspectrogram_features", {1, m.nMels, 1, 2 * m.audioCtx}, "float32"));
    outputs.push_back(feature("encoder_output_embeds", {1, m.audioState, 1, m.audioCtx}, "float32"));
  } else if (kind == "text_decoder") {
    inputs = {feature("input_ids", {1}, "int32"), feature("cache_length", {1}, "int32"),
              feature("key_cache", {1, E, 1, S}, "float16"), feature("value_cache", {1, E, 1, S}, "float16"),
              feature("kv_cache_update_mask", {1, S}, "int32"),
              feature("encoder_output_embeds", {1, m.audioState, 1, m.audioCtx}, "float32"),
              feature("decoder_key_padding_mask", {1, S}, "float16")};
    // The decoder returns only the new position's cache slice, {1, E, 1, 1}, not the full cache of
    // S positions it was given.
    outputs = {feature("logits", {1, 1, m.vocab}, "float32"), feature("key_cache_updates", {1, E, 1, 1}, "float16"),
               feature("value_cache_updates", {1, E, 1, 1}, "float16")};
    // Without alignment heads the decoder has no such output at all, rather than an empty one.
    if (!m.alignmentHeads.empty()) outputs.push_back(feature("alignment_heads_weights", {1, m.audioCtx}, "float16"));
  } else {
    // Any kind not named above is described as the prefill model.
    inputs = {feature("task", {1}, "int32"), feature("language", {1}, "int32")};
    outputs = {feature("key_cache_prefill", {1, E, 1, 3}, "float16"), feature("value_cache_prefill", {1, E, 1, 3}, "float16")};
  }
  nlohmann::json heads = nlohmann::json::array();
  // Each head becomes a two-number array, so the default list reads [[1,0],[1,1]].
  for (auto [layer, head] : m.alignmentHeads) heads.push_back({layer, head});
  return {{"format_version", 1}, {"kind", kind}, {"inputs", inputs}, {"outputs", outputs},
          {"hyper_parameters",
           {{"n_mels", m.nMels}, {"n_audio_ctx", m.audioCtx}, {"n_audio_state", m.audioState},
            {"n_audio_head", m.audioHead}, {"n_audio_layer", m.audioLayer}, {"n_vocab", m.vocab},
            {"n_text_ctx", m.textCtx}, {"n_text_state", m.textState}, {"n_text_head", m.textHead},
            {"n_text_layer", m.textLayer}, {"kv_cache_length", S}, {"alignment_heads", heads},
            {"language_token_begin", m.languageBegin}, {"language_count", m.languageCount}}}};
}

std::vector<Tensor> randomWeights(const std::string& kind, const Dimensions& dims, uint32_t seed) {
  // One generator runs through all tensors, so a seed repeats its weights only for the same kind
  // and dimensions; a tensor added in the middle changes all values after it.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> small(-0.3f, 0.3f);
  auto tensors = layout(kind, dims);
  for (auto& tensor : tensors) {
    size_t count = 1;
    for (auto dimension : tensor.shape) count *= static_cast<size_t>(dimension);
    // Matches the weights of all the layer norms, which then lie between 0.7 and 1.3; their biases
    // are drawn around 0 like everything else.
    const bool gain = tensor.name.ends_with("norm.weight");
    for (size_t i = 0; i < count; ++i) tensor.values.push_back(gain ? 1.0f + small(generator) : small(generator));
  }
  return tensors;
}

void writeSafetensors(const fs::path& file, const std::vector<Tensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& tensor : tensors) {
    // Offsets count from the start of the data section, not of the file: a first F32 tensor of 8
    // values gets [0, 32] and the next begins at 32. The shape is written as given, so the caller
    // must supply as many values as it implies.
    const size_t begin = data.size();
    for (float value : tensor.values) {
      if (tensor.half) {
        uint16_t bits = quorvane::Float16(value).bits;
        data.append(reinterpret_cast<const char*>(&bits), sizeof bits);
      } else {
        data.append(reinterpret_cast<const char*>(&value), sizeof value);
      }
    }
    // The JSON object sorts its keys by name while the data keeps the list's order; the offsets
    // connect the two. Names must be unique, or the later entry replaces the earlier one.
    header[tensor.name] = {{"dtype", tensor.half ? "F16" : "F32"}, {"shape", tensor.shape}, {"data_offsets", {begin, data.size()}}};
  }
  const std::string headerText = header.dump();
  const uint64_t length = headerText.size();
  std::ofstream out(file, std::ios::binary);
  // The format opens with the header's length as eight bytes, lowest first: 300 is written as 2c
  // 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
  out << headerText << data;
}

fs::path writeModel(const fs::path& folder, const std::string& kind, const Dimensions& dims,
                    const std::vector<Tensor>& tensors) {
  const fs::path model = folder / (kind + ".mlmodelc");
  fs::create_directories(model);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // weights are written.
  std::ofstream(model / "model.json") << description(kind, dims).dump(2);
  writeSafetensors(model / "weights.safetensors", tensors);
  return model;
}

// The reference points into the caller's list and is lost when the list reallocates. With equal
// names the first one wins.
Tensor& find(std::vector<Tensor>& tensors, const std::string& name) {
  for (auto& tensor : tensors)
    if (tensor.name == name) return tensor;
  throw std::invalid_argument("no tensor " + name);
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "veltran-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and pattern then holds the real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

}  // namespace testmodels
