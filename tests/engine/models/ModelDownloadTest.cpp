/*
 * Runs model downloads against a local HTTP server and checks which folder is chosen, what lands
 * on disk and when the network is used. Fixtures differ in what their server publishes: bare
 * variant folders, complete sample repositories, or a checkpoint that must be converted first. A
 * typical test downloads once, then damages the result, cuts off the service or clears the request
 * log, and calls again. The second call shows whether the folder on disk was accepted, repaired or
 * refused. A ".complete" stamp inside the model folder decides that, so many checks revolve around
 * it.
 */
#include "engine/models/ModelDownload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "engine-support/hub/HubClient.h"
#include "engine/common/WhisperError.h"
#include "engine-support/runtime/MLModel.h"
#include "support/HubServerTest.h"
#include "tools/TestModelGenerator.h"

using namespace veltran;
using testsupport::HubServer;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "quorvaneinc/veltran-coreml";
// The names are picked for how they match. Two end in "large-v3" but only one of them contains
// "openai"; both "turbo" names contain it, so narrowing cannot separate them; "x_small" lacks it
// altogether. Adding a folder with one of these endings can change the expected result of the
// matching tests.
const char* kFolders[] = {"openai_whisper-base",
                          "openai_whisper-base.en",
                          "openai_whisper-large-v3",
                          "distil-whisper_distil-large-v3",
                          "openai_whisper-large-v3_947MB",
                          "openai_a_turbo",
                          "openai_b_turbo",
                          "x_small"};

class ModelDownloadTest : public testsupport::HubServerTest {
 protected:
  void writeRepositories() override {
    for (const char* name : kFolders) {
      publish(kRepo, std::string(name) + "/AudioEncoder.mlmodelc/model.json", name);
      publish(kRepo, std::string(name) + "/AudioEncoder.mlmodelc/weights.bin", testsupport::patternBytes(70000));
    }
    // Lies at the repository root, outside the variant folders, so that a download fetching more
    // than the chosen folder is noticed.
    publish(kRepo, "config.json", "{}");
  }

  // The endpoint is the test server's, so no request goes to the public service.
  fs::path download(const std::string& variant, const DownloadProgressCallback& callback = {}) {
    return downloadModel(variant, downloadBase(), false, kRepo, std::nullopt, server_->endpoint(), callback);
  }
  // The variant folders present locally.
  std::vector<std::string> localFolders() const {
    std::vector<std::string> names;
    // The iterator throws when the repository folder does not exist, so call this only after a
    // successful download. The ".cache" folder is left out because it is not a variant.
    for (const auto& entry : fs::directory_iterator(folder_ / "base/models" / kRepo))
      if (entry.is_directory() && entry.path().filename() != ".cache") names.push_back(entry.path().filename());
    // Directory order is unspecified; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// "small" finds "x_small", a name without "openai", so the plain ending has to be tried before the
// narrower pattern. "large-v3" fits two folders by ending, and only then does "openai" decide
// between them.
TEST_F(ModelDownloadTest, ExactlyOneMatchingFolderIsFetched) {
  struct Case {
    const char* variant;
    const char* folder;
  } cases[] = {
      {"base", "openai_whisper-base"},          // ".en" does not end in "base"
      {"large-v3", "openai_whisper-large-v3"},  // narrowed by the "openai" pattern
      {"openai_whisper-large-v3_947MB", "openai_whisper-large-v3_947MB"},
      {"small", "x_small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    // Starts each case from an empty base; otherwise folders from earlier cases would show up in
    // localFolders().
    fs::remove_all(downloadBase());
    fs::path answer = download(c.variant);
    EXPECT_EQ(answer, folder_ / "base/models" / kRepo / c.folder);
    EXPECT_EQ(localFolders(), std::vector<std::string>{c.folder});
    EXPECT_TRUE(fs::exists(answer / "AudioEncoder.mlmodelc/weights.bin"));
    EXPECT_FALSE(fs::exists(folder_ / "base/models" / kRepo / "config.json"));
  }
}

// Both messages quote the "*openai*" pattern, which is the last one tried. For "turbo" it still
// leaves openai_a_turbo and openai_b_turbo, and the download must refuse instead of picking one.
TEST_F(ModelDownloadTest, NoOrSeveralMatchesFailWithTheOpenaiPattern) {
  struct Case {
    const char* variant;
    std::string message;
  } cases[] = {
      {"nothing",
       "No models found matching \"*openai*nothing/*\" in Repo(id: quorvaneinc/veltran-coreml, type: models)"},
      {"turbo",
       "Multiple models found matching \"*openai*turbo/*\" in Repo(id: quorvaneinc/veltran-coreml, type: models)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    try {
      download(c.variant);
      ADD_FAILURE() << "no error";
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.errorCase(), WhisperError::Case::modelsUnavailable);
      EXPECT_EQ(error.message(), c.message);
    }
    // The choice is made before anything is written, so a failed match leaves no repository folder
    // behind.
    EXPECT_FALSE(fs::exists(folder_ / "base/models" / kRepo));
  }
}

TEST_F(ModelDownloadTest, ProgressReachesOneAndARepeatListsButFetchesNothing) {
  std::vector<double> fractions;
  download("base", [&](const quorvane::Progress& progress) { fractions.push_back(progress.fractionCompleted()); });
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  // Drops the first download's requests, so the counts below belong to the repeat alone.
  server_->clearRequests();
  download("base");
  EXPECT_GT(server_->countRequests("GET", "/api/models/"), 0u);  // the repository is always listed again
  // File contents are requested under "/resolve/"; none of these means the files on disk were
  // accepted as they are.
  EXPECT_EQ(server_->countRequests("GET", "/" + kRepo + "/resolve/"), 0u);
}

TEST_F(ModelDownloadTest, ServiceErrorsPassUnchanged) {
  HubServer::Switches failing;
  failing.requiredToken = "token";
  server_->setSwitches(failing);
  try {
    download("base");
    FAIL() << "no error";
  } catch (const quorvane::HubClientError& error) {
    EXPECT_EQ(error.kind(), quorvane::HubClientError::Kind::unauthorized);
  }
  // The server still demands the token, so success here shows that its absence caused the failure
  // above.
  EXPECT_NO_THROW(downloadModel("base", downloadBase(), false, kRepo, "token", server_->endpoint()));
}

class SampleRepositoriesTest : public testsupport::HubServerTest {
 protected:
  void writeRepositories() override { testsupport::writeSampleRepositories(serverRoot()); }
};

// Model variant, support configuration and tokenizer are fetched by three separate calls into one
// base folder. Each repository sits under "models/" followed by its id, so the results can live
// side by side.
TEST_F(SampleRepositoriesTest, VariantConfigurationAndTokenizerLandInTheSharedLayout) {
  fs::path variant = downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, server_->endpoint());
  EXPECT_EQ(variant, downloadBase() / "models" / kRepo / "openai_whisper-tiny");
  for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"})
    EXPECT_TRUE(fs::exists(variant / (std::string(model) + ".mlmodelc") / "weights.safetensors")) << model;

  ModelSupportConfig config = fetchModelSupportConfig(
      kRepo, downloadBase(), std::nullopt, std::string(Constants::defaultRemoteConfigName), server_->endpoint());
  EXPECT_EQ(config.repoName, "veltran-coreml");
  EXPECT_EQ(config.modelSupport("Mac14,2").defaultModel, "openai_whisper-tiny");

  // Built on the same base folder as the downloads above, which is what puts the tokenizer into
  // the same tree.
  quorvane::HubClient hub(downloadBase(), std::nullopt, server_->endpoint(), false);
  fs::path tokenizer = hub.snapshot({"openai/whisper-base"}, "main", {"*.json"});
  EXPECT_EQ(tokenizer, downloadBase() / "models/openai/whisper-base");
  EXPECT_TRUE(fs::exists(tokenizer / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(tokenizer / "tokenizer_config.json"));
}

TEST_F(SampleRepositoriesTest, OfflineAFolderOnDiskIsUsedAndAMissingOneIsSaidToBeNotDownloaded) {
  fs::path variant = downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, server_->endpoint());
  // A loopback port where no server is expected to listen, so connecting fails without leaving the
  // machine.
  const std::string unreachable = "http://127.0.0.1:1";
  EXPECT_EQ(downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, unreachable), variant);
  try {
    downloadModel("base", downloadBase(), false, kRepo, std::nullopt, unreachable);
    ADD_FAILURE() << "no error";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.errorCase(), WhisperError::Case::modelsUnavailable);
    // rfind with start position 0 is a prefix test. The rest of the message is the connection
    // error, whose wording is not fixed here.
    EXPECT_EQ(error.message().rfind("Model \"base\" is not downloaded (nothing in " + downloadBase().string() +
                                        ") and the model repository service cannot be reached: ",
                                    0),
              0u)
        << error.message();
  }
}

// The stamp is compared with the folder, not merely looked for: a missing file, a file of another
// length, a stamp without the needed models and unreadable JSON each make the folder count as
// absent.
TEST_F(SampleRepositoriesTest, AFolderOnDiskCountsOnlyWhileItsStampListsFilesThatAreThere) {
  const fs::path variant = downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, server_->endpoint());
  const fs::path stamp = variant / ".complete";
  const fs::path prefill = variant / "TextDecoderContextPrefill.mlmodelc/weights.safetensors";
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"no stamp: the download stopped before its end", [&] { fs::remove(stamp); }},
      {"a listed file gone", [&] { fs::remove(prefill); }},
      {"a listed file cut short", [&] { fs::resize_file(prefill, 100); }},
      {"a stamp that lacks a model", [&] {
         std::ofstream(stamp) << R"({"files": {"AudioEncoder.mlmodelc/model.json": 1}})";
       }},
      {"a stamp that is no stamp", [&] { std::ofstream(stamp) << "{\"files\": "; }},
  };
  // Shows that the untouched folder is accepted, so the nullopt results below come from the
  // damage.
  ASSERT_EQ(localModelFolder("tiny", downloadBase(), kRepo), variant);
  // Each round ends with an online download that restores the folder, so the next damage is
  // applied to a whole one. Without that repair, later cases would pass because of earlier damage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(localModelFolder("tiny", downloadBase(), kRepo), std::nullopt);
    // Must come before the online call below, which repairs the folder and would leave nothing to
    // refuse.
    EXPECT_THROW(downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, "http://127.0.0.1:1"), WhisperError)
        << "offline, a folder that is not whole is not used";
    EXPECT_EQ(downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, server_->endpoint()), variant);
    EXPECT_EQ(localModelFolder("tiny", downloadBase(), kRepo), variant) << "the next download makes it whole";
  }
}

TEST_F(SampleRepositoriesTest, AModelOnDiskIsFoundWithoutTheServiceAndOthersAreFetchedWhenAllowed) {
  fs::path variant = downloadModel("tiny", downloadBase(), false, kRepo, std::nullopt, server_->endpoint());
  // Taken after the first download. The comparison further down covers both the model found on
  // disk and the refused one, neither of which may contact the server.
  const size_t requests = server_->requests().size();
  EXPECT_EQ(findOrDownloadModel("tiny", downloadBase(), kRepo, std::nullopt, server_->endpoint(), true), variant);
  try {
    // The last argument forbids downloading, so the call has to fail even though the server is
    // running and has the model.
    findOrDownloadModel("base", downloadBase(), kRepo, std::nullopt, server_->endpoint(), false);
    ADD_FAILURE() << "no error";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.message(), "Model \"base\" is not on this machine (nothing in " + downloadBase().string() +
                                   ") and downloads are turned off; download it once, then use it offline");
  }
  EXPECT_EQ(server_->requests().size(), requests) << "the service was asked";
  EXPECT_EQ(findOrDownloadModel("base", downloadBase(), kRepo, std::nullopt, server_->endpoint(), true).filename(),
            "openai_whisper-base");
  EXPECT_GT(server_->requests().size(), requests);
}

// The repository has no variant folder for "tiny.en", so its official checkpoint is fetched and converted.
class CheckpointDownloadTest : public testsupport::HubServerTest {
 protected:
  void writeRepositories() override {
    testsupport::writeSampleRepositories(serverRoot());
    veltran::tools::TestCheckpointOptions options;
    // 51864 is the vocabulary size of Whisper's English-only checkpoints; multilingual ones have
    // at least 51865. The conversion is therefore expected to produce no prefill model.
    options.dims.nVocab = 51864;
    veltran::tools::generateTestCheckpoint(serverRoot() / "openai/whisper-tiny.en", options);
  }
  fs::path download(const DownloadProgressCallback& callback = {}, std::stop_token stop = {}) {
    return downloadModel("tiny.en", downloadBase(), false, kRepo, std::nullopt, server_->endpoint(), callback, stop);
  }
  // Converted models have their own tree next to "models/", apart from the files fetched as they
  // are.
  fs::path converted() const { return downloadBase() / "converted/openai_whisper-tiny.en"; }
};

TEST_F(CheckpointDownloadTest, ConvertedOnceWithProgressThroughTheConversionThenServedFromDisk) {
  std::vector<double> fractions;
  fs::path folder = download([&](const quorvane::Progress& progress) { fractions.push_back(progress.fractionCompleted()); });
  EXPECT_EQ(folder, converted());
  EXPECT_TRUE(fs::exists(folder / "TextDecoder.mlmodelc/weights.safetensors"));
  EXPECT_FALSE(fs::exists(folder / "TextDecoderContextPrefill.mlmodelc")) << "English-only";
  EXPECT_FALSE(fs::exists(downloadBase() / "models/openai/whisper-tiny.en")) << "the checkpoint is not kept twice";
  // Guards the access to the second-to-last element below.
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // If fetching alone already reported 1.0, progress would stand at the end while the conversion
  // was still running. The last step to 1.0 must therefore come after it.
  EXPECT_LT(fractions[fractions.size() - 2], 1.0) << "the conversion has its own share";
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  server_->clearRequests();
  EXPECT_EQ(download(), folder);
  // No request at all, not even a listing. A variant folder from the repository is different: its
  // repeat download lists the repository again.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(CheckpointDownloadTest, AConvertedFolderWithoutItsStampIsConvertedAgain) {
  ASSERT_EQ(download(), converted());
  // As a conversion killed after its folder was in place and before its stamp, or a folder another
  // process was still assembling, would leave it.
  fs::remove(converted() / ".complete");
  // With this file gone too, writing a new stamp over the old folder would not be enough; its
  // return shows that the conversion really ran again.
  fs::remove(converted() / "tokenizer.json");
  EXPECT_EQ(localModelFolder("tiny.en", downloadBase(), kRepo), std::nullopt);
  server_->clearRequests();
  EXPECT_EQ(download(), converted());
  // The checkpoint was deleted after the first conversion, so converting again means fetching it
  // again.
  EXPECT_GT(server_->countRequests("GET", "/openai/whisper-tiny.en/resolve/main/"), 0u);
  EXPECT_TRUE(fs::exists(converted() / "tokenizer.json"));
  EXPECT_EQ(localModelFolder("tiny.en", downloadBase(), kRepo), converted());
}

TEST_F(CheckpointDownloadTest, ACheckpointLeftByARunKilledAfterItsStampIsRemovedByTheNext) {
  ASSERT_EQ(download(), converted());
  const fs::path fetched = downloadBase() / "models/openai/whisper-tiny.en";
  // The converted folder and its stamp stay intact in both cases. The next call has nothing to
  // fetch and only clears away the leftover checkpoint, however much of it remains.
  const std::vector<std::string> leftovers[] = {
      {"config.json", "generation_config.json", "model.safetensors", "tokenizer.json"},  // killed before the removal
      {"config.json"},                                                                  // killed during it
  };
  for (const auto& files : leftovers) {
    SCOPED_TRACE(files.size());
    // Needed in each round, since the download in the round before removed the folder.
    fs::create_directories(fetched);
    for (const auto& file : files) fs::copy_file(serverRoot() / "openai/whisper-tiny.en" / file, fetched / file);
    server_->clearRequests();
    EXPECT_EQ(download(), converted());
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_FALSE(fs::exists(fetched));
  }
}

TEST_F(CheckpointDownloadTest, AStopRequestEndsTheDownloadAndTheNextCallResumesIt) {
  // File transfers hang after 2048 bytes, and with dropOnce off this is not limited to the first
  // one. The download cannot finish by itself, so only the stop request can end it quickly.
  HubServer::Switches stall;
  stall.stallFiles = true;
  stall.dropAfterBytes = 2048;
  stall.dropOnce = false;
  server_->setSwitches(stall);
  std::stop_source stop;
  // The download blocks the test's own thread, so a second one watches for the partial file and
  // requests the stop. It is declared after the stop source and joins when destroyed, so the
  // source outlives it. It gives up after 400 waits of 25 ms, about 10 seconds.
  std::jthread stopper([&] {
    fs::path folder = downloadBase() / "models/openai/whisper-tiny.en";
    for (int wait = 0; wait < 400; ++wait) {
      std::error_code error;
      // The folder may not exist yet. With an error code the iterator is then simply empty, where
      // the plain form would throw inside the thread and end the program.
      for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".incomplete" && fs::file_size(entry.path(), error) == 2048) {
          stop.request_stop();
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(download({}, stop.get_token()), quorvane::MLCancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << "ended well before the stall time-out";
  // Stopping before the conversion must leave no converted folder that a later call could take for
  // a finished one.
  EXPECT_FALSE(fs::exists(converted()));

  server_->setSwitches({});
  server_->clearRequests();
  EXPECT_EQ(download(), converted());
  size_t resumed = 0;
  // The comparison adds 0 or 1, which counts the requests that continue at byte 2048. Exactly one
  // is expected: the interrupted file goes on from its partial copy instead of starting over.
  for (const auto& request : server_->requests()) resumed += request.range == "bytes=2048-";
  EXPECT_EQ(resumed, 1u);
}

}  // namespace
