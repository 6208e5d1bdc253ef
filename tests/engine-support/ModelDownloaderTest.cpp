/*
 * Checks how a model's name, version and variant turn into glob patterns and paths, and how models
 * are found on disk or downloaded. The fixture tests publish a small repository in a temporary
 * folder, serve it from a local Hub server and point a downloader at that server's endpoint.
 * Comparing the server's request count before and after a call tells an answer taken from disk
 * from one that used the network. SetUp has to start the server before it builds the downloader,
 * which needs the endpoint.
 */
#include "engine-support/ModelDownloader.h"

#include <gtest/gtest.h>

#include "support/HubServer.h"

using namespace quorvane;
using testsupport::HubServer;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "owner/catalog";

TEST(ModelInfoTest, DerivedTextsAndPaths) {
  ModelInfo onlyName{std::nullopt, std::nullopt, "m", MLComputeUnits::cpuOnly};
  EXPECT_EQ(onlyName.downloadPattern(), "m/*/*/*");
  EXPECT_EQ(onlyName.description(), "m");
  EXPECT_EQ(onlyName.debugDescription(), "ModelInfo(name: m, version: nil, variant: nil, computeUnits: cpuOnly)");
  EXPECT_EQ(onlyName.modelURL("/base"), fs::path("/base/m"));

  ModelInfo full{"v2", "q8", "whisper", MLComputeUnits::cpuAndNeuralEngine};
  EXPECT_EQ(full.downloadPattern(), "whisper/v2/q8/*");
  EXPECT_EQ(full.description(), "whisper/v2/q8");
  EXPECT_EQ(full.debugDescription(), "ModelInfo(name: whisper, version: v2, variant: q8, computeUnits: cpuAndNeuralEngine)");
  EXPECT_EQ(full.modelURL("/base"), fs::path("/base/whisper/v2/q8"));

  ModelInfo versionOnly{"v2", std::nullopt, "whisper", static_cast<MLComputeUnits>(9)};
  EXPECT_EQ(versionOnly.downloadPattern(), "whisper/v2/*/*");
  EXPECT_EQ(versionOnly.description(), "whisper/v2");
  EXPECT_NE(versionOnly.debugDescription().find("computeUnits: unknown"), std::string::npos);
}

TEST(ModelInfoTest, FindBaseFolderWalksUpToTheModelName) {
  ModelInfo info{std::nullopt, std::nullopt, "whisper", MLComputeUnits::all};
  // The search climbs from the file through q8 and v2 to the component equal to the model name,
  // and returns that component's parent, /cache/models.
  EXPECT_EQ(info.findBaseFolder("/cache/models/whisper/v2/q8/AudioEncoder.mlmodelc"), fs::path("/cache/models"));
  EXPECT_EQ(info.findBaseFolder("relative/whisper"), fs::path("relative"));
  // No component equals "whisper", so the climb ends without a result.
  EXPECT_EQ(info.findBaseFolder("/cache/other/v2"), std::nullopt);
  EXPECT_EQ(info.findBaseFolder("whisper"), std::nullopt);  // fewer than two components
}

class ModelDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testsupport::makeTemporaryFolder("model-downloader");
    base_ = folder_ / "base";
    testsupport::writeRepositoryFile(folder_ / "server", kRepo, "whisper/v1/q8/AudioEncoder.mlmodelc/model.json", "{}");
    testsupport::writeRepositoryFile(folder_ / "server", kRepo, "whisper/v1/q8/AudioEncoder.mlmodelc/weights.bin", "0123");
    testsupport::writeRepositoryFile(folder_ / "server", kRepo, "other/v1/q8/TextDecoder.mlmodelc/model.json", "{}");
    server_ = std::make_unique<HubServer>(folder_ / "server");
    try {
      server_->start();
    } catch (const std::exception& error) {
      // GTEST_SKIP returns from SetUp, so downloader_ stays null. That does no harm because the
      // test body is not run after a skip, while TearDown still is.
      GTEST_SKIP() << "The local Hub server cannot start: " << error.what();
    }
    downloader_ = std::make_unique<ModelDownloader>(server_->endpoint(), kRepo, std::nullopt, "main", false);
  }
  void TearDown() override {
    // The server goes first, since it was given a folder inside the tree that the next line
    // deletes.
    server_.reset();
    fs::remove_all(folder_);
  }

  // Taken before and after a call, this number shows whether the call sent any request, a listing
  // included.
  size_t requestCount() const { return server_->requests().size(); }

  fs::path folder_, base_;
  std::unique_ptr<HubServer> server_;
  std::unique_ptr<ModelDownloader> downloader_;
  const ModelInfo whisper_{"v1", "q8", "whisper", MLComputeUnits::all};
};

TEST_F(ModelDownloaderTest, ResolveModelDownloadsOnceThenAnswersFromTheCache) {
  std::vector<ModelState> states;
  fs::path expected = base_ / "models" / kRepo / "whisper/v1/q8/AudioEncoder.mlmodelc";
  EXPECT_EQ(downloader_->resolveModel("AudioEncoder", whisper_, std::nullopt, base_, true,
                                      [&](ModelState state) { states.push_back(state); }),
            expected);
  // The whole sequence is compared, so a repeated or extra state fails the test as well as a
  // missing one.
  EXPECT_EQ(states, (std::vector<ModelState>{ModelState::downloading, ModelState::downloaded}));
  EXPECT_TRUE(fs::exists(expected / "weights.bin"));
  EXPECT_FALSE(fs::exists(base_ / "models" / kRepo / "other"));

  size_t before = requestCount();
  // Download is disabled here, so the files stored by the first call have to be enough. The
  // unchanged request count shows that not even the file list was asked for.
  EXPECT_EQ(downloader_->resolveModel("AudioEncoder", whisper_, std::nullopt, base_, false), expected);
  EXPECT_EQ(requestCount(), before);
}

TEST_F(ModelDownloaderTest, ResolveModelPrefersTheGivenModelFolder) {
  fs::path local = folder_ / "local";
  // An empty folder is enough: its existence decides, not its contents. Download is allowed and
  // base_ holds nothing, so zero requests show that the given folder is tried first.
  fs::create_directories(local / "whisper/v1/q8/AudioEncoder.mlmodelc");
  EXPECT_EQ(downloader_->resolveModel("AudioEncoder", whisper_, local, base_, true),
            local / "whisper/v1/q8/AudioEncoder.mlmodelc");
  EXPECT_EQ(requestCount(), 0u);
}

TEST_F(ModelDownloaderTest, FailuresCarryTheirMessages) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"nothing local, download disabled",
       [&] { downloader_->resolveModel("AudioEncoder", whisper_, std::nullopt, base_, false); },
       "No model found for AudioEncoder (download disabled)"},
      {"downloaded but the file is missing",
       [&] { downloader_->resolveModel("TextDecoder", whisper_, std::nullopt, base_, true); },
       "No model found for TextDecoder"},
      {"no matching files",
       [&] { downloader_->downloadModel({std::nullopt, std::nullopt, "zz", MLComputeUnits::all}, base_); },
       "No models found matching \"zz/*/*/*\" in owner/catalog"},
      {"repository not cached, download disabled",
       [&] { downloader_->resolveRepo({"whisper/*"}, folder_ / "empty", false); },
       "No local models found for repo 'owner/catalog' and download is disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // ADD_FAILURE records the problem without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const ModelDownloaderError& error) {
      EXPECT_EQ(error.description(), c.message);
    }
  }
}

TEST_F(ModelDownloaderTest, ResolveRepoUsesTheCacheOnlyForPatternsWithAFixedFolder) {
  fs::path repoFolder = base_ / "models" / kRepo;
  // The text before the wildcard names a real folder, whisper/v1, which can be looked up on disk.
  // It does not exist yet, so this first call downloads.
  EXPECT_EQ(downloader_->resolveRepo({"whisper/v1/*"}, base_, true), repoFolder);
  EXPECT_TRUE(fs::exists(repoFolder / "whisper/v1/q8/AudioEncoder.mlmodelc/weights.bin"));
  EXPECT_FALSE(fs::exists(repoFolder / "other"));

  size_t before = requestCount();
  EXPECT_EQ(downloader_->resolveRepo({"whisper/v1/*"}, base_, false), repoFolder);
  EXPECT_EQ(requestCount(), before);

  // A leading wildcard can never be checked locally: it always downloads, or fails without download.
  EXPECT_THROW(downloader_->resolveRepo({"*/v1/*"}, base_, false), ModelDownloaderError);
  EXPECT_EQ(requestCount(), before);
  // The same pattern now reaches the server although whisper/v1 is already stored, and it brings
  // in the "other" files that the narrower pattern left out.
  downloader_->resolveRepo({"*/v1/*"}, base_, true);
  EXPECT_GT(requestCount(), before);
  EXPECT_TRUE(fs::exists(repoFolder / "other/v1/q8/TextDecoder.mlmodelc/model.json"));
}

TEST_F(ModelDownloaderTest, FetchFilenamesListsAtTheRevisionAndPassesServiceErrors) {
  EXPECT_EQ(downloader_->fetchFilenames({"other/*"}, base_),
            (std::vector<std::string>{"other/v1/q8/TextDecoder.mlmodelc/model.json"}));
  EXPECT_EQ(server_->countRequests("GET", "/api/models/owner/catalog/revision/main"), 1u);
  HubServer::Switches failing;
  failing.listingStatus = 500;
  server_->setSwitches(failing);
  // A failed listing surfaces as the hub client's own error type, so callers of the downloader
  // have to handle that type too.
  EXPECT_THROW(downloader_->fetchFilenames({"*"}, base_), HubClientError);
}

}  // namespace
