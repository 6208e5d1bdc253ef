/*
 * Drives the hub client against a local server whose switches make it drop, stall, redirect or
 * refuse requests. A test sets the switches, runs a listing or a snapshot, and then looks at three
 * things: the files on disk, the error's kind and text, and the requests the server recorded. The
 * clients built here share one download base, so what one snapshot stores, finished or partial, is
 * what the next one finds. Tests that count requests clear the record first when earlier calls
 * would blur the result.
 */
#include "engine-support/hub/HubClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine-support/base/Logging.h"
#include "support/HubServerTest.h"

using namespace quorvane;
using testsupport::HubServer;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "owner/models";
const std::string kTinyWeights = "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.bin";
const std::string kTinyDescription = "openai_whisper-tiny/AudioEncoder.mlmodelc/model.json";
const std::string kBaseDescription = "openai_whisper-base/MelSpectrogram.mlmodelc/model.json";
// Matches the two files of the tiny model, but neither the base model's file nor config.json.
const std::string kTinyPattern = "openai_whisper-tiny/*";

std::vector<fs::path> regularFilesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  // A recursive iterator throws on a missing folder, so a repository that was never created is
  // reported as holding no files.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

class HubClientTest : public testsupport::HubServerTest {
 protected:
  void writeRepositories() override {
    // At 307200 bytes the file is large enough to be cut off at 100000 bytes and to report
    // progress several times on the way.
    weights_ = testsupport::patternBytes(300 * 1024, 1);
    publish(kRepo, kTinyWeights, weights_);
    publish(kRepo, kTinyDescription, "{\"kind\": \"audio_encoder\"}");
    publish(kRepo, kBaseDescription, "{\"kind\": \"mel_spectrogram\"}");
    publish(kRepo, "config.json", "{}");
  }

  // A short stall time-out lets the stalled-server case fail quickly; the others never come near it.
  HubClient client(std::optional<std::string> token = std::nullopt,
                   std::chrono::seconds stallTimeout = std::chrono::seconds(10)) const {
    // Each call builds a separate client, but they all work on the same folder and so see each
    // other's files.
    HubClient::Options options;
    options.downloadBase = downloadBase();
    options.endpoint = server_->endpoint();
    options.token = std::move(token);
    options.connectTimeout = std::chrono::seconds(5);
    options.stallTimeout = stallTimeout;
    return HubClient(options);
  }
  fs::path repoFolder() const { return downloadBase() / "models" / kRepo; }

  std::string weights_;
};

TEST_F(HubClientTest, ListsFilesMatchingAnyPatternWithStarCrossingSlashes) {
  HubClient hub = client();
  // Results come in path order, not in the order of publishing: model.json is listed before
  // weights.bin although it was published after it.
  EXPECT_EQ(hub.getFilenames({kRepo}, "main", {kTinyPattern}),
            (std::vector<std::string>{kTinyDescription, kTinyWeights}));
  EXPECT_EQ(hub.getFilenames({kRepo}, "main", {"*/MelSpectrogram.mlmodelc/*", "config.json"}),
            (std::vector<std::string>{"config.json", kBaseDescription}));
  // A pattern without a match gives an empty list, not an error.
  EXPECT_TRUE(hub.getFilenames({kRepo}, "main", {"*.md"}).empty());
  // Three calls make three listing requests, so the client does not reuse an earlier list.
  EXPECT_EQ(server_->countRequests("GET", "/api/models/owner/models/revision/main"), 3u);
}

TEST_F(HubClientTest, SnapshotStoresMatchingFilesAndReportsProgressToCompletion) {
  std::vector<double> fractions;
  bool finished = false;
  // The handler writes to locals by reference, which is fine because snapshot returns after the
  // work is finished.
  fs::path folder = client().snapshot({kRepo}, "main", {kTinyPattern}, [&](const Progress& progress) {
    fractions.push_back(progress.fractionCompleted());
    finished = progress.isFinished();
  });

  EXPECT_EQ(folder, repoFolder());
  // Comparing inside EXPECT_TRUE keeps a failure from printing 300 KiB of bytes, which EXPECT_EQ
  // would do.
  EXPECT_TRUE(testsupport::readFileBytes(folder / kTinyWeights) == weights_) << "downloaded bytes differ";
  EXPECT_EQ(testsupport::readFileBytes(folder / kTinyDescription), "{\"kind\": \"audio_encoder\"}");
  EXPECT_FALSE(fs::exists(folder / kBaseDescription));
  for (const auto& file : regularFilesUnder(folder))
    EXPECT_EQ(file.string().find(".incomplete"), std::string::npos) << file;

  // More than two reports, the first below 1.0, show that progress arrives during the transfer and
  // not just at its end.
  ASSERT_GT(fractions.size(), 2u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_LT(fractions.front(), 1.0);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(finished);
}

TEST_F(HubClientTest, SecondSnapshotFetchesNothingUntilAFileChanges) {
  HubClient hub = client();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  // Just the file transfers are counted; the client may still ask the server whether anything has
  // changed.
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 0u);

  std::string changed = testsupport::patternBytes(1000, 9);
  publish(kRepo, kTinyWeights, changed);
  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  // One of the two matching files was replaced, so a single transfer shows that freshness is
  // decided file by file.
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 1u);
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == changed) << "changed bytes not fetched";
}

TEST_F(HubClientTest, ResumesAPartialDownloadWithARangeRequest) {
  constexpr size_t kDropAfter = 100000;
  HubServer::Switches drop;
  // The drop hits one transfer unless dropOnce is cleared, so the second snapshot below gets
  // through with the same switches.
  drop.dropAfterBytes = kDropAfter;
  server_->setSwitches(drop);
  HubClient hub = client();
  try {
    hub.snapshot({kRepo}, "main", {kTinyWeights});
    FAIL() << "a dropped connection must fail the snapshot";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::incomplete);
    EXPECT_NE(std::string(error.what()).find(kTinyWeights), std::string::npos) << error.what();
  }
  EXPECT_FALSE(fs::exists(repoFolder() / kTinyWeights));
  auto leftovers = regularFilesUnder(repoFolder() / "openai_whisper-tiny");
  // The partial file stays next to its final place and holds exactly the bytes received. The final
  // name does not exist yet, so a reader cannot mistake half a file for a whole one.
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(fs::file_size(leftovers[0]), kDropAfter);

  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyWeights});
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  auto requests = server_->requests();
  auto get = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "GET" && r.target.find("/resolve/") != std::string::npos;
  });
  ASSERT_NE(get, requests.end());
  // Bytes 0 to 99999 are already on disk, so the range starts at 100000 and leaves 207200 bytes to
  // fetch.
  EXPECT_EQ(get->range, "bytes=" + std::to_string(kDropAfter) + "-");
  // The partial file is gone once the download is complete; the one file left is the finished one.
  EXPECT_EQ(regularFilesUnder(repoFolder() / "openai_whisper-tiny").size(), 1u);
}

TEST_F(HubClientTest, AServerIgnoringTheRangeRestartsThePartialFile) {
  HubServer::Switches drop;
  drop.dropAfterBytes = 5000;
  server_->setSwitches(drop);
  HubClient hub = client();
  EXPECT_THROW(hub.snapshot({kRepo}, "main", {kTinyWeights}), HubClientError);
  HubServer::Switches wholeFiles;
  // The server now answers a range request with the whole file. Appending that to the 5000 stored
  // bytes would give 312200 bytes, so the client has to start the partial file again.
  wholeFiles.ignoreRanges = true;
  server_->setSwitches(wholeFiles);
  hub.snapshot({kRepo}, "main", {kTinyWeights});
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  // The client did ask to resume, so the restart follows from the server's answer and not from a
  // forgotten partial file.
  EXPECT_EQ(server_->requests().back().range, "bytes=5000-");
}

TEST_F(HubClientTest, AnExceptionFromTheProgressHandlerStopsTheDownloadCleanly) {
  // The type has no link to std::exception, which shows that whatever the handler throws reaches
  // the caller unchanged.
  struct Stop {};
  HubClient hub = client();
  EXPECT_THROW(hub.snapshot({kRepo}, "main", {kTinyWeights},
                            [](const Progress& progress) {
                              if (progress.fractionCompleted() > 0.1) throw Stop{};
                            }),
               Stop);
  EXPECT_FALSE(fs::exists(repoFolder() / kTinyWeights));
  // The same client is used again, so an interrupted transfer must not leave it in a state that
  // blocks the next one.
  hub.snapshot({kRepo}, "main", {kTinyWeights});
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
}

TEST_F(HubClientTest, FollowsRedirectsAndKeepsTheLinkedEtag) {
  HubServer::Switches redirect;
  redirect.redirectFiles = true;
  server_->setSwitches(redirect);
  HubClient hub = client();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  EXPECT_EQ(server_->countRequests("GET", "/cdn/"), 2u);

  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  // The files count as unchanged even though they arrived through a redirect, so the tag kept for
  // them has to be the one that the next check sees.
  EXPECT_EQ(server_->countRequests("GET", "/cdn/"), 0u);
}

// One row of the failure table: the server's behaviour, the pattern to fetch, and the error kind
// and text fragment expected from it.
struct FailureCase {
  const char* name;
  HubServer::Switches switches;
  std::string pattern;
  HubClientError::Kind kind;
  std::string messagePart;
};

TEST_F(HubClientTest, EveryFailureModeEndsInAClearErrorWithNothingInTheFinalLocation) {
  // Starts from default switches and applies one change, so a row carries over nothing from
  // another.
  auto with = [](auto change) {
    HubServer::Switches switches;
    change(switches);
    return switches;
  };
  const std::vector<FailureCase> cases = {
      {"missing repository", with([](auto& s) { s.listingStatus = 404; }), kTinyPattern, HubClientError::Kind::notFound,
       "Not found: the file list of owner/models"},
      {"listing server error", with([](auto& s) { s.listingStatus = 500; }), kTinyPattern,
       HubClientError::Kind::serverError, "HTTP 500"},
      {"missing file", with([](auto& s) { s.fileStatus = 404; }), kTinyPattern, HubClientError::Kind::notFound,
       "Not found: openai_whisper-tiny/AudioEncoder.mlmodelc/model.json of owner/models"},
      {"file server error", with([](auto& s) { s.fileStatus = 500; }), kTinyPattern, HubClientError::Kind::serverError,
       "HTTP 500"},
      {"dropped every time", with([](auto& s) {
         s.dropAfterBytes = 10;
         s.dropOnce = false;
       }),
       kTinyWeights, HubClientError::Kind::incomplete, "run the download again to resume"},
      {"stalled server", with([](auto& s) { s.stallFiles = true; }), kTinyWeights, HubClientError::Kind::timedOut,
       "timed out"},
      {"missing token", with([](auto& s) { s.requiredToken = "right"; }), kTinyPattern,
       HubClientError::Kind::unauthorized, "check the token"},
      {"parent folder in listing", with([](auto& s) { s.extraListing = {"openai_whisper-tiny/../../../escape.bin"}; }),
       kTinyPattern, HubClientError::Kind::unsafePath, "escape.bin"},
      {"absolute path in listing", with([](auto& s) { s.extraListing = {"/tmp/escape.bin"}; }), "*",
       HubClientError::Kind::unsafePath, "/tmp/escape.bin"},
      {"backslash in listing", with([](auto& s) { s.extraListing = {"openai_whisper-tiny/..\\..\\escape.bin"}; }),
       kTinyPattern, HubClientError::Kind::unsafePath, "escape.bin"},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    // Files or partial data left by the row before could let a snapshot succeed or resume, and so
    // hide the failure under test.
    fs::remove_all(downloadBase());
    server_->setSwitches(failure.switches);
    try {
      // The two-second stall limit bounds the stalled row, which would otherwise wait for the
      // default ten.
      client(std::nullopt, std::chrono::seconds(2)).snapshot({kRepo}, "main", {failure.pattern});
      ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), failure.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(failure.messagePart), std::string::npos) << error.what();
    }
    // Partial files may remain for a later resume, but they have to carry the .incomplete mark in
    // their path.
    for (const auto& file : regularFilesUnder(downloadBase()))
      EXPECT_NE(file.string().find(".incomplete"), std::string::npos) << "half-written file in place: " << file;
    EXPECT_FALSE(fs::exists(folder_ / "escape.bin"));
  }
}

TEST_F(HubClientTest, UnreachableServiceIsANetworkError) {
  // The endpoint is read while the server still runs; after stop, nothing is expected to answer at
  // that address.
  std::string endpoint = server_->endpoint();
  server_->stop();
  HubClient::Options options;
  options.downloadBase = downloadBase();
  options.endpoint = endpoint;
  try {
    HubClient(options).getFilenames({kRepo}, "main", {"*"});
    FAIL() << "no error";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::network);
    EXPECT_NE(std::string(error.what()).find("Could not reach " + endpoint), std::string::npos) << error.what();
  }
}

TEST_F(HubClientTest, RefusesToWriteThroughASymbolicLinkLeadingOutside) {
  fs::path outside = folder_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(repoFolder());
  // Files of the tiny model would be written under this name, and so land in the folder outside
  // the repository.
  fs::create_directory_symlink(outside, repoFolder() / "openai_whisper-tiny");
  try {
    client().snapshot({kRepo}, "main", {kTinyPattern});
    FAIL() << "no error";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::unsafePath);
    EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The refusal comes before any file is requested, so no data is transferred for a path that
  // cannot be used.
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 0u);
}

TEST_F(HubClientTest, TokenIsSentButNeverLoggedOrShownInErrors) {
  const std::string token = "hf_secretTokenValue123";
  HubServer::Switches needsToken;
  needsToken.requiredToken = token;
  server_->setSwitches(needsToken);

  std::vector<std::string> lines;
  // Guards the list in case log lines arrive from more than one thread.
  std::mutex linesMutex;
  auto& logging = Logging::shared();
  auto previousLevel = logging.logLevel();
  logging.setLogLevel(Logging::LogLevel::debug);
  logging.setLoggingCallback([&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });

  client(token).snapshot({kRepo}, "main", {kTinyPattern});
  std::string wrongTokenError;
  try {
    // This file was not part of the first snapshot, so the client has to ask the server. The wrong
    // token begins with the right one, so searching for the right one finds a leak of either.
    client(token + "-wrong").snapshot({kRepo}, "main", {kBaseDescription});
  } catch (const HubClientError& error) {
    wrongTokenError = error.what();
  }
  // The callback refers to locals of this test, so it has to be removed before they go out of
  // scope. The level is put back as well, because the logger is shared by the process.
  logging.setLoggingCallback({});
  logging.setLogLevel(previousLevel);

  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  EXPECT_NE(wrongTokenError.find("check the token"), std::string::npos) << wrongTokenError;
  EXPECT_EQ(wrongTokenError.find(token), std::string::npos);
  // Without any line the loop below would pass without checking anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
  // Calling front on an empty list is undefined, so the test stops here if no request was
  // recorded.
  ASSERT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->requests().front().authorization, "Bearer " + token);
}

TEST_F(HubClientTest, LocalRepoLocationFollowsTheDownloadBaseAndRejectsOddIds) {
  EXPECT_EQ(client().localRepoLocation({"openai/whisper-base"}), downloadBase() / "models" / "openai" / "whisper-base");
  // The ids step to a parent, start at the root, have three parts, hold a backslash, or are empty.
  // Each would otherwise lead to a folder that does not belong to one repository.
  for (const std::string id : {"../escape", "/abs/olute", "a/b/c", "a\\b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(client().localRepoLocation({id}), HubClientError);
  }
  ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
  // XDG_CACHE_HOME is used when set; once it is removed, the base falls back to .cache under HOME.
  EXPECT_EQ(HubClient::defaultDownloadBase(), folder_ / "veltran");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HubClient::defaultDownloadBase(), fs::path("/home/someone/.cache/veltran"));
}

}  // namespace
