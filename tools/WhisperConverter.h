#pragma once
// Converts a local Hugging Face Whisper checkpoint folder (config.json, model.safetensors,
// generation_config.json, tokenizer.json and tokenizer_config.json) into a variant folder: the tensors are
// split by encoder and decoder under their own names, each model.json carries the hyper-parameters from
// config.json and the alignment heads from generation_config.json, and a multilingual variant gets its
// prefill table computed by the runtime. Stateless; safe to call from several threads for distinct folders.

#include <filesystem>

namespace veltran::tools {

// Writes the variant folder at `destination`. Throws std::runtime_error naming the checkpoint and the
// problem when a file is missing or malformed, a tensor is missing or has the wrong shape, or the
// destination already holds files; nothing is left at `destination` then.
void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& destination);

}  // namespace veltran::tools
