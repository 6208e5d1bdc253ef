#pragma once
// Converts a Hugging Face Whisper checkpoint (config.json, model.safetensors or its shards with
// model.safetensors.index.json, generation_config.json, tokenizer.json and tokenizer_config.json), from a
// local folder or fetched from the model repository service by repository id, into a variant folder: the
// tensors are split by encoder and decoder under their own names, each model.json carries the
// hyper-parameters from config.json and the alignment heads from generation_config.json, and a
// multilingual variant gets its prefill table computed by the runtime. Stateless; safe to call from
// several threads for distinct folders.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "engine-support/hub/HubClient.h"

namespace veltran::conversion {

// Where and how checkpoints are fetched by repository id.
struct CheckpointHub {
  std::optional<std::filesystem::path> downloadBase;  // absent: the repository client's default
  std::optional<std::string> token;                   // absent: $HF_TOKEN when set
  std::string endpoint = quorvane::HubClient::kDefaultEndpoint;
  quorvane::RetryPolicy retry;
};

// Downloads the files a conversion reads from repository `repoId` into
// {downloadBase}/models/{repoId} and answers that folder; files already there and unchanged are kept, a
// partly fetched one is resumed. The handler sees the download's progress. Throws
// quorvane::HubClientError when the service fails or the id is not a repository id, and
// quorvane::MLCancellationError once `stop` is requested.
std::filesystem::path fetchCheckpoint(const quorvane::HubClient& hub, const std::string& repoId,
                                      const quorvane::HubClient::ProgressHandler& progress = {},
                                      std::stop_token stop = {});

// convertCheckpoint of `source`: a local folder when one exists at that path, otherwise a repository id
// fetched first. Throws std::runtime_error when `source` is neither a folder nor a repository id, and what
// fetchCheckpoint and convertCheckpoint throw.
void convertCheckpointFrom(const std::string& source, const std::filesystem::path& destination,
                           const CheckpointHub& hub = {}, const quorvane::HubClient::ProgressHandler& progress = {});

// Writes the variant folder at `destination`. Throws std::runtime_error naming the checkpoint and the
// problem when a file is missing or malformed, a tensor is missing or has the wrong shape, or the
// destination already holds files, and quorvane::MLCancellationError once `stop` is requested; nothing
// is left at `destination` then.
void convertCheckpoint(const std::filesystem::path& checkpoint, const std::filesystem::path& destination,
                       std::stop_token stop = {});

}  // namespace veltran::conversion
