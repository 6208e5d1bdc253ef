#pragma once
// The device support configuration: which model folders of the model repository run on which machines,
// and which one is the default there. A configuration is built into the engine (the fallback); a newer
// one read from the repository's "config.json" is merged with it. Plain values; the fallback is built
// once on first use and may then be read from any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltran {

struct ModelSupport {
  std::string defaultModel;            // "default" in JSON: the folder name recommended for the device
  std::vector<std::string> supported;  // in configuration order
  std::vector<std::string> disabled;   // known models the device does not run; never in JSON
  bool operator==(const ModelSupport&) const = default;
};

struct DeviceSupport {
  std::optional<std::string> chips;      // informational only
  std::vector<std::string> identifiers;  // hardware model identifier prefixes
  ModelSupport models;
  bool operator==(const DeviceSupport&) const = default;
};

struct ModelSupportConfig {
  // Stores the devices, merged with the fallback's when `includeFallback` is set and the fallback's name
  // contains `repoName`; then derives knownModels, every device's disabled list and defaultSupport.
  ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                     bool includeFallback);

  // The JSON form ("name", "version", "device_support"); reading merges with the fallback. fromJSON
  // throws std::invalid_argument naming the problem when a required key is missing or mistyped.
  static ModelSupportConfig fromJSON(const std::string& text);
  std::string toJSON() const;

  // The models of the device whose identifier is the longest prefix of `deviceIdentifier` (the first
  // found on a tie), else defaultSupport's.
  ModelSupport modelSupport(const std::string& deviceIdentifier) const;

  std::string repoName;
  std::string repoVersion;
  std::vector<DeviceSupport> deviceSupports;
  std::vector<std::string> knownModels;
  DeviceSupport defaultSupport;
};

// Remote devices first (each extended by the supported list of the first fallback device sharing an
// identifier), then the fallback devices sharing no identifier with any remote device.
std::vector<DeviceSupport> mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                              const std::vector<DeviceSupport>& fallback);

// The built-in configuration "veltran-coreml-fallback" version "0.4".
const ModelSupportConfig& fallbackModelSupportConfig();
// The fallback's knownModels (22 names).
const std::vector<std::string>& knownModels();

// The given configuration's (else the fallback's) modelSupport(deviceIdentifier).
ModelSupport modelSupport(const std::string& deviceIdentifier, const ModelSupportConfig* config = nullptr);
// The same entry as the pair (default, disabled).
std::pair<std::string, std::vector<std::string>> defaultAndDisabledModels(const std::string& deviceIdentifier,
                                                                          const ModelSupportConfig* config = nullptr);

}  // namespace veltran
