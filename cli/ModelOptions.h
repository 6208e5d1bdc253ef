#pragma once
// Where a command gets its model from: a local variant folder (--model-path), or a variant of a model
// repository (--model, with --model-repo, --endpoint, --download-base and --token) fetched into the
// download base when it is not there yet. The token comes from --token or VELTRAN_TOKEN; it is handed to
// the repository client only and never printed. Plain values filled while parsing; single-threaded.

#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace veltran::cli {

struct ModelOptions {
  std::string model;      // variant name, e.g. "tiny" or "openai_whisper-base"; empty when not given
  std::string modelPath;  // a local variant folder; empty when not given
  std::string modelRepo;
  std::string endpoint;
  std::string downloadBase;  // empty: the client's default
  std::string token;         // empty: none

  std::optional<std::filesystem::path> downloadBaseOrDefault() const;
  std::optional<std::string> tokenIfGiven() const;
};

// Adds --model-repo, --endpoint, --download-base and --token.
void addRepositoryOptions(CLI::App& command, ModelOptions& options);
// Adds --model and --model-path (one of them is required) and the repository options.
void addModelChoiceOptions(CLI::App& command, ModelOptions& options);

// Downloads the variant `options.model` into the download base (files already there and unchanged are not
// fetched again) and answers its folder, showing a progress bar on a terminal. Throws what the download
// throws (WhisperError, HubClientError).
std::filesystem::path downloadVariant(const ModelOptions& options);

// The variant folder to use: --model-path as given, else the variant's folder in the download base when it
// is complete there, else the variant downloaded. Throws std::runtime_error for a --model-path that is not
// a folder, and what the download throws.
std::filesystem::path resolveModelFolder(const ModelOptions& options);

}  // namespace veltran::cli
