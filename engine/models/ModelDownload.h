#pragma once
// The engine's download of one model variant: finds the single folder of the model repository whose
// name matches the variant and fetches it into {downloadBase}/models/{repository}. Keeps no state; the
// local folder is the cache. Blocks while it talks to the service; may run on any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine-support/base/Progress.h"
#include "engine/models/ModelCatalog.h"

namespace veltran {

using DownloadProgressCallback = std::function<void(const quorvane::Progress&)>;

// The local folder of the variant. The folder is the one name found by "*<variant>/*", or failing that
// by "*openai*<variant>/*", among the first path components of the repository's files at "main".
// Throws WhisperError (modelsUnavailable) when no folder or several match; a HubClientError from the
// service passes unchanged. The progress callback runs on the downloading thread.
std::filesystem::path downloadModel(const std::string& variant,
                                    const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
                                    bool useBackgroundSession = false,
                                    const std::string& repository = kDefaultModelRepository,
                                    const std::optional<std::string>& token = std::nullopt,
                                    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint),
                                    const DownloadProgressCallback& progressCallback = {});

}  // namespace veltran
