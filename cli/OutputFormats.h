#pragma once
// How transcripts leave the tool: the --format list (txt, json, srt, vtt) written either on standard
// output or, with --output-dir, as one file per input and format named <name>.<format>, each written
// atomically. txt, srt and vtt read as plain text (see TranscriptText) unless --keep-special-tokens is
// given; json holds the engine's result as it is. --report adds the timing report on standard error.
// Plain values filled while parsing; writing is single-threaded.

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/TranscriptText.h"
#include "engine/results/TranscriptionResult.h"

namespace veltran::cli {

enum class OutputFormat { txt, json, srt, vtt };

struct OutputOptions {
  std::vector<OutputFormat> formats{OutputFormat::txt};
  std::string outputDir;  // empty: standard output
  bool report = false;
  bool keepSpecialTokens = false;
};

// Adds --format (a comma list; an unknown entry is a usage error), --output-dir, --keep-special-tokens
// and --report.
void addOutputOptions(CLI::App& command, OutputOptions& options);

// The names of the chosen formats, in order ("txt", "srt").
std::vector<std::string> formatNames(const OutputOptions& options);
// The files writeResult makes in the output folder for base name `name` ("talk.txt", "talk.srt").
std::vector<std::string> outputFiles(const std::string& name, const OutputOptions& options);

// Writes `result` in every chosen format, as files named after `name` or on standard output, with texts
// as `text` shows them. Throws std::runtime_error naming the file that could not be written.
void writeResult(const TranscriptionResult& result, const std::string& name, const OutputOptions& options,
                 const TranscriptText& text);

}  // namespace veltran::cli
