/*
 * Exercises the model catalogue against a local hub server and, for the formatting and
 * recommendation helpers, with no server at all. The fixture publishes files into one repository,
 * fetches its support configuration through the server's endpoint and collects log lines, because
 * a failed fetch shows only in the log and in the fallback configuration it returns. Since the
 * logger is shared by the process, the callback is installed in set-up and removed in tear-down.
 * The published configurations name the current machine as their device, so the results do not
 * depend on where the tests run.
 */
#include "engine/models/ModelCatalog.h"

#include <gtest/gtest.h>

#include "engine-support/base/Logging.h"
#include "support/HubServerTest.h"

using namespace veltran;
using testsupport::HubServer;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

const std::string kRepo = "quorvaneinc/veltran-coreml";

// A remote configuration of the default repository's family whose one device is this machine.
std::string remoteConfig(const std::string& name, const Names& supported) {
  // Builds the inside of a JSON array, with the separator added only once something is there:
  // {"a", "b"} becomes "a", "b" in quotes. Names go in unescaped, so they must not contain quotes
  // or backslashes.
  std::string list;
  for (const auto& model : supported) list += (list.empty() ? "\"" : ", \"") + model + "\"";
  // The first supported name doubles as the default, so the list must not be empty: front() on an
  // empty vector is undefined.
  return R"({"name": ")" + name + R"(", "version": "0.5", "device_support": [{"identifiers": [")" + deviceName() +
         R"("], "models": {"default": ")" + supported.front() + R"(", "supported": [)" + list + "]}}]}";
}

class ModelCatalogTest : public testsupport::HubServerTest {
 protected:
  // The level has to be raised to info here, or the messages that the tests look for may never
  // reach the callback.
  void SetUp() override {
    HubServerTest::SetUp();
    auto& logging = quorvane::Logging::shared();
    logging.setLogLevel(quorvane::Logging::LogLevel::info);
    logging.setLoggingCallback([this](const std::string& line) {
      // Guards lines_ against a line arriving from another thread while logged() walks the vector.
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    // The callback captures this fixture, so it must be gone before the fixture is destroyed; the
    // shared logger lives on into the next test.
    quorvane::Logging::shared().setLoggingCallback({});
    HubServerTest::TearDown();
  }

  void publish(const std::string& path, const std::string& bytes) { HubServerTest::publish(kRepo, path, bytes); }
  ModelSupportConfig fetch(const std::string& configName = std::string(Constants::defaultRemoteConfigName)) {
    return fetchModelSupportConfig(kRepo, downloadBase(), std::nullopt, configName, server_->endpoint());
  }
  // Searches for a part of a line, over everything logged since the test began. Lines are not
  // cleared between the cases of a loop.
  bool logged(const std::string& part) {
    std::lock_guard lock(linesMutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const auto& line) { return line.find(part) != std::string::npos; });
  }

  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

TEST_F(ModelCatalogTest, RemoteConfigurationIsFetchedAndMerged) {
  publish("config.json", remoteConfig("veltran-coreml", {"openai_whisper-remote", "openai_whisper-tiny"}));
  // A model folder beside the configuration shows that fetching touches only the file that matches
  // the configuration name; its absence locally is checked below.
  publish("openai_whisper-base/AudioEncoder.mlmodelc/model.json", "{}");
  ModelSupportConfig config = fetch();
  EXPECT_EQ(config.repoName, "veltran-coreml");
  EXPECT_EQ(config.repoVersion, "0.5");
  EXPECT_EQ(config.deviceSupports.front().identifiers, Names{deviceName()});
  EXPECT_GE(config.deviceSupports.size(), 6u);  // fallback devices appended
  // Names from the remote configuration come before the built-in ones in the merged list.
  EXPECT_EQ(config.knownModels.front(), "openai_whisper-remote");
  EXPECT_TRUE(fs::exists(folder_ / "base/models" / kRepo / "config.json"));
  EXPECT_FALSE(fs::exists(folder_ / "base/models" / kRepo / "openai_whisper-base"));
  // The recommendation goes through the same remote configuration and looks up this machine, so it
  // yields the first name published above.
  EXPECT_EQ(recommendedRemoteModels(kRepo, downloadBase(), std::nullopt,
                                    std::string(Constants::defaultRemoteConfigName), server_->endpoint())
                .defaultModel,
            "openai_whisper-remote");
}

// No failure reaches the caller as an exception. The service error's expected text is also the
// start of the malformed file's line, so that case has to run first to prove anything.
TEST_F(ModelCatalogTest, EveryFailureFallsBackToTheBuiltInConfiguration) {
  struct Case {
    const char* name;
    std::string configFile;  // "" leaves the repository without one
    int listingStatus;
    std::string logLine;
  } cases[] = {
      {"no configuration file", "", 0,
       "No config files found matching \"config.json\" in quorvaneinc/veltran-coreml, using fallback"},
      {"service error", "{}", 500, "Fetch model support config failed with error: "},
      {"malformed file", R"({"name": "veltran-coreml"})", 0,
       "Fetch model support config failed with error: Invalid model support configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are emptied, so that neither a configuration published by the previous case nor a
    // local copy of it can satisfy this one.
    fs::remove_all(serverRoot());
    fs::remove_all(downloadBase());
    // Keeps the repository in existence with a file that is no configuration, so the first case
    // fails on the missing match and not on a missing repository.
    publish("openai_whisper-base/config.txt", "x");
    if (!c.configFile.empty()) publish("config.json", c.configFile);
    HubServer::Switches switches;
    switches.listingStatus = c.listingStatus;
    server_->setSwitches(switches);
    ModelSupportConfig config = fetch();
    EXPECT_EQ(config.repoName, "veltran-coreml-fallback");
    EXPECT_EQ(config.knownModels, knownModels());
    EXPECT_TRUE(logged(c.logLine));
  }
}

TEST_F(ModelCatalogTest, FirstOfSeveralMatchingConfigurationsIsUsed) {
  publish("a/config.json", remoteConfig("first", {"first-model"}));
  publish("config.json", remoteConfig("second", {"second-model"}));
  // The star also matches across a slash, so both the nested and the top-level file qualify.
  ModelSupportConfig config = fetch("*config.json");
  EXPECT_EQ(config.repoName, "first");
  EXPECT_TRUE(
      logged("Multiple config files found (2): [\"a/config.json\", \"config.json\"]. Using first matching file: "
             "a/config.json"));
}

TEST_F(ModelCatalogTest, AvailableModelsAreTheMachinesSupportedNamesMatchingThePatterns) {
  publish("config.json", remoteConfig("custom", {"openai_whisper-large-v3", "openai_whisper-base",
                                                 "openai_whisper-tiny.en", "openai_whisper-small", "unsized-model"}));
  Names available =
      fetchAvailableModels(kRepo, {"*tiny*", "*base", "*large*", "unsized*"}, downloadBase(), std::nullopt,
                           std::string(Constants::defaultRemoteConfigName), server_->endpoint());
  // Small matches no pattern, and unsized-model matches one but is dropped for having no
  // recognised size. The rest come out from tiny to large although the configuration lists large
  // first.
  EXPECT_EQ(available, (Names{"openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-large-v3"}));
}

// Paths are cut at the first slash, so two files under openai_whisper-tiny give one name, and
// README.md, having no folder, gives none. Input order does not matter: b_large-v2 is passed first
// and comes out last.
TEST(ModelCatalogFormatTest, FormatKeepsSizedTopLevelFoldersInSizeOrder) {
  EXPECT_EQ(formatModelFiles({"openai_whisper-small.en/AudioEncoder.mlmodelc/weights",
                              "openai_whisper-base/config.json", "openai_whisper-large-v3_947MB/x", "README.md"}),
            (Names{"openai_whisper-base", "openai_whisper-small.en", "openai_whisper-large-v3_947MB"}));
  EXPECT_EQ(formatModelFiles({"b_large-v2/x", "a_large/x", "openai_whisper-tiny.en/x", "openai_whisper-tiny/x",
                              "openai_whisper-tiny/y", "openai_whisper-medium/z", "openai_whisper-base.en/w"}),
            (Names{"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base.en", "openai_whisper-medium",
                   "a_large", "b_large-v2"}));
  // Neither entry has a slash, so a size word alone is not enough to count as a model folder.
  EXPECT_TRUE(formatModelFiles({"config.json", "tiny-but-no-slash"}).empty());
}

TEST(ModelCatalogLocalTest, RecommendedModelsComeFromTheFallbackForThisMachine) {
  EXPECT_EQ(recommendedModels(), fallbackModelSupportConfig().modelSupport(deviceName()));
}

}  // namespace
