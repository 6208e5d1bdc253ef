#pragma once
// How transcripts leave the tool: the --format list (txt, json, srt, vtt) written either on standard
// output or, with --output-dir, as one file per input and format named <name>.<format> (see OutputNames),
// each written atomically. --report adds the timing report on standard error.
// Plain values filled while parsing; writing is single-threaded.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "engine/results/TranscriptionResult.h"

namespace veltran::cli {

enum class OutputFormat { txt, json, srt, vtt };

struct OutputOptions {
  std::vector<OutputFormat> formats{OutputFormat::txt};
  std::string outputDir;  // empty: standard output
  bool report = false;
};

// Adds --format (a comma list; an unknown entry is a usage error), --output-dir and --report.
void addOutputOptions(CLI::App& command, OutputOptions& options);

// Writes `result` in every chosen format, as files named after `name` or on standard output. Throws
// std::runtime_error naming the file that could not be written.
void writeResult(const TranscriptionResult& result, const std::string& name, const OutputOptions& options);

}  // namespace veltran::cli
