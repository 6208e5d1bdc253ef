#pragma once
// The engine's download of one model by name. A name is a variant folder of the model repository
// ("tiny", "openai_whisper-base"), or an official checkpoint ("small", "distil-large-v3",
// "openai/whisper-small"). The repository's matching variant folder is fetched into
// {downloadBase}/models/{repository} when it has one; otherwise the name's checkpoint is fetched and
// converted once into {downloadBase}/converted/{owner}_{name}, which later calls use without any network
// access. When the service cannot be reached, a complete folder already on disk is used. A folder is
// complete only with its completion stamp (CompletionStamp), written last. Keeps no state; the local
// folders are the cache. Blocks while it works; may run on any thread, and in many processes at once:
// one process prepares a model while the others wait for it (a FileLock in {downloadBase}/locks).

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "engine-support/base/Progress.h"
#include "engine-support/hub/RetryPolicy.h"
#include "engine/models/ModelCatalog.h"

namespace veltran {

using DownloadProgressCallback = std::function<void(const quorvane::Progress&)>;

// The local folder of the model `variant`. The repository folder is the one name found by
// "*<variant>/*", or failing that by "*openai*<variant>/*", among the first path components of the
// repository's files at "main" (a repository id given as the name is looked up as "<owner>_<name>").
// Progress covers the download and, for a checkpoint, its conversion; the callback runs on the
// downloading thread. Requests that fail on the way are tried again as `retry` says. A stop request ends
// the work, a wait included, with quorvane::MLCancellationError, leaving partial files that the next
// call resumes and never a folder that looks complete.
// Throws WhisperError (modelsUnavailable) when nothing matches, several folders match, or the model is
// not on disk and the service cannot be reached; a HubClientError of any other service failure, and a
// std::runtime_error of a checkpoint that cannot be converted, pass unchanged.
std::filesystem::path downloadModel(const std::string& variant,
                                    const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                    bool useBackgroundSession = false,
                                    const std::string& repository = kDefaultModelRepository,
                                    const std::optional<std::string>& token = std::nullopt,
                                    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
                                    const DownloadProgressCallback& progressCallback = {},
                                    std::stop_token stop = {}, const quorvane::RetryPolicy& retry = {});

// The model's complete folder already on disk, without network access: the converted checkpoint of the
// name, else the one local variant folder of the repository that the name matches. Absent when there is
// none or it is not complete.
std::optional<std::filesystem::path> localModelFolder(
    const std::string& variant, const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
    const std::string& repository = kDefaultModelRepository);

// The folder of a model that a caller names, for a run: the model's complete folder on disk, found
// without network access (localModelFolder); else, when `allowDownload`, the model downloaded
// (downloadModel, with its progress and stop request). Throws WhisperError (modelsUnavailable) naming
// the model and how to fetch it when it is not on disk and downloading is not allowed, and what
// downloadModel throws.
std::filesystem::path findOrDownloadModel(const std::string& variant,
                                          const std::optional<std::filesystem::path>& downloadBase,
                                          const std::string& repository, const std::optional<std::string>& token,
                                          const std::string& endpoint, bool allowDownload,
                                          const DownloadProgressCallback& progressCallback = {},
                                          std::stop_token stop = {}, const quorvane::RetryPolicy& retry = {});

// `path` when it is a folder. Throws WhisperError (modelsUnavailable) "Model folder not found at <path>"
// otherwise.
std::filesystem::path existingModelFolder(const std::filesystem::path& path);

}  // namespace veltran
