/*
 * Assembles a variant folder under a temporary name and puts it in place with one rename.
 * whisperTensorShapes lists the expected tensors, and checkedTensors holds the given ones against
 * that list before writeFolderContents puts the first file down. Each model folder then pairs a
 * modelDescription with its weights, and the text decoder has to be on disk before the prefill
 * table, which is computed by running it. The file lock on an assembly folder tells one in use
 * from one whose writer died.
 */
#include "engine/conversion/VariantFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine-support/base/AtomicFile.h"
#include "engine-support/base/FileLock.h"
#include "engine-support/runtime/SafetensorsFile.h"
#include "engine/conversion/MelFilterBank.h"
#include "engine/conversion/PrefillTable.h"

namespace veltran::conversion {
namespace fs = std::filesystem;
namespace {

constexpr int kWindowSamples = 480000;
// The mel model's output and the encoder's input both take this value, so the two descriptions
// stay in step. 480000 samples over 3000 frames makes 160 samples a frame.
constexpr int kMelFrames = 3000;
constexpr int kPromptPositions = 3;  // start of transcript, language, task

// One entry of a model's input or output list. nlohmann::json reads a brace list of pairs that
// each start with a string as an object, not as an array.
nlohmann::json feature(const std::string& name, std::vector<int> shape, const std::string& dtype) {
  return {{"name", name}, {"shape", shape}, {"dtype", dtype}};
}

// Adds the tensors of one layer of width d. `prefix` must end in a dot, since names are appended
// to it directly. An encoder layer gets 15 entries: 9 for self-attention with its norm and 6 for
// the rest. A decoder layer gets 24, as cross-attention adds another 9.
void addLayerTensors(std::map<std::string, std::vector<int64_t>>& shapes, const std::string& prefix, int64_t d,
                     bool withCrossAttention) {
  std::vector<std::string> attentions{"self_attn"};
  if (withCrossAttention) attentions.push_back("encoder_attn");
  for (const auto& attention : attentions) {
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      shapes[prefix + attention + "." + projection + ".weight"] = {d, d};
      // Key projections carry no bias.
      if (std::string(projection) != "k_proj") shapes[prefix + attention + "." + projection + ".bias"] = {d};
    }
    shapes[prefix + attention + "_layer_norm.weight"] = {d};
    shapes[prefix + attention + "_layer_norm.bias"] = {d};
  }
  // Weights are [outputs, inputs]: fc1 widens d to 4d and fc2 narrows it back. For d = 384 that is
  // [1536, 384] and then [384, 1536].
  shapes[prefix + "fc1.weight"] = {4 * d, d};
  shapes[prefix + "fc1.bias"] = {4 * d};
  shapes[prefix + "fc2.weight"] = {d, 4 * d};
  shapes[prefix + "fc2.bias"] = {d};
  shapes[prefix + "final_layer_norm.weight"] = {d};
  shapes[prefix + "final_layer_norm.bias"] = {d};
}

// The tensors under `prefix`, after checking that every needed one is there with its shape.
TensorMap checkedTensors(const VariantSources& sources, const std::string& prefix) {
  TensorMap selected;
  // The loop goes over the expected names, not the given ones, so that a missing tensor is
  // noticed. The map is sorted, so the first problem in name order is the one reported.
  for (const auto& [name, shape] : whisperTensorShapes(sources.dims)) {
    if (name.rfind(prefix, 0) != 0) continue;
    auto found = sources.tensors.find(name);
    if (found == sources.tensors.end())
      throw std::runtime_error("Checkpoint " + sources.origin + " lacks tensor " + name);
    const Tensor& tensor = found->second;
    if (tensor.shape != shape)
      throw std::runtime_error("Checkpoint " + sources.origin + ": tensor " + name + " has shape " +
                               quorvane::shapeText(tensor.shape) + ", expected " + quorvane::shapeText(shape));
    if (tensor.dtype != "F32" && tensor.dtype != "F16" && tensor.dtype != "BF16")
      throw std::runtime_error("Checkpoint " + sources.origin + ": tensor " + name + " has element type " +
                               tensor.dtype + ", expected F32, F16 or BF16");
  }
  // Selection goes by prefix alone, so a tensor under it that the expected list does not name is
  // kept as well.
  for (const auto& [name, tensor] : sources.tensors)
    if (name.rfind(prefix, 0) == 0) selected.emplace(name, tensor);
  return selected;
}

void writeCompiledModel(const fs::path& folder, const std::string& kind, const WhisperDimensions& dims,
                        const TensorMap& tensors) {
  fs::create_directories(folder);
  quorvane::writeFileAtomically(folder / "model.json", modelDescription(kind, dims).dump(2) + "\n");
  writeSafetensors(folder / "weights.safetensors", tensors);
}

// The error_code overload lets a failure leave as a std::runtime_error naming both paths. A
// filesystem_error would be wrapped a second time by writeVariantFolder.
void copyFile(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) throw std::runtime_error("Cannot copy " + from.string() + " to " + to.string() + ": " + error.message());
}

nlohmann::json standardTokenizerConfig() {
  return {{"tokenizer_class", "WhisperTokenizer"}, {"bos_token", "<|endoftext|>"}, {"eos_token", "<|endoftext|>"},
          {"unk_token", "<|endoftext|>"},          {"pad_token", "<|endoftext|>"}, {"model_max_length", 1024},
          {"add_prefix_space", false},             {"errors", "replace"}};
}

// Fills the assembly folder. Both tensor sets are checked before the first write, so an incomplete
// model fails before the decoder is run for the prefill table.
void writeFolderContents(const fs::path& folder, const VariantSources& sources, std::stop_token stop) {
  const auto& dims = sources.dims;
  MelFilterBankShape melShape;
  melShape.melCount = dims.nMels;
  // The filters are computed from the mel count, not taken from the checkpoint. With 80 mels and
  // an FFT length of 400 the matrix is [80, 201].
  TensorMap melTensors{{"mel_filters", Tensor::fromFloats({dims.nMels, melShape.fftLength / 2 + 1},
                                                          slaneyMelFilterBank(melShape), TensorStorage::float32)}};
  TensorMap encoderTensors = checkedTensors(sources, "model.encoder.");
  TensorMap decoderTensors = checkedTensors(sources, "model.decoder.");

  writeCompiledModel(folder / "MelSpectrogram.mlmodelc", "mel_spectrogram", dims, melTensors);
  writeCompiledModel(folder / "AudioEncoder.mlmodelc", "audio_encoder", dims, encoderTensors);
  writeCompiledModel(folder / "TextDecoder.mlmodelc", "text_decoder", dims, decoderTensors);
  // The TextDecoder folder must be complete by now, because computePrefillTable loads it from
  // disk.
  if (dims.multilingual())
    writeCompiledModel(folder / "TextDecoderContextPrefill.mlmodelc", "text_decoder_prefill", dims,
                       computePrefillTable(folder / "TextDecoder.mlmodelc", dims, stop));

  // The tokenizer configuration hangs on tokenizer.json: without that file neither is written,
  // even when tokenizerConfigJson is set.
  if (sources.tokenizerJson) {
    copyFile(*sources.tokenizerJson, folder / "tokenizer.json");
    if (sources.tokenizerConfigJson) copyFile(*sources.tokenizerConfigJson, folder / "tokenizer_config.json");
    else quorvane::writeFileAtomically(folder / "tokenizer_config.json", standardTokenizerConfig().dump(2) + "\n");
  }
  if (sources.checkpointConfig)
    quorvane::writeFileAtomically(folder / "config.json", sources.checkpointConfig->dump(2) + "\n");
  if (sources.generationConfig)
    quorvane::writeFileAtomically(folder / "generation_config.json", sources.generationConfig->dump(2) + "\n");
}

// A folder beside `destination` to assemble it in, of a name no other writer has, locked for as long as
// the lock lives so that a later writer can tell it from an abandoned one.
std::pair<fs::path, quorvane::FileLock> lockedAssemblyFolder(const fs::path& destination) {
  constexpr int kTries = 8;  // another writer cleaning up may take a new folder before it is locked
  for (int tried = 0; tried < kTries; ++tried) {
    // mkdtemp replaces the six X in the string itself, so `pattern` then holds the real path, such
    // as tiny.partial-a1B2c3 for a destination tiny. A sibling of the destination normally shares
    // its file system, which the final rename needs.
    std::string pattern = destination.string() + ".partial-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      // Saved first, as building the message may overwrite errno.
      const int error = errno;
      throw std::runtime_error("Cannot create a folder beside " + destination.string() + ": " + std::strerror(error));
    }
    if (auto lock = quorvane::FileLock::tryAcquire(pattern)) return {pattern, std::move(*lock)};
    // Without the lock this folder is given up. Nothing has been written to it, so a plain remove
    // is enough, and it does not matter if another writer has deleted it already.
    std::error_code ignored;
    fs::remove(pattern, ignored);
  }
  throw std::runtime_error("Cannot lock a folder beside " + destination.string() + " to assemble it in");
}

// Removes what writers killed half-way left beside `destination`: assembly folders nobody holds.
void removeAbandonedAssemblies(const fs::path& destination) {
  std::error_code error;
  const std::string prefix = destination.filename().string() + ".partial";
  // A parent folder that cannot be opened sets `error` and gives an empty loop, so cleaning up
  // does not stop the write for that.
  for (const auto& entry : fs::directory_iterator(destination.parent_path(), error)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    // A live writer holds its lock, so tryAcquire gives nothing and its folder stays. Otherwise
    // `abandoned` keeps the lock during the deletion.
    if (auto abandoned = quorvane::FileLock::tryAcquire(entry.path())) fs::remove_all(entry.path(), error);
  }
}

}  // namespace

// Derived from the dimensions alone, without looking at a checkpoint. checkedTensors validates by
// this list and the converter picks tensors by it, so a name added here becomes mandatory for
// every model.
std::map<std::string, std::vector<int64_t>> whisperTensorShapes(const WhisperDimensions& dims) {
  std::map<std::string, std::vector<int64_t>> shapes;
  const int64_t da = dims.nAudioState, dt = dims.nTextState;
  // Convolution weights are [output channels, input channels, kernel width]: conv1 takes the mel
  // bands to the audio width, conv2 keeps that width.
  shapes["model.encoder.conv1.weight"] = {da, dims.nMels, 3};
  shapes["model.encoder.conv1.bias"] = {da};
  shapes["model.encoder.conv2.weight"] = {da, da, 3};
  shapes["model.encoder.conv2.bias"] = {da};
  shapes["model.encoder.embed_positions.weight"] = {dims.nAudioCtx, da};
  for (int layer = 0; layer < dims.nAudioLayer; ++layer)
    addLayerTensors(shapes, "model.encoder.layers." + std::to_string(layer) + ".", da, false);
  shapes["model.encoder.layer_norm.weight"] = {da};
  shapes["model.encoder.layer_norm.bias"] = {da};

  shapes["model.decoder.embed_tokens.weight"] = {dims.nVocab, dt};
  shapes["model.decoder.embed_positions.weight"] = {dims.nTextCtx, dt};
  for (int layer = 0; layer < dims.nTextLayer; ++layer)
    addLayerTensors(shapes, "model.decoder.layers." + std::to_string(layer) + ".", dt, true);
  shapes["model.decoder.layer_norm.weight"] = {dt};
  shapes["model.decoder.layer_norm.bias"] = {dt};
  return shapes;
}

nlohmann::json modelDescription(const std::string& kind, const WhisperDimensions& dims) {
  // The caches stack all decoder layers along one axis: 4 layers of width 384 give E = 1536. The
  // decoder takes S positions in and gives back updates for a single one.
  const int E = dims.nTextLayer * dims.nTextState, S = WhisperDimensions::kKvCacheLength;
  const int d = dims.nAudioState, W = dims.nAudioCtx;
  nlohmann::json inputs = nlohmann::json::array(), outputs = nlohmann::json::array();
  if (kind == "mel_spectrogram") {
    inputs.push_back(feature("audio", {kWindowSamples}, "float32"));
    outputs.push_back(feature("melspectrogram_features", {1, dims.nMels, 1, kMelFrames}, "float32"));
  } else if (kind == "audio_encoder") {
    inputs.push_back(feature("melspectrogram_features", {1, dims.nMels, 1, kMelFrames}, "float32"));
    outputs.push_back(feature("encoder_output_embeds", {1, d, 1, W}, "float32"));
  } else if (kind == "text_decoder") {
    inputs = {feature("input_ids", {1}, "int32"),
              feature("cache_length", {1}, "int32"),
              feature("key_cache", {1, E, 1, S}, "float16"),
              feature("value_cache", {1, E, 1, S}, "float16"),
              feature("kv_cache_update_mask", {1, S}, "int32"),
              feature("encoder_output_embeds", {1, d, 1, W}, "float32"),
              feature("decoder_key_padding_mask", {1, S}, "float16")};
    outputs = {feature("logits", {1, 1, dims.nVocab}, "float32"),
               feature("key_cache_updates", {1, E, 1, 1}, "float16"),
               feature("value_cache_updates", {1, E, 1, 1}, "float16")};
    // Declared only when alignment heads are known, so a reader of model.json cannot count on this
    // output.
    if (!dims.alignmentHeads.empty()) outputs.push_back(feature("alignment_heads_weights", {1, W}, "float16"));
  } else if (kind == "text_decoder_prefill") {
    inputs = {feature("task", {1}, "int32"), feature("language", {1}, "int32")};
    outputs = {feature("key_cache_prefill", {1, E, 1, kPromptPositions}, "float16"),
               feature("value_cache_prefill", {1, E, 1, kPromptPositions}, "float16")};
  } else {
    throw std::logic_error("unknown model kind " + kind);
  }
  return {{"format_version", 1},
          {"kind", kind},
          {"inputs", inputs},
          {"outputs", outputs},
          {"hyper_parameters", dims.hyperParameters()}};
}

void writeVariantFolder(const fs::path& destination, const VariantSources& sources, std::stop_token stop) {
  std::error_code error;
  // An empty folder is accepted. is_empty answers false when it fails, so a folder that cannot be
  // read counts as occupied and is refused.
  if (fs::exists(destination) && !fs::is_empty(destination, error))
    throw std::runtime_error("Output folder " + destination.string() + " already exists and is not empty");
  fs::create_directories(destination.parent_path(), error);
  removeAbandonedAssemblies(destination);
  // `lock` has to live to the end of the function, through the rename and the cleanup in both
  // handlers. Released earlier, it would let another writer take the folder for abandoned and
  // delete it.
  auto [partial, lock] = lockedAssemblyFolder(destination);
  try {
    writeFolderContents(partial, sources, stop);
    // This removes no folder that has files in it. If some have appeared since the check above,
    // the remove fails quietly, the rename then fails too, and those files survive.
    fs::remove(destination, error);  // an empty folder may stand in the way of the rename
    fs::rename(partial, destination);
  } catch (const fs::filesystem_error& failure) {
    fs::remove_all(partial, error);
    throw std::runtime_error("Cannot write variant folder " + destination.string() + ": " + failure.what());
  } catch (...) {
    // Other errors, cancellation among them, pass on with their type unchanged. `error` takes up a
    // failed removal, so that it does not replace the original exception.
    fs::remove_all(partial, error);
    throw;
  }
}

}  // namespace veltran::conversion
