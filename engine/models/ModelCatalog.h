#pragma once
// Questions about which models suit this machine: its hardware identifier, the recommended models from
// the built-in or the repository's device support configuration, and the model folder names available.
// Free functions without state; the remote ones block while they talk to the repository service, never
// fail (they log and fall back to the built-in configuration), and may run on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/Constants.h"
#include "engine/models/ModelSupport.h"

namespace veltran {

inline constexpr const char* kDefaultModelRepository = "quorvaneinc/veltran-coreml";
inline constexpr const char* kDefaultRevision = "main";

// The hardware model identifier of this machine.
std::string deviceName();

// The fallback configuration's entry for this machine; no network.
ModelSupport recommendedModels();

// The repository's configuration file merged with the fallback; the fallback itself when the file is
// missing, unreadable or malformed, or the service fails.
ModelSupportConfig fetchModelSupportConfig(
    const std::string& repository = kDefaultModelRepository,
    const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
    const std::optional<std::string>& token = std::nullopt,
    const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));

// fetchModelSupportConfig(...)'s entry for this machine.
ModelSupport recommendedRemoteModels(
    const std::string& repository = kDefaultModelRepository,
    const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
    const std::optional<std::string>& token = std::nullopt,
    const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));

// The model names supported on this machine that match any of the glob patterns, formatted by
// formatModelFiles.
std::vector<std::string> fetchAvailableModels(
    const std::string& repository = kDefaultModelRepository, const std::vector<std::string>& patterns = {"*"},
    const std::optional<std::filesystem::path>& downloadBase = std::nullopt,
    const std::optional<std::string>& token = std::nullopt,
    const std::string& remoteConfigName = std::string(Constants::defaultRemoteConfigName),
    const std::string& endpoint = std::string(Constants::defaultRemoteEndpoint));

// The distinct top-level folder names among `files` that name a model size, ordered by size (tiny first,
// names without a size last) and then alphabetically.
std::vector<std::string> formatModelFiles(const std::vector<std::string>& files);

}  // namespace veltran
