/*
 * Checks where the loader looks for a tokenizer, in which order, and when it turns to the
 * repository service. Each test lays out files under a fresh temporary root, calls the loader, and
 * compares both the folder it settled on and the debug lines it logged, which reveal the path of
 * the search. Tests that need downloads start a local server over a subfolder of the same root and
 * end early when it cannot run. Logging is shared by the whole process, so the fixture installs
 * its callback before each test and removes it afterwards.
 */
#include "engine/text/TokenizerLoader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "engine-support/base/Logging.h"
#include "engine-support/hub/HubClient.h"
#include "engine/common/WhisperError.h"
#include "support/HubServer.h"
#include "support/TokenizerTestData.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;
using quorvane::Logging;

// A temporary tokenizer folder and the debug lines logged while a test runs.
class TokenizerLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string of its
    // own. The returned pointer refers to that same buffer and is copied into root_ before the
    // string goes away.
    std::string pattern = (fs::temp_directory_path() / "veltran-tokenizer-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
    Logging::shared().setLoggingCallback([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    // The callback holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed; a later log line would otherwise write to a dead object.
    Logging::shared().setLoggingCallback({});
    Logging::shared().setLogLevel(Logging::LogLevel::none);
    fs::remove_all(root_);
  }

  // Puts tokenizer.json (a copy of the generated one, or the given text) and, unless told otherwise,
  // tokenizer_config.json into the folder.
  static void placeTokenizer(const fs::path& folder, bool withConfig = true, const std::string& text = "") {
    fs::create_directories(folder);
    // Empty text selects the full copy, so this helper cannot write an empty tokenizer.json.
    // copy_file throws when the target already exists, so a folder that is filled again has to be
    // cleared first.
    if (text.empty()) fs::copy_file(tokenizer_test_data::whisperTokenizerJson(), folder / "tokenizer.json");
    else std::ofstream(folder / "tokenizer.json") << text;
    if (withConfig) std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class": "WhisperTokenizer"})";
  }

  // Starts the local repository service serving root_/server; skips the test when it cannot start.
  void startHub() {
    hub_ = std::make_unique<testsupport::HubServer>(root_ / "server");
    try {
      hub_->start();
    } catch (const std::exception& error) {
      // GTEST_SKIP returns from this helper only. Callers must test IsSkipped() themselves and
      // return, or they would go on with a server that is not running.
      GTEST_SKIP() << "The local Hub server cannot start: " << error.what();
    }
  }

  // Builds the line the loader is expected to log for one folder. It is compared as a whole, so
  // its wording must match the loader's exactly.
  std::string check(const fs::path& folder, bool found) const {
    return "Checking for local tokenizer at " + (folder / "tokenizer.json").string() + " - " +
           (found ? "found" : "not found");
  }

  fs::path root_;
  // Kept in the order logged; tests rely on positions in it.
  std::vector<std::string> lines_;
  // Null until startHub() is called.
  std::unique_ptr<testsupport::HubServer> hub_;
};

TEST_F(TokenizerLoaderTest, namesTheRepositoryOfEveryVariant) {
  const std::pair<ModelVariant, std::string> cases[] = {
      {ModelVariant::tiny, "openai/whisper-tiny"},       {ModelVariant::tinyEn, "openai/whisper-tiny.en"},
      {ModelVariant::base, "openai/whisper-base"},       {ModelVariant::baseEn, "openai/whisper-base.en"},
      {ModelVariant::small, "openai/whisper-small"},     {ModelVariant::smallEn, "openai/whisper-small.en"},
      {ModelVariant::medium, "openai/whisper-medium"},   {ModelVariant::mediumEn, "openai/whisper-medium.en"},
      {ModelVariant::large, "openai/whisper-large"},     {ModelVariant::largev2, "openai/whisper-large-v2"},
      {ModelVariant::largev3, "openai/whisper-large-v3"},
  };
  for (const auto& [variant, name] : cases) EXPECT_EQ(tokenizerNameForVariant(variant), name);
  // A repository's files belong in "models" under the base folder, followed by the repository name
  // with its slash kept as a subfolder.
  EXPECT_EQ(repositoryLocation("openai/whisper-base", fs::path("/base")), fs::path("/base/models/openai/whisper-base"));
}

TEST_F(TokenizerLoaderTest, prefersTheRepositoryCopyUnderTheTokenizerFolder) {
  const fs::path hubCopy = root_ / "models/openai/whisper-base";
  placeTokenizer(hubCopy);
  placeTokenizer(root_);
  auto tokenizer = loadTokenizer(ModelVariant::base, root_, {}, false);
  EXPECT_EQ(tokenizer->tokenizerFolder(), hubCopy);
  EXPECT_EQ(tokenizer->specialTokens().startOfTranscriptToken, 50258);
  // Both folders hold a usable tokenizer, yet only one check is logged: the search stops at the
  // first hit and never reaches root_.
  EXPECT_EQ(lines_, (std::vector<std::string>{check(hubCopy, true), "Found local tokenizer at " + hubCopy.string(),
                                               "Loading tokenizer from " + hubCopy.string()}));
}

TEST_F(TokenizerLoaderTest, searchesTheTokenizerFolderThenTheExtraFolders) {
  const fs::path hubCopy = root_ / "models/openai/whisper-tiny.en";
  // The folder named empty is never created, so a search path that does not exist must count as
  // "not found" rather than stop the search.
  const fs::path empty = root_ / "empty", model = root_ / "model";
  placeTokenizer(model);
  auto tokenizer = loadTokenizer(ModelVariant::tinyEn, root_, {empty, model}, false);
  EXPECT_EQ(tokenizer->tokenizerFolder(), model);
  EXPECT_EQ(lines_, (std::vector<std::string>{check(hubCopy, false), check(root_, false), check(empty, false),
                                               check(model, true), "Found local tokenizer at " + model.string(),
                                               "Loading tokenizer from " + model.string()}));
}

TEST_F(TokenizerLoaderTest, withoutATokenizerFolderLooksUnderTheDefaultCache) {
  const char* previous = getenv("XDG_CACHE_HOME");
  // The value is copied because a later setenv may invalidate the pointer from getenv. After that
  // the pointer serves only to tell an unset variable from an empty one.
  std::string saved = previous ? previous : "";
  setenv("XDG_CACHE_HOME", root_.c_str(), 1);
  const fs::path hubCopy = root_ / "veltran/models/openai/whisper-small";
  placeTokenizer(hubCopy);
  auto tokenizer = loadTokenizer(ModelVariant::small, std::nullopt, {}, false);
  // Restored before the expectation, as the environment belongs to the whole process.
  if (previous) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(tokenizer->tokenizerFolder(), hubCopy);
}

TEST_F(TokenizerLoaderTest, unusableLocalFilesAreReplacedFromTheRepositoryService) {
  struct Case {
    std::string name;
    bool withConfig;
    std::string tokenizerText;
    // Only the start of the line is compared, since the rest may name a path or a parser message.
    std::string expectedLine;
  };
  const Case cases[] = {
      {"no configuration", false, "", "Tokenizer configuration not found in local config"},
      {"truncated", true, R"({"model": {"vocab": {)",
       "Error loading local tokenizer: Invalid tokenizer file "},
      {"malformed", true, R"({"model": {"vocab": {"a": 0}, "merges": [7]}})",
       "Error loading local tokenizer: Invalid tokenizer file "},
  };
  startHub();
  if (IsSkipped()) return;
  // The server's copy is complete, so whatever is wrong with the local files, a download can
  // repair it.
  placeTokenizer(root_ / "server/openai/whisper-medium");
  const std::string endpoint = hub_->endpoint();
  const fs::path hubCopy = root_ / "models/openai/whisper-medium";
  for (const auto& c : cases) {
    // Clears what the previous case downloaded. Without this the copy in placeTokenizer would find
    // an existing file, and a case could pass on files left over from the one before.
    fs::remove_all(root_ / "models");
    placeTokenizer(hubCopy, c.withConfig, c.tokenizerText);
    lines_.clear();
    auto tokenizer = loadTokenizer(ModelVariant::medium, root_, {}, false, endpoint);
    EXPECT_EQ(tokenizer->tokenizerFolder(), hubCopy) << c.name;
    EXPECT_EQ(tokenizer->specialTokens().endToken, 50257) << c.name;
    // Equal bytes show that the damaged file was overwritten by the served one and not merely
    // bypassed in memory.
    EXPECT_EQ(testsupport::readFileBytes(hubCopy / "tokenizer.json"),
              testsupport::readFileBytes(tokenizer_test_data::whisperTokenizerJson()))
        << c.name;
    // Fatal because the lines below index lines_. A found tokenizer logs its check and its "Found"
    // line at positions 0 and 1, so the complaint comes at 2 and the switch to the Hub at 3.
    ASSERT_GT(lines_.size(), 4u) << c.name;  // the repository client's own lines follow
    EXPECT_EQ(lines_[2].substr(0, c.expectedLine.size()), c.expectedLine) << c.name << ": " << lines_[2];
    EXPECT_EQ(lines_[3], "Downloading tokenizer from Hub at " + hubCopy.string()) << c.name;
  }
}

TEST_F(TokenizerLoaderTest, aFailedFetchIsPassedOnAfterTheLocalSearch) {
  startHub();
  if (IsSkipped()) return;
  const std::string endpoint = hub_->endpoint();
  try {
    loadTokenizer(ModelVariant::largev3, root_, {root_ / "nothing"}, false, endpoint);
    ADD_FAILURE() << "loaded a tokenizer that exists nowhere";
  } catch (const quorvane::HubClientError& error) {
    EXPECT_EQ(error.kind(), quorvane::HubClientError::Kind::notFound);
    EXPECT_NE(std::string(error.what()).find("openai/whisper-large-v3"), std::string::npos) << error.what();
  }
  const fs::path hubCopy = root_ / "models/openai/whisper-large-v3";
  // Three checks, the "No tokenizer found" line and the download line make five. Taking the
  // minimum keeps resize from padding a shorter log with empty strings.
  lines_.resize(std::min<size_t>(lines_.size(), 5));  // the repository client's own lines follow
  EXPECT_EQ(lines_, (std::vector<std::string>{check(hubCopy, false), check(root_, false),
                                               check(root_ / "nothing", false),
                                               "No tokenizer found in any local search paths",
                                               "Downloading tokenizer from Hub at " + hubCopy.string()}));
}

TEST_F(TokenizerLoaderTest, aRepositoryWithoutTokenizerConfigurationIsUnusable) {
  startHub();
  if (IsSkipped()) return;
  const std::string endpoint = hub_->endpoint();
  // Only tokenizer.json is put on the server. The fetch function is then called directly, so no
  // local search takes part in the result.
  testsupport::writeRepositoryFile(root_ / "server", "openai/whisper-tiny", "tokenizer.json",
                                   testsupport::readFileBytes(tokenizer_test_data::whisperTokenizerJson()));
  try {
    fetchTokenizerFromHub("openai/whisper-tiny", root_, false, endpoint);
    ADD_FAILURE() << "loaded without tokenizer_config.json";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.errorCase(), WhisperError::Case::tokenizerUnavailable);
    EXPECT_EQ(error.message(), "Repository openai/whisper-tiny at " + endpoint + " has no tokenizer_config.json");
  }
}

}  // namespace
}  // namespace veltran
