#pragma once
// Builds the engine for the commands that transcribe: the chosen variant folder (local, or downloaded when
// missing) with its models and tokenizer loaded, logging at the level chosen with --log-level.

#include <memory>
#include <string>

#include "cli/ModelOptions.h"
#include "engine/Veltran.h"

namespace veltran::cli {

// The loaded engine; null when finding, downloading or loading the model failed, after one line on
// standard error naming the model (its folder, else its name) and the cause.
std::unique_ptr<Veltran> makeEngine(const ModelOptions& options);

// The engine of the variant folder, with the repository settings of `options` (where a missing tokenizer
// is fetched). Throws what loading throws.
std::unique_ptr<Veltran> loadEngine(const ModelOptions& options, const std::filesystem::path& folder);

}  // namespace veltran::cli
