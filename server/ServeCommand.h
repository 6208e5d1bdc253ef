#pragma once
// veltran serve: a local transcription server that speaks the OpenAI audio API. Registered like the
// tool's other commands (see cli/Commands.h).

#include <CLI/CLI.hpp>

#include "cli/Commands.h"

namespace veltran::server {

void addServeCommand(CLI::App& app, cli::CommandAction& selected);

}  // namespace veltran::server
