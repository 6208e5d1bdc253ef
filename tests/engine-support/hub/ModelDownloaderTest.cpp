/*
 * Checks how a model description becomes a download pattern and a folder, then runs the downloader
 * against a local test server holding a small repository. The fixture publishes the files and
 * creates the downloader; the tests then compare the folders on disk and the number of requests
 * the server saw. An unchanged request count is the proof that an answer came from disk. Failures
 * are told apart by type: the downloader's own errors carry fixed messages, while errors from the
 * hub service pass through as they are.
 */
#include "engine-support/hub/ModelDownloader.h"

#include <gtest/gtest.h>

#include "support/HubServerTest.h"

using namespace quorvane;
using testsupport::HubServer;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "owner/catalog";

TEST(ModelInfoTest, DerivedTextsAndPaths) {
  // A missing version or variant becomes a * in the pattern, which keeps its depth, but is left
  // out of the description and the path.
  ModelInfo onlyName{std::nullopt, std::nullopt, "m", MLComputeUnits::cpuOnly};
  EXPECT_EQ(onlyName.downloadPattern(), "m/*/*/*");
  EXPECT_EQ(onlyName.description(), "m");
  EXPECT_EQ(onlyName.debugDescription(), "ModelInfo(name: m, version: nil, variant: nil, computeUnits: cpuOnly)");
  EXPECT_EQ(onlyName.modelURL("/base"), fs::path("/base/m"));

  ModelInfo full{"v2", "q8", "whisper", MLComputeUnits::cpuAndNeuralEngine};
  EXPECT_EQ(full.downloadPattern(), "whisper/v2/q8/*");
  EXPECT_EQ(full.description(), "whisper/v2/q8");
  EXPECT_EQ(full.debugDescription(),
            "ModelInfo(name: whisper, version: v2, variant: q8, computeUnits: cpuAndNeuralEngine)");
  EXPECT_EQ(full.modelURL("/base"), fs::path("/base/whisper/v2/q8"));

  // The cast makes a value without a name, which must print as unknown.
  ModelInfo versionOnly{"v2", std::nullopt, "whisper", static_cast<MLComputeUnits>(9)};
  EXPECT_EQ(versionOnly.downloadPattern(), "whisper/v2/*/*");
  EXPECT_EQ(versionOnly.description(), "whisper/v2");
  EXPECT_NE(versionOnly.debugDescription().find("computeUnits: unknown"), std::string::npos);
}

TEST(ModelInfoTest, FindBaseFolderWalksUpToTheModelName) {
  ModelInfo info{std::nullopt, std::nullopt, "whisper", MLComputeUnits::all};
  // The search climbs from the file to the folder called whisper and returns that folder's parent,
  // so the version and variant folders below it don't matter.
  EXPECT_EQ(info.findBaseFolder("/cache/models/whisper/v2/q8/AudioEncoder.mlmodelc"), fs::path("/cache/models"));
  EXPECT_EQ(info.findBaseFolder("relative/whisper"), fs::path("relative"));
  EXPECT_EQ(info.findBaseFolder("/cache/other/v2"), std::nullopt);
  EXPECT_EQ(info.findBaseFolder("whisper"), std::nullopt);  // fewer than two components
}

class ModelDownloaderTest : public testsupport::HubServerTest {
 protected:
  // Two files match whisper_ and one lies under other, so a test can see both that the wanted
  // files arrive and that unrelated ones stay away.
  void writeRepositories() override {
    publish(kRepo, "whisper/v1/q8/AudioEncoder.mlmodelc/model.json", "{}");
    publish(kRepo, "whisper/v1/q8/AudioEncoder.mlmodelc/weights.bin", "0123");
    publish(kRepo, "other/v1/q8/TextDecoder.mlmodelc/model.json", "{}");
  }
  // The base class must run first because the downloader needs the endpoint of its server. If it
  // skips the test, server_ is not touched and downloader_ stays null.
  void SetUp() override {
    HubServerTest::SetUp();
    if (!IsSkipped())
      downloader_ = std::make_unique<ModelDownloader>(server_->endpoint(), kRepo, std::nullopt, "main", false);
  }

  size_t requestCount() const { return server_->requests().size(); }

  std::unique_ptr<ModelDownloader> downloader_;
  const ModelInfo whisper_{"v1", "q8", "whisper", MLComputeUnits::all};
};

TEST_F(ModelDownloaderTest, ResolveModelDownloadsOnceThenAnswersFromTheCache) {
  std::vector<ModelState> states;
  // The slash in kRepo splits it into two folders, giving models/owner/catalog below the download
  // base, followed by the file's path in the repository.
  fs::path expected = downloadBase() / "models" / kRepo / "whisper/v1/q8/AudioEncoder.mlmodelc";
  EXPECT_EQ(downloader_->resolveModel("AudioEncoder", whisper_, std::nullopt, downloadBase(), true,
                                      [&](ModelState state) { states.push_back(state); }),
            expected);
  EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
  EXPECT_TRUE(fs::exists(expected / "weights.bin"));
  EXPECT_FALSE(fs::exists(downloadBase() / "models" / kRepo / "other"));

  size_t before = requestCount();
  // With download off, a cache miss would throw here, so getting the path back means the files of
  // the first call were found.
  EXPECT_EQ(downloader_->resolveModel("AudioEncoder", whisper_, std::nullopt, downloadBase(), false), expected);
  EXPECT_EQ(requestCount(), before);
}

TEST_F(ModelDownloaderTest, ResolveModelPrefersTheGivenModelFolder) {
  fs::path local = folder_ / "local";
  // An empty folder is enough: the model counts as present because its path exists, whatever it
  // contains. Download is on, so the zero requests below show that the local folder is tried
  // first.
  fs::create_directories(local / "whisper/v1/q8/AudioEncoder.mlmodelc");
  EXPECT_EQ(downloader_->resolveModel("AudioEncoder", whisper_, local, downloadBase(), true),
            local / "whisper/v1/q8/AudioEncoder.mlmodelc");
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ModelDownloaderTest, FailuresCarryTheirMessages) {
  // The calls are stored as functions so that they run inside the try block of the loop, not while
  // the table is built.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"nothing local, download disabled",
       [&] { downloader_->resolveModel("AudioEncoder", whisper_, std::nullopt, downloadBase(), false); },
       "No model found for AudioEncoder (download disabled)"},
      {"downloaded but the file is missing",
       [&] { downloader_->resolveModel("TextDecoder", whisper_, std::nullopt, downloadBase(), true); },
       "No model found for TextDecoder"},
      {"no matching files",
       [&] {
         // Here the listing itself succeeds; the error comes from no file name matching the
         // pattern, which the message quotes in full.
         downloader_->downloadModel({std::nullopt, std::nullopt, "zz", MLComputeUnits::all}, downloadBase());
       },
       "No models found matching \"zz/*/*/*\" in owner/catalog"},
      {"repository not cached, download disabled",
       [&] { downloader_->resolveRepo({"whisper/*"}, folder_ / "empty", false); },
       "No local models found for repo 'owner/catalog' and download is disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ModelDownloaderError& error) {
      EXPECT_EQ(error.description(), c.message);
    }
  }
}

TEST_F(ModelDownloaderTest, ResolveRepoUsesTheCacheOnlyForPatternsWithAFixedFolder) {
  fs::path repoFolder = downloadBase() / "models" / kRepo;
  EXPECT_EQ(downloader_->resolveRepo({"whisper/v1/*"}, downloadBase(), true), repoFolder);
  EXPECT_TRUE(fs::exists(repoFolder / "whisper/v1/q8/AudioEncoder.mlmodelc/weights.bin"));
  EXPECT_FALSE(fs::exists(repoFolder / "other"));

  size_t before = requestCount();
  EXPECT_EQ(downloader_->resolveRepo({"whisper/v1/*"}, downloadBase(), false), repoFolder);
  EXPECT_EQ(requestCount(), before);

  // A leading wildcard can never be checked locally: it always downloads, or fails without download.
  EXPECT_THROW(downloader_->resolveRepo({"*/v1/*"}, downloadBase(), false), ModelDownloaderError);
  // The refusal comes before the server is contacted, so the count still equals the one taken
  // earlier.
  EXPECT_EQ(requestCount(), before);
  // The whisper files are already cached, yet this call goes to the server and adds the other
  // model, which a local check would have missed.
  downloader_->resolveRepo({"*/v1/*"}, downloadBase(), true);
  EXPECT_GT(requestCount(), before);
  EXPECT_TRUE(fs::exists(repoFolder / "other/v1/q8/TextDecoder.mlmodelc/model.json"));
}

TEST_F(ModelDownloaderTest, FetchFilenamesListsAtTheRevisionAndPassesServiceErrors) {
  // Names come back as full paths from the root of the repository, not relative to the matched
  // folder.
  EXPECT_EQ(downloader_->fetchFilenames({"other/*"}, downloadBase()),
            (std::vector<std::string>{"other/v1/q8/TextDecoder.mlmodelc/model.json"}));
  EXPECT_EQ(server_->countRequests("GET", "/api/models/owner/catalog/revision/main"), 1u);
  HubServer::Switches failing;
  // With the listing answering 500, the error must arrive as HubClientError, not wrapped in
  // ModelDownloaderError.
  failing.listingStatus = 500;
  server_->setSwitches(failing);
  EXPECT_THROW(downloader_->fetchFilenames({"*"}, downloadBase()), HubClientError);
}

}  // namespace
