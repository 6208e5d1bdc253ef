/*
 * Decides which models a device may run. A configuration comes from the built-in table or from
 * JSON; the constructor merges JSON entries with the table where it applies, collects the known
 * model names and derives each device's disabled list as the rest. modelSupport then picks the
 * entry whose identifier is the longest prefix of the device's own. The built-in configuration is
 * one shared object created on first use, and the free functions at the end turn to it when given
 * no configuration.
 */
#include "engine/models/ModelSupport.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"

namespace veltran {
namespace {

using Names = std::vector<std::string>;

// Also the key to merging: a configuration read from JSON is merged with the fallback when its
// name is part of this text, as "veltran-coreml" is.
constexpr const char* kFallbackName = "veltran-coreml-fallback";
constexpr const char* kFallbackVersion = "0.4";
constexpr const char* kDefaultModel = "openai_whisper-base";

Names concatenated(Names first, const Names& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The supported lists of the fallback's devices.
const Names kSmallDevices = {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny",
                             "openai_whisper-tiny.en"};
const Names kUpToSmall = {"openai_whisper-tiny",    "openai_whisper-tiny.en", "openai_whisper-base",
                          "openai_whisper-base.en", "openai_whisper-small",   "openai_whisper-small.en"};
// Built from kUpToSmall by a call at program start, so kUpToSmall has to stay above it: such
// objects in one file are initialised in order of definition.
const Names kCompressedLarge = concatenated(
    kUpToSmall, {"openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo_955MB",
                 "openai_whisper-large-v3_947MB", "openai_whisper-large-v3_turbo_954MB",
                 "distil-whisper_distil-large-v3_594MB", "distil-whisper_distil-large-v3_turbo_600MB",
                 "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB"});
const Names kM1 =
    concatenated(kUpToSmall, {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v3",
                              "openai_whisper-large-v3_947MB", "distil-whisper_distil-large-v3",
                              "distil-whisper_distil-large-v3_594MB", "openai_whisper-large-v3-v20240930_626MB"});
const Names kLaterApple = concatenated(
    kUpToSmall, {"openai_whisper-large-v2", "openai_whisper-large-v2_949MB", "openai_whisper-large-v2_turbo",
                 "openai_whisper-large-v2_turbo_955MB", "openai_whisper-large-v3", "openai_whisper-large-v3_947MB",
                 "openai_whisper-large-v3_turbo", "openai_whisper-large-v3_turbo_954MB",
                 "distil-whisper_distil-large-v3", "distil-whisper_distil-large-v3_594MB",
                 "distil-whisper_distil-large-v3_turbo", "distil-whisper_distil-large-v3_turbo_600MB",
                 "openai_whisper-large-v3-v20240930", "openai_whisper-large-v3-v20240930_turbo",
                 "openai_whisper-large-v3-v20240930_626MB", "openai_whisper-large-v3-v20240930_turbo_632MB"});

// A short identifier covers a family, so "iPad15" stands for the devices that start with it,
// except those that a longer identifier such as "iPad15,7" claims for another entry. The disabled
// lists stay empty because the constructor fills them.
std::vector<DeviceSupport> fallbackDevices() {
  return {
      {"A12, A13, S9, S10",
       {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
       {"openai_whisper-tiny", kSmallDevices, {}}},
      {"A16, A17 Pro, A18",
       {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
       {"openai_whisper-base", kCompressedLarge, {}}},
      {"M1",
       {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
        "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
        "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
        "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
       {"openai_whisper-large-v3-v20240930_626MB", kM1, {}}},
      {"M2, M3, M4",
       {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9", "iPad14,10",
        "iPad14,11", "iPad15", "iPad16"},
       {"openai_whisper-large-v3-v20240930", kLaterApple, {}}},
      {"A14", {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"}, {"openai_whisper-base", kUpToSmall, {}}},
      {"A15", {"iPhone14", "iPad14,1", "iPad14,2"}, {"openai_whisper-base", kCompressedLarge, {}}},
  };
}

// Compares whole identifiers, unlike the prefix test in modelSupport: "iPad15" and "iPad15,7" do
// not count as shared.
bool sharesIdentifier(const DeviceSupport& a, const DeviceSupport& b) {
  return std::any_of(a.identifiers.begin(), a.identifiers.end(), [&](const std::string& identifier) {
    return std::find(b.identifiers.begin(), b.identifiers.end(), identifier) != b.identifiers.end();
  });
}

// A missing key or a wrong type throws a nlohmann::json::exception, which fromJSON turns into
// std::invalid_argument.
template <typename T>
T required(const nlohmann::json& object, const char* key) {
  return object.at(key).get<T>();
}

DeviceSupport deviceFromJSON(const nlohmann::json& device) {
  DeviceSupport support;
  if (device.contains("chips") && !device.at("chips").is_null()) support.chips = device.at("chips").get<std::string>();
  support.identifiers = required<Names>(device, "identifiers");
  const auto& models = device.at("models");
  support.models.defaultModel = required<std::string>(models, "default");
  support.models.supported = required<Names>(models, "supported");
  return support;
}

nlohmann::json deviceToJSON(const DeviceSupport& device) {
  nlohmann::json json = {{"identifiers", device.identifiers},
                         {"models", {{"default", device.models.defaultModel}, {"supported", device.models.supported}}}};
  if (device.chips) json["chips"] = *device.chips;
  return json;
}

}  // namespace

// Remote entries come first and keep their own chips, identifiers and default model; a match only
// widens the supported list. With remote names a, b and fallback names b, c the entry supports a,
// b and c.
std::vector<DeviceSupport> mergeDeviceSupport(const std::vector<DeviceSupport>& remote,
                                              const std::vector<DeviceSupport>& fallback) {
  std::vector<DeviceSupport> merged;
  for (const auto& device : remote) {
    auto match =
        std::find_if(fallback.begin(), fallback.end(), [&](const auto& f) { return sharesIdentifier(device, f); });
    DeviceSupport entry = device;
    if (match != fallback.end()) {
      entry.models.supported = quorvane::orderedSet(concatenated(device.models.supported, match->models.supported));
      entry.models.disabled.clear();
    }
    merged.push_back(std::move(entry));
  }
  // One shared identifier is enough to leave out a fallback entry, along with its other
  // identifiers.
  for (const auto& device : fallback) {
    bool covered =
        std::any_of(remote.begin(), remote.end(), [&](const auto& r) { return sharesIdentifier(device, r); });
    if (!covered) merged.push_back(device);
  }
  return merged;
}

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version, std::vector<DeviceSupport> devices,
                                       bool includeFallback)
    : repoName(std::move(name)), repoVersion(std::move(version)), deviceSupports(std::move(devices)) {
  // The built-in configuration passes false for includeFallback: asking for the fallback while its
  // static object is still being constructed would re-enter that initialisation. The merge comes
  // before the name lists below, which have to include the added models.
  if (includeFallback && std::string(kFallbackName).find(repoName) != std::string::npos)
    deviceSupports = mergeDeviceSupport(deviceSupports, fallbackModelSupportConfig().deviceSupports);
  Names all;
  for (const auto& device : deviceSupports)
    all.insert(all.end(), device.models.supported.begin(), device.models.supported.end());
  knownModels = quorvane::orderedSet(all);
  // Each disabled list is what knownModels holds beyond the supported list: with a, b, c known and
  // a, c supported it is b. Whatever the caller put there is replaced.
  for (auto& device : deviceSupports) {
    std::unordered_set<std::string> supported(device.models.supported.begin(), device.models.supported.end());
    device.models.disabled.clear();
    for (const auto& model : knownModels)
      if (!supported.count(model)) device.models.disabled.push_back(model);
  }
  // A device that no entry matches may use every known model, with none disabled.
  defaultSupport = {std::nullopt, {}, {kDefaultModel, knownModels, {}}};
}

ModelSupportConfig ModelSupportConfig::fromJSON(const std::string& text) {
  try {
    auto json = nlohmann::json::parse(text);
    std::vector<DeviceSupport> devices;
    // Checked by hand because iterating over a JSON object would walk its values instead of
    // failing. This exception is not a JSON one, so it passes the catch below as it is.
    if (!json.at("device_support").is_array())
      throw std::invalid_argument("Invalid model support configuration: \"device_support\" is not an array");
    for (const auto& device : json.at("device_support")) devices.push_back(deviceFromJSON(device));
    return ModelSupportConfig(required<std::string>(json, "name"), required<std::string>(json, "version"),
                              std::move(devices), true);
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("Invalid model support configuration: ") + error.what());
  }
}

std::string ModelSupportConfig::toJSON() const {
  nlohmann::json devices = nlohmann::json::array();
  for (const auto& device : deviceSupports) devices.push_back(deviceToJSON(device));
  return nlohmann::json{{"name", repoName}, {"version", repoVersion}, {"device_support", devices}}.dump();
}

// The longest prefix wins, not the first one: "iPad14,10" starts with "iPad14,1" of one entry and
// "iPad14,10" of another, and the nine characters of the latter beat eight. At equal length the
// earlier entry stays.
ModelSupport ModelSupportConfig::modelSupport(const std::string& deviceIdentifier) const {
  const DeviceSupport* best = nullptr;
  size_t bestLength = 0;
  for (const auto& device : deviceSupports)
    for (const auto& identifier : device.identifiers)
      if (deviceIdentifier.rfind(identifier, 0) == 0 && (!best || identifier.size() > bestLength)) {
        best = &device;
        bestLength = identifier.size();
      }
  if (best) {
    quorvane::Logging::debug("Matched " + deviceIdentifier + " to devices: " + quorvane::quotedList(best->identifiers));
    return best->models;
  }
  quorvane::Logging::info("No device support found for " + deviceIdentifier + ", using default");
  return defaultSupport.models;
}

// The first call builds the object, with thread-safe initialisation, and it lives until the
// program ends, so references to it stay valid until then. That call has to come after the name
// lists above are initialised, hence not from a static initialiser in another source file.
const ModelSupportConfig& fallbackModelSupportConfig() {
  static const ModelSupportConfig fallback(kFallbackName, kFallbackVersion, fallbackDevices(), false);
  return fallback;
}

const std::vector<std::string>& knownModels() { return fallbackModelSupportConfig().knownModels; }

ModelSupport modelSupport(const std::string& deviceIdentifier, const ModelSupportConfig* config) {
  return (config ? *config : fallbackModelSupportConfig()).modelSupport(deviceIdentifier);
}

std::pair<std::string, std::vector<std::string>> defaultAndDisabledModels(const std::string& deviceIdentifier,
                                                                          const ModelSupportConfig* config) {
  ModelSupport support = modelSupport(deviceIdentifier, config);
  return {support.defaultModel, support.disabled};
}

}  // namespace veltran
