/*
 * Checks how a device name is turned into a default model and lists of supported and disabled
 * ones. A configuration holds device entries matched by identifier prefix, and from them derives
 * the list of known models and, for each device, the disabled ones. The tests cover the built-in
 * fallback, the merging of a remote configuration into it, and the JSON form, which carries only
 * what cannot be derived. Lookups without a configuration use the fallback.
 */
#include "engine/models/ModelSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine-support/base/Logging.h"

using namespace veltran;
using Names = std::vector<std::string>;

namespace {

// The order is part of the expectation: names appear as the devices first introduce them. The
// first four are exactly those of device 1, which the test below relies on when it takes the rest
// as disabled.
const Names kKnownModels = {"openai_whisper-base",
                            "openai_whisper-base.en",
                            "openai_whisper-tiny",
                            "openai_whisper-tiny.en",
                            "openai_whisper-small",
                            "openai_whisper-small.en",
                            "openai_whisper-large-v2_949MB",
                            "openai_whisper-large-v2_turbo_955MB",
                            "openai_whisper-large-v3_947MB",
                            "openai_whisper-large-v3_turbo_954MB",
                            "distil-whisper_distil-large-v3_594MB",
                            "distil-whisper_distil-large-v3_turbo_600MB",
                            "openai_whisper-large-v3-v20240930_626MB",
                            "openai_whisper-large-v3-v20240930_turbo_632MB",
                            "openai_whisper-large-v2",
                            "openai_whisper-large-v3",
                            "distil-whisper_distil-large-v3",
                            "openai_whisper-large-v2_turbo",
                            "openai_whisper-large-v3_turbo",
                            "distil-whisper_distil-large-v3_turbo",
                            "openai_whisper-large-v3-v20240930",
                            "openai_whisper-large-v3-v20240930_turbo"};

// Works on a copy, so the caller's list keeps its order.
Names sorted(Names names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ModelSupportTest, FallbackKnowsTwentyTwoModelsInDeviceOrder) {
  const auto& fallback = fallbackModelSupportConfig();
  EXPECT_EQ(fallback.repoName, "veltran-coreml-fallback");
  EXPECT_EQ(fallback.repoVersion, "0.4");
  ASSERT_EQ(fallback.deviceSupports.size(), 6u);
  EXPECT_EQ(fallback.knownModels, kKnownModels);
  EXPECT_EQ(knownModels(), kKnownModels);
  EXPECT_EQ(fallback.defaultSupport.models.defaultModel, "openai_whisper-base");
  // The default entry, used when no device matches, supports everything and so restricts nothing
  // on an unknown machine.
  EXPECT_EQ(fallback.defaultSupport.models.supported, kKnownModels);

  const auto& device1 = fallback.deviceSupports[0].models;
  EXPECT_EQ(device1.supported,
            (Names{"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny", "openai_whisper-tiny.en"}));
  // Disabled means known but not supported: 22 names less the 4 above leave 18. Both sides are
  // sorted because only the membership matters here.
  EXPECT_EQ(sorted(device1.disabled), sorted(Names(kKnownModels.begin() + 4, kKnownModels.end())));
  EXPECT_TRUE(fallback.deviceSupports[3].models.disabled.empty());
}

// Several identifiers can be a prefix of one name, and the longest decides, whatever the order of
// the devices. In each row the supported and disabled counts add up to the 22 known models.
TEST(ModelSupportTest, LongestIdentifierPrefixWins) {
  struct Case {
    const char* device;
    std::string defaultModel;
    size_t supported;
    size_t disabled;
  } cases[] = {
      {"Mac14,2", "openai_whisper-large-v3-v20240930", 22, 0},               // device 4
      {"MacBookPro18,3", "openai_whisper-large-v3-v20240930_626MB", 13, 9},  // device 3
      {"iPad13,18", "openai_whisper-base", 6, 16},                           // device 5
      {"iPad13,10", "openai_whisper-large-v3-v20240930_626MB", 13, 9},       // device 3 over device 5's "iPad13,1"
      {"iPad14,10", "openai_whisper-large-v3-v20240930", 22, 0},             // device 4 over device 6's "iPad14,1"
      {"iPhone11,8", "openai_whisper-tiny", 4, 18},                          // device 1
      {"Mac12,1", "openai_whisper-base", 22, 0},                             // no device: the default entry
      {"Standard PC (Q35 + ICH9, 2009)", "openai_whisper-base", 22, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    ModelSupport support = modelSupport(c.device);
    EXPECT_EQ(support.defaultModel, c.defaultModel);
    EXPECT_EQ(support.supported.size(), c.supported);
    EXPECT_EQ(support.disabled.size(), c.disabled);
    // The shorter query must agree with the full lookup, including the order of the disabled
    // names.
    auto [defaultModel, disabled] = defaultAndDisabledModels(c.device);
    EXPECT_EQ(defaultModel, c.defaultModel);
    EXPECT_EQ(disabled, support.disabled);
  }
}

TEST(ModelSupportTest, LookupLogsTheMatchOrTheFallbackToDefault) {
  std::vector<std::string> lines;
  auto& logging = quorvane::Logging::shared();
  // The debug level is set for the lookup messages and put back to none afterwards, since the
  // logger is shared with the other tests.
  logging.setLogLevel(quorvane::Logging::LogLevel::debug);
  logging.setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  modelSupport("iPhone13,2");
  modelSupport("Mac12,1");
  // The callback refers to a local vector, so it has to be removed before the function returns.
  logging.setLoggingCallback({});
  logging.setLogLevel(quorvane::Logging::LogLevel::none);
  // The message lists all identifiers of the matched device, not just the "iPhone13" that is the
  // prefix of the name looked up.
  EXPECT_EQ(
      lines,
      (Names{"Matched iPhone13,2 to devices: [\"iPhone13\", \"iPad13,1\", \"iPad13,2\", \"iPad13,18\", \"iPad13,19\"]",
             "No device support found for Mac12,1, using default"}));
}

// Merging needs both the family's repository name and the flag passed as true. The remote entry
// shares the identifier "Mac14" with fallback device 4, so the two become one and the total stays
// at six.
TEST(ModelSupportTest, RemoteConfigurationOfTheSameFamilyIsMergedWithTheFallback) {
  DeviceSupport remote{"M2+", {"Mac14", "NewMac1"}, {"new-default", {"new-model", "openai_whisper-tiny"}, {}}};
  ModelSupportConfig config("veltran-coreml", "1.0", {remote}, true);

  ASSERT_EQ(config.deviceSupports.size(), 6u);
  const auto& merged = config.deviceSupports[0];
  EXPECT_EQ(merged.chips, "M2+");
  EXPECT_EQ(merged.identifiers, (Names{"Mac14", "NewMac1"}));
  EXPECT_EQ(merged.models.defaultModel, "new-default");
  // The remote names come first in their own order, then those of fallback device 4 that are not
  // there yet. Tiny is in both lists and must appear only once.
  Names expected = {"new-model", "openai_whisper-tiny"};
  for (const auto& name : fallbackModelSupportConfig().deviceSupports[3].models.supported)
    if (name != "openai_whisper-tiny") expected.push_back(name);
  EXPECT_EQ(merged.models.supported, expected);
  // Fallback devices 1, 2, 3, 5 and 6 follow in order.
  const auto& fallback = fallbackModelSupportConfig().deviceSupports;
  // Position 0 is taken by the merged remote entry. Index 3 is missing from the loop below because
  // that fallback device was absorbed into it.
  size_t position = 1;
  for (size_t i : {0, 1, 2, 4, 5}) {
    EXPECT_EQ(config.deviceSupports[position].identifiers, fallback[i].identifiers);
    EXPECT_EQ(config.deviceSupports[position].models.supported, fallback[i].models.supported);
    ++position;
  }
  EXPECT_EQ(config.knownModels.front(), "new-model");
  // "NewMac1" exists only in the remote entry, so this lookup proves that the merged device
  // answers to identifiers the fallback does not have.
  EXPECT_EQ(config.modelSupport("NewMac1,1").defaultModel, "new-default");
  // Fallback devices are rebuilt against the larger known list: "new-model" is disabled on them.
  EXPECT_NE(std::find(config.deviceSupports[1].models.disabled.begin(), config.deviceSupports[1].models.disabled.end(),
                      "new-model"),
            config.deviceSupports[1].models.disabled.end());
}

// Either condition alone prevents the merge: a foreign repository name with the flag set, or the
// family's name with the flag off. In both, the single device and its two models are all there is.
TEST(ModelSupportTest, OtherConfigurationsAreUsedUnchanged) {
  DeviceSupport only{std::nullopt, {"Mac14"}, {"a", {"a", "b"}, {}}};
  for (const auto& config : {ModelSupportConfig("someone-else", "1", {only}, true),
                             ModelSupportConfig("veltran-coreml", "1", {only}, false)}) {
    SCOPED_TRACE(config.repoName);
    ASSERT_EQ(config.deviceSupports.size(), 1u);
    EXPECT_EQ(config.knownModels, (Names{"a", "b"}));
    EXPECT_EQ(config.modelSupport("Mac14,2").supported, (Names{"a", "b"}));
    // No identifier matches this phone, so the default entry answers: its model name is the
    // built-in one, while its supported list is the known models of the configuration passed in.
    ModelSupport other = modelSupport("iPhone11,2", &config);
    EXPECT_EQ(other.defaultModel, "openai_whisper-base");
    EXPECT_EQ(other.supported, (Names{"a", "b"}));
  }
}

// The unknown key "extra" is ignored, and the first device has no chips, which makes that field
// optional.
TEST(ModelSupportTest, JsonFormReadsWritesAndRejectsBadInput) {
  const std::string text = R"({"name": "custom", "version": "2", "extra": 1, "device_support": [
      {"identifiers": ["X1"], "models": {"default": "a", "supported": ["a", "b"]}},
      {"chips": "C", "identifiers": ["Y1"], "models": {"default": "c", "supported": ["c"]}}]})";
  ModelSupportConfig config = ModelSupportConfig::fromJSON(text);
  EXPECT_EQ(config.repoName, "custom");
  EXPECT_EQ(config.repoVersion, "2");
  ASSERT_EQ(config.deviceSupports.size(), 2u);
  EXPECT_EQ(config.deviceSupports[0].chips, std::nullopt);
  EXPECT_EQ(config.deviceSupports[1].chips, "C");
  // The text contains no disabled list. It is worked out from the known models a, b and c less
  // this device's own c.
  EXPECT_EQ(config.deviceSupports[1].models.disabled, (Names{"a", "b"}));

  auto written = nlohmann::json::parse(config.toJSON());
  // A missing value is left out altogether and not written as null.
  EXPECT_FALSE(written["device_support"][0].contains("chips"));
  EXPECT_EQ(written["device_support"][1]["chips"], "C");
  EXPECT_FALSE(written["device_support"][1]["models"].contains("disabled"));
  EXPECT_FALSE(written.contains("knownModels"));
  // The derived lists are not written, so equality here shows that reading rebuilds them from the
  // supported names.
  EXPECT_EQ(ModelSupportConfig::fromJSON(config.toJSON()).deviceSupports, config.deviceSupports);

  // In order: no name, a number as version, an object where the device list should be, a device
  // without supported models, a number as chips, and text that is not JSON.
  for (
      const std::string bad :
      {R"({"version": "1", "device_support": []})", R"({"name": "n", "version": 1, "device_support": []})",
       R"({"name": "n", "version": "1", "device_support": {}})",
       R"({"name": "n", "version": "1", "device_support": [{"identifiers": ["a"], "models": {"default": "x"}}]})",
       R"({"name": "n", "version": "1", "device_support": [{"chips": 3, "identifiers": [], "models": {"default": "x", "supported": []}}]})",
       "not json"}) {
    SCOPED_TRACE(bad);
    // The JSON library's own exceptions do not derive from std::invalid_argument, so they have to
    // be translated before they reach the caller.
    EXPECT_THROW(ModelSupportConfig::fromJSON(bad), std::invalid_argument);
  }
}

}  // namespace
