#pragma once
// --precision: how the models compute. "fast" (the default) lets the encoder and the decoder use the
// CPU's reduced-precision products and 8-bit weights; "exact" computes in float32 throughout. A comma
// list sets stages one at a time, left to right: "decoder=exact", "exact,decoder=fast" (stages: encoder,
// decoder; a stage not named stays fast). Plain values filled while parsing; single-threaded.

#include <string>

#include <CLI/CLI.hpp>

#include "engine/Veltran.h"

namespace veltran::cli {

// The compute options a --precision value names. Throws std::invalid_argument naming what is wrong.
ModelComputeOptions parsePrecision(const std::string& value);
// "encoder=exact,decoder=fast": the form every value comes out as, so that equal choices read alike.
std::string precisionText(const ModelComputeOptions& options);

// Adds --precision, which sets `options`; a bad value is a usage error.
void addPrecisionOption(CLI::App& command, ModelComputeOptions& options);

}  // namespace veltran::cli
