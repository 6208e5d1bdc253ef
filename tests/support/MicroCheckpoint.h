#pragma once
// A checkpoint in the published Hugging Face layout (config.json, generation_config.json,
// model.safetensors, the generated Whisper tokenizer) of a seeded micro model, for tests that convert
// one. Stateless.

#include <filesystem>

namespace testsupport {

// Writes the checkpoint into `folder`. Throws std::runtime_error when a file cannot be written.
void writeMicroCheckpoint(const std::filesystem::path& folder);

}  // namespace testsupport
