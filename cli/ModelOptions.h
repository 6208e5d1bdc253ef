#pragma once
// Where a command gets its model from: a local variant folder (--model-path), or a model by name (--model:
// an official checkpoint such as "small" or "openai/whisper-small", or a variant of the model repository,
// with --model-repo, --endpoint, --download-base, --token and --retries) fetched into the download base
// when it is not there yet; and how the model computes (--precision, see PrecisionOption.h). The token
// comes from --token, VELTRAN_TOKEN or HF_TOKEN; it is handed to the repository client only and never
// printed. Plain values filled while parsing; single-threaded.

#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "engine-support/hub/RetryPolicy.h"
#include "engine/Veltran.h"

namespace veltran::cli {

struct ModelOptions {
  std::string model;      // model name, e.g. "tiny", "openai/whisper-small"; empty when not given
  std::string modelPath;  // a local variant folder; empty when not given
  std::string modelRepo;
  std::string endpoint;
  std::string downloadBase;  // empty: the client's default
  std::string token;         // empty: none
  int retries = quorvane::RetryPolicy{}.attempts - 1;
  ModelComputeOptions compute;  // the engine's defaults unless --precision is given

  std::optional<std::filesystem::path> downloadBaseOrDefault() const;
  std::optional<std::string> tokenIfGiven() const;
  // Failed requests tried again `retries` times, after the standard waits.
  quorvane::RetryPolicy retryPolicy() const;
};

// Adds --model-repo, --endpoint, --download-base, --token and --retries.
void addRepositoryOptions(CLI::App& command, ModelOptions& options);
// Whether a command must be told its model, or has one of its own when neither option is given.
enum class ModelChoice { required, optional };

// Adds --model and --model-path (at most one of them; exactly one when required) and the repository options.
void addModelChoiceOptions(CLI::App& command, ModelOptions& options, ModelChoice choice = ModelChoice::required);

// Downloads the model `options.model` into the download base (an official checkpoint is converted once;
// files already there are not fetched again) and answers its folder, showing a progress bar on a terminal.
// Ctrl+C cancels it; a later run resumes. Throws what the download throws (WhisperError, HubClientError,
// MLCancellationError).
std::filesystem::path downloadVariant(const ModelOptions& options);

// The variant folder to use: --model-path as given, else the model's complete folder in the download
// base, without network access, else the model downloaded. Throws WhisperError for a --model-path that
// is not a folder, and what the download throws.
std::filesystem::path resolveModelFolder(const ModelOptions& options);

}  // namespace veltran::cli
