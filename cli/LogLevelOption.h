#pragma once
// The global --log-level option: the level of the engine's shared logger, whose lines go to standard
// error. The tool's own failure lines are printed whatever the level; engine log lines are off unless asked
// for, so that a failure shows as exactly one line.

#include <CLI/CLI.hpp>

namespace veltran::cli {

// Adds --log-level debug|info|error|none (default none) and applies the choice while parsing.
void addLogLevelOption(CLI::App& app);

}  // namespace veltran::cli
