/*
 * Runs the hub client against a local HTTP server whose switches make it drop, stall, redirect,
 * refuse or damage replies. The fixture publishes a small repository, and each test lists it or
 * takes a snapshot, then compares the files on disk, the requests the server recorded, the log and
 * the error. Partial downloads carry ".incomplete" in their path, which is how the tests tell data
 * kept for resuming from finished files. Switches and the request record live in the server, so
 * tests that run several snapshots reset them in between.
 */
#include "engine-support/hub/HubClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine-support/base/Logging.h"
#include "engine-support/runtime/MLModel.h"
#include "support/CapturedLog.h"
#include "support/HubServerTest.h"

using namespace quorvane;
using testsupport::HubServer;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "owner/models";
const std::string kTinyWeights = "openai_whisper-tiny/AudioEncoder.mlmodelc/weights.bin";
const std::string kTinyDescription = "openai_whisper-tiny/AudioEncoder.mlmodelc/model.json";
const std::string kBaseDescription = "openai_whisper-base/MelSpectrogram.mlmodelc/model.json";
// Matches the weights and the description of the tiny model, so a snapshot with it fetches two
// files.
const std::string kTinyPattern = "openai_whisper-tiny/*";

// Retries at once, so that a test of the failure modes waits for nothing.
RetryPolicy quickRetries(int attempts) {
  RetryPolicy policy;
  // The count includes the first try, so 3 means at most two retries. The delays start at 1 ms and
  // never pass 4 ms.
  policy.attempts = attempts;
  policy.firstDelay = std::chrono::milliseconds(1);
  policy.maxDelay = std::chrono::milliseconds(4);
  return policy;
}

// Builds a set of switches within an expression, so that each row of a case table can state only
// what differs from the defaults.
HubServer::Switches with(const std::function<void(HubServer::Switches&)>& change) {
  HubServer::Switches switches;
  change(switches);
  return switches;
}

// All the parts must occur in one and the same line, in whatever order; parts spread over several
// lines do not count.
bool anyLineHas(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](const auto& part) { return line.find(part) != std::string::npos; });
  });
}

std::vector<fs::path> regularFilesUnder(const fs::path& folder) {
  std::vector<fs::path> files;
  // Iterating over a missing folder would throw, and the folder is missing when a case fails
  // before it has stored anything.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

class HubClientTest : public testsupport::HubServerTest {
 protected:
  void writeRepositories() override {
    // The size is 300 * 1024 = 307200 bytes, and several tests depend on it: the drop after 100000
    // bytes and the misreported 307201 among them.
    weights_ = testsupport::patternBytes(300 * 1024, 1);
    publish(kRepo, kTinyWeights, weights_);
    publish(kRepo, kTinyDescription, "{\"kind\": \"audio_encoder\"}");
    publish(kRepo, kBaseDescription, "{\"kind\": \"mel_spectrogram\"}");
    publish(kRepo, "config.json", "{}");
  }

  // A short stall time-out lets the stalled-server cases end quickly; the others never come near it.
  HubClient client(std::optional<std::string> token = std::nullopt,
                   std::chrono::seconds stallTimeout = std::chrono::seconds(10),
                   RetryPolicy retry = quickRetries(3)) const {
    // Each call builds a new client, so whatever a later snapshot resumes or skips must come from
    // the disk and not from an earlier object.
    HubClient::Options options;
    options.downloadBase = downloadBase();
    options.endpoint = server_->endpoint();
    options.token = std::move(token);
    options.connectTimeout = std::chrono::seconds(5);
    options.stallTimeout = stallTimeout;
    options.retry = retry;
    return HubClient(options);
  }
  // Finds partial downloads anywhere below the download base, not just next to their final place.
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> found;
    for (const auto& file : regularFilesUnder(downloadBase()))
      if (file.string().find(".incomplete") != std::string::npos) found.push_back(file);
    return found;
  }
  fs::path repoFolder() const { return downloadBase() / "models" / kRepo; }

  // Kept so that downloads can be compared byte for byte; the comparisons use EXPECT_TRUE so that
  // a mismatch does not print 300 KB.
  std::string weights_;
};

TEST_F(HubClientTest, ListsFilesMatchingAnyPatternWithStarCrossingSlashes) {
  HubClient hub = client();
  // The names come back sorted: "model.json" precedes "weights.bin" although the weights were
  // published first.
  EXPECT_EQ(hub.getFilenames({kRepo}, "main", {kTinyPattern}),
            (std::vector<std::string>{kTinyDescription, kTinyWeights}));
  // A file needs to match only one of the patterns, and the leading star covers the model's folder
  // name.
  EXPECT_EQ(hub.getFilenames({kRepo}, "main", {"*/MelSpectrogram.mlmodelc/*", "config.json"}),
            (std::vector<std::string>{"config.json", kBaseDescription}));
  EXPECT_TRUE(hub.getFilenames({kRepo}, "main", {"*.md"}).empty());
  // One listing request for each of the three calls above, so a listing is not reused between
  // calls.
  EXPECT_EQ(server_->countRequests("GET", "/api/models/owner/models/revision/main"), 3u);
}

TEST_F(HubClientTest, SnapshotStoresMatchingFilesAndReportsProgressToCompletion) {
  std::vector<double> fractions;
  bool finished = false;
  fs::path folder = client().snapshot({kRepo}, "main", {kTinyPattern}, [&](const Progress& progress) {
    fractions.push_back(progress.fractionCompleted());
    finished = progress.isFinished();
  });

  EXPECT_EQ(folder, repoFolder());
  EXPECT_TRUE(testsupport::readFileBytes(folder / kTinyWeights) == weights_) << "downloaded bytes differ";
  EXPECT_EQ(testsupport::readFileBytes(folder / kTinyDescription), "{\"kind\": \"audio_encoder\"}");
  EXPECT_FALSE(fs::exists(folder / kBaseDescription));
  // A finished snapshot may not leave a partial file behind in the repository folder.
  for (const auto& file : regularFilesUnder(folder))
    EXPECT_EQ(file.string().find(".incomplete"), std::string::npos) << file;

  // More than two reports for two files shows that progress also moves while a file is being
  // transferred.
  ASSERT_GT(fractions.size(), 2u);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_LT(fractions.front(), 1.0);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(finished);
}

TEST_F(HubClientTest, SecondSnapshotFetchesNothingUntilAFileChanges) {
  HubClient hub = client();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  // The request record is cleared between the runs, so that the counts below cover the later
  // snapshot alone.
  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  // Only GETs for file contents are counted; the second run may still ask for the listing to learn
  // that nothing changed.
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 0u);

  std::string changed = testsupport::patternBytes(1000, 9);
  // New content under the same name has to be noticed although a complete file is in place. The
  // description is unchanged, which leaves exactly one transfer.
  publish(kRepo, kTinyWeights, changed);
  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 1u);
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == changed) << "changed bytes not fetched";
}

TEST_F(HubClientTest, EachFailureOnTheWayIsTriedAgainWithinTheSameSnapshot) {
  struct Case {
    const char* name;
    HubServer::Switches switches;
    std::string reason;  // in the retry's log line
  };
  // Each fault ends within the three attempts of the default policy: the one with two 503 replies
  // uses up both retries, and its third try is served.
  const Case cases[] = {
      {"each file's first transfer dropped at a random offset", with([](auto& s) {
         s.dropFirstTransfers = true;
         s.dropSeed = 7;
       }),
       "transfer closed with"},
      {"the same, and the range ignored on the retry", with([](auto& s) {
         s.dropFirstTransfers = true;
         s.ignoreRanges = true;
       }),
       "transfer closed with"},
      {"each file's first connection reset", with([](auto& s) {
         s.dropFirstTransfers = true;
         s.resetConnections = true;
       }),
       "Connection reset by peer"},
      {"dropped on the way from a redirect", with([](auto& s) {
         s.dropFirstTransfers = true;
         s.redirectFiles = true;
       }),
       "transfer closed with"},
      {"503 twice, then served", with([](auto& s) { s.failNext = {503, 2, std::nullopt}; }), "HTTP 503"},
      {"one transfer stalled past the time-out", with([](auto& s) { s.stallFiles = true; }), "Operation too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, files stored by the previous case would satisfy the snapshot and no transfer
    // would meet the fault.
    fs::remove_all(downloadBase());
    server_->setSwitches(c.switches);
    server_->clearRequests();
    veltran::testing::CapturedLog log(Logging::LogLevel::info);
    std::vector<double> fractions;
    // The stall time-out is cut to one second here, because the last case has to sit through it
    // once.
    client(std::nullopt, std::chrono::seconds(1)).snapshot({kRepo}, "main", {kTinyPattern}, [&](const Progress& progress) {
      fractions.push_back(progress.fractionCompleted());
    });
    EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
    EXPECT_EQ(testsupport::readFileBytes(repoFolder() / kTinyDescription), "{\"kind\": \"audio_encoder\"}");
    EXPECT_TRUE(leftovers().empty());
    // A retry may not take back progress already reported, even where the server ignores the range
    // and sends the file from its start.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << "the progress went back";
    EXPECT_TRUE(anyLineHas(log.lines(), {"Fetching ", "of owner/models failed (",  c.reason, "trying again", "attempt 2 of 3"}))
        << ::testing::PrintToString(log.lines());
  }
}

TEST_F(HubClientTest, AResumedTransferAsksForTheBytesItLacks) {
  server_->setSwitches(with([](auto& s) {
    s.dropFirstTransfers = true;
    s.dropSeed = 3;
  }));
  client().snapshot({kRepo}, "main", {kTinyWeights});
  std::vector<std::string> ranges;
  // HEAD requests are left out, which leaves the first transfer and the one that resumes it.
  for (const auto& request : server_->requests())
    if (request.method == "GET" && request.target.find("/resolve/") != std::string::npos) ranges.push_back(request.range);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  ASSERT_EQ(ranges[1].rfind("bytes=", 0), 0u);
  // The header has the form "bytes=1234-"; the text after the six characters of "bytes=" is parsed
  // up to the dash, here giving 1234.
  size_t resumedAt = std::stoul(ranges[1].substr(6));
  // Zero would mean that the file was started over, and the full size that nothing was left to ask
  // for.
  EXPECT_GT(resumedAt, 0u);
  EXPECT_LT(resumedAt, weights_.size());
}

TEST_F(HubClientTest, AFileThatKeepsDroppingFailsAfterItsAttemptsAndALaterSnapshotResumesIt) {
  // Each transfer yields 100000 bytes, so three attempts reach 300000 of 307200. The file is still
  // 7200 bytes short when the attempts run out, which leaves the next snapshot something to
  // resume.
  constexpr size_t kDropAfter = 100000;
  server_->setSwitches(with([&](auto& s) {
    s.dropAfterBytes = kDropAfter;
    s.dropOnce = false;
  }));
  try {
    client().snapshot({kRepo}, "main", {kTinyWeights});
    FAIL() << "a connection that always drops must fail the snapshot";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::incomplete);
    EXPECT_NE(std::string(error.what()).find("The connection closed while fetching " + kTinyWeights), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("gave up after 3 attempts; run the download again to resume"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 3u);
  // The final path stays empty while the bytes are incomplete; they are held in the partial file
  // alone.
  EXPECT_FALSE(fs::exists(repoFolder() / kTinyWeights));
  auto partial = leftovers();
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(fs::file_size(partial[0]), 3 * kDropAfter) << "each try resumes where the last one stopped";

  server_->setSwitches({});
  server_->clearRequests();
  client().snapshot({kRepo}, "main", {kTinyWeights});
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  ASSERT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 1u);
  // The later snapshot asks for "bytes=300000-", so it goes on from the file on disk although its
  // client is a new one.
  EXPECT_EQ(server_->requests().back().range, "bytes=" + std::to_string(3 * kDropAfter) + "-");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HubClientTest, TooManyRequestsWaitsAsLongAsTheServiceAsks) {
  // One 429 reply that asks for a wait of one second. The client's own delays end at 4 ms, so a
  // wait near a second can only come from the service's request.
  server_->setSwitches(with([](auto& s) { s.failNext = {429, 1, 1}; }));
  veltran::testing::CapturedLog log(Logging::LogLevel::info);
  auto started = std::chrono::steady_clock::now();
  client().snapshot({kRepo}, "main", {kTinyDescription});
  auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 50 ms of slack for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(testsupport::readFileBytes(repoFolder() / kTinyDescription), "{\"kind\": \"audio_encoder\"}");
  EXPECT_TRUE(anyLineHas(log.lines(), {"failed (HTTP 429); trying again in 1.0 s"})) << ::testing::PrintToString(log.lines());
}

TEST_F(HubClientTest, AStopRequestEndsABackoffWaitAtOnce) {
  server_->setSwitches(with([](auto& s) {
    s.dropAfterBytes = 10;
    s.dropOnce = false;
  }));
  RetryPolicy slow = quickRetries(5);
  // With waits of 30 seconds, a snapshot that ends within one second of the stop must have been
  // woken from its wait.
  slow.firstDelay = slow.maxDelay = std::chrono::seconds(30);
  veltran::testing::CapturedLog log(Logging::LogLevel::info);
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped;
  // The log line about trying again marks the start of the wait, so the stop arrives during the
  // backoff and not during a transfer.
  std::jthread stopper([&] {
    while (!anyLineHas(log.lines(), {"trying again"})) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Noted before the stop is requested, because the main thread reads it as soon as the snapshot
    // has ended.
    stopped = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_THROW(client(std::nullopt, std::chrono::seconds(10), slow)
                   .snapshot({kRepo}, "main", {kTinyWeights}, {}, stop.get_token()),
               MLCancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  EXPECT_EQ(leftovers().size(), 1u) << "what was fetched stays for the next run";
}

TEST_F(HubClientTest, TwoSnapshotsOfOneFileAtOnceBothEndWithItsBytes) {
  server_->setSwitches(with([](auto& s) {
    // The weights go out as 19 chunks (307200 / 16384 = 18.75) with pauses of 2 ms, which
    // stretches the transfer so that the two snapshots overlap.
    s.chunkBytes = 16 * 1024;
    s.chunkPause = std::chrono::milliseconds(2);
  }));
  std::vector<std::thread> snapshots;
  std::atomic<int> failures{0};
  for (int i = 0; i < 2; ++i)
    snapshots.emplace_back([&] {
      try {
        client().snapshot({kRepo}, "main", {kTinyPattern});
      } catch (const std::exception& error) {
        // An exception that left the thread's function would end the whole test program, so it is
        // recorded here instead.
        ADD_FAILURE() << error.what();
        ++failures;
      }
    });
  for (auto& snapshot : snapshots) snapshot.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(HubClientTest, AnExceptionFromTheProgressHandlerStopsTheDownloadCleanly) {
  // Not derived from std::exception, so it reaches the caller only if the client passes on
  // whatever the handler throws.
  struct Stop {};
  HubClient hub = client();
  EXPECT_THROW(hub.snapshot({kRepo}, "main", {kTinyWeights},
                            [](const Progress& progress) {
                              // Thrown at just over a tenth, while most of the file is still to
                              // come.
                              if (progress.fractionCompleted() > 0.1) throw Stop{};
                            }),
               Stop);
  EXPECT_FALSE(fs::exists(repoFolder() / kTinyWeights));
  // The same client must work again after the exception, which it would not if the stopped
  // download had left something locked or half open.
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
  // One request at the redirect's destination for each of the two matching files.
  EXPECT_EQ(server_->countRequests("GET", "/cdn/"), 2u);

  server_->clearRequests();
  hub.snapshot({kRepo}, "main", {kTinyPattern});
  // The second run has to recognise both files as current from what the first one stored, though
  // their bytes came from another address.
  EXPECT_EQ(server_->countRequests("GET", "/cdn/"), 0u);
}

// One fault of the server with the error it must lead to: the kind, a part of the message and the
// number of requests spent on it.
struct FailureCase {
  const char* name;
  HubServer::Switches switches;
  std::string pattern;
  HubClientError::Kind kind;
  std::string messagePart;
  std::string requestPrefix;  // the requests tried (listings or files) start so
  size_t tries;               // 1 for a failure that no retry can mend
};

TEST_F(HubClientTest, EveryFailureModeEndsInAClearErrorWithNothingInTheFinalLocation) {
  // A row with the first prefix fails at the file list, one with the second at a file.
  const std::string listing = "/api/models/", file = "/owner/models/resolve/";
  const std::vector<FailureCase> cases = {
      {"missing repository", with([](auto& s) { s.listingStatus = 404; }), kTinyPattern, HubClientError::Kind::notFound,
       "Not found: the file list of owner/models", listing, 1},
      {"listing server error", with([](auto& s) { s.listingStatus = 500; }), kTinyPattern,
       HubClientError::Kind::serverError, "(HTTP 500); gave up after 2 attempts; try again later", listing, 2},
      {"listing not implemented", with([](auto& s) { s.listingStatus = 501; }), kTinyPattern,
       HubClientError::Kind::serverError, "(HTTP 501); try again later", listing, 1},
      {"missing file", with([](auto& s) { s.fileStatus = 404; }), kTinyPattern, HubClientError::Kind::notFound,
       "Not found: openai_whisper-tiny/AudioEncoder.mlmodelc/model.json of owner/models", file, 1},
      {"file server error", with([](auto& s) { s.fileStatus = 500; }), kTinyPattern, HubClientError::Kind::serverError,
       "HTTP 500", file, 2},
      {"dropped every time", with([](auto& s) {
         // Ten bytes per transfer never complete the file, so both attempts are used up and the
         // error offers to resume.
         s.dropAfterBytes = 10;
         s.dropOnce = false;
       }),
       kTinyWeights, HubClientError::Kind::incomplete, "run the download again to resume", file, 3},  // HEAD, 2 GETs
      {"stalled every time", with([](auto& s) {
         // With dropOnce off the stall repeats on the retry, which turns the delay that a single
         // retry would mend into a timed-out error.
         s.stallFiles = true;
         s.dropOnce = false;
       }),
       kTinyWeights, HubClientError::Kind::timedOut, "timed out", file, 3},
      {"missing token", with([](auto& s) { s.requiredToken = "right"; }), kTinyPattern,
       HubClientError::Kind::unauthorized, "check the token", listing, 1},
      {"refused token", with([](auto& s) { s.fileStatus = 403; }), kTinyPattern, HubClientError::Kind::unauthorized,
       "check the token", file, 1},
      {"size unlike the listing's", with([](auto& s) { s.misreportSizes = true; }), kTinyWeights,
       HubClientError::Kind::corrupted, "instead of the 307201 its file list promised", file, 2},  // HEAD, GET
      {"damaged bytes on resume", with([](auto& s) {
         s.dropFirstTransfers = true;
         // The resumed part has the right length but wrong bytes, so only the hash of the whole
         // file can reveal the damage.
         s.corruptRanges = true;
       }),
       kTinyWeights, HubClientError::Kind::corrupted, "not the " + testsupport::sha256Hex(weights_) + " of its file list",
       file, 3},  // HEAD, GET, resuming GET
      {"parent folder in listing", with([](auto& s) { s.extraListing = {"openai_whisper-tiny/../../../escape.bin"}; }),
       kTinyPattern, HubClientError::Kind::unsafePath, "escape.bin", listing, 1},
      {"absolute path in listing", with([](auto& s) { s.extraListing = {"/tmp/escape.bin"}; }), "*",
       HubClientError::Kind::unsafePath, "/tmp/escape.bin", listing, 1},
      {"backslash in listing", with([](auto& s) { s.extraListing = {"openai_whisper-tiny/..\\..\\escape.bin"}; }),
       kTinyPattern, HubClientError::Kind::unsafePath, "escape.bin", listing, 1},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    // Each case starts with no stored or partial files, since either would change the number of
    // requests.
    fs::remove_all(downloadBase());
    server_->setSwitches(failure.switches);
    server_->clearRequests();
    try {
      // Two attempts here, so a listing fault worth retrying costs two requests and any other
      // costs one. For files, a HEAD comes before the transfers.
      client(std::nullopt, std::chrono::seconds(1), quickRetries(2)).snapshot({kRepo}, "main", {failure.pattern});
      ADD_FAILURE() << "no error";
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), failure.kind) << error.what();
      EXPECT_NE(std::string(error.what()).find(failure.messagePart), std::string::npos) << error.what();
    }
    // Both methods are counted because a file is asked about with HEAD before it is fetched with
    // GET.
    size_t tries = server_->countRequests("GET", failure.requestPrefix) + server_->countRequests("HEAD", failure.requestPrefix);
    EXPECT_EQ(tries, failure.tries);
    // Partial files may remain, but nothing else. This also covers the parent-folder case: from
    // models/owner/models, "openai_whisper-tiny/../../../escape.bin" leads to "models/escape.bin"
    // below the download base.
    for (const auto& file : regularFilesUnder(downloadBase()))
      EXPECT_NE(file.string().find(".incomplete"), std::string::npos) << "half-written file in place: " << file;
    // Resuming from damaged bytes would fail the same check again on every later run, so they have
    // to be gone.
    if (failure.kind == HubClientError::Kind::corrupted) {
      EXPECT_TRUE(leftovers().empty()) << "a damaged download is not kept to resume";
    }
    EXPECT_FALSE(fs::exists(folder_ / "escape.bin"));
  }
}

TEST_F(HubClientTest, UnreachableServiceIsANetworkError) {
  // Read while the server still runs; client() would ask for it only after the stop.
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
  // The link sits where the folder of the matching files belongs, so following it would store them
  // outside the repository folder.
  fs::create_directory_symlink(outside, repoFolder() / "openai_whisper-tiny");
  try {
    client().snapshot({kRepo}, "main", {kTinyPattern});
    FAIL() << "no error";
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::unsafePath);
    EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The refusal comes before any file is transferred, not after the bytes have arrived.
  EXPECT_EQ(server_->countRequests("GET", "/owner/models/resolve/"), 0u);
}

TEST_F(HubClientTest, TokenIsSentButNeverLoggedOrShownInErrors) {
  const std::string token = "hf_secretTokenValue123";
  HubServer::Switches needsToken;
  needsToken.requiredToken = token;
  server_->setSwitches(needsToken);

  std::vector<std::string> lines;
  // Guards the collected lines in case several threads log at once.
  std::mutex linesMutex;
  auto& logging = Logging::shared();
  auto previousLevel = logging.logLevel();
  // The debug level brings the more detailed lines into the search for the token as well.
  logging.setLogLevel(Logging::LogLevel::debug);
  logging.setLoggingCallback([&](const std::string& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });

  client(token).snapshot({kRepo}, "main", {kTinyPattern});
  std::string wrongTokenError;
  try {
    // The wrong token begins with the right one, so a single search for the right one finds either
    // of them in a log line or an error.
    client(token + "-wrong").snapshot({kRepo}, "main", {kBaseDescription});
  } catch (const HubClientError& error) {
    wrongTokenError = error.what();
  }
  // The logger is shared by the whole process and the callback refers to local variables of this
  // test, so it must be removed before they go out of scope.
  logging.setLoggingCallback({});
  logging.setLogLevel(previousLevel);

  EXPECT_TRUE(testsupport::readFileBytes(repoFolder() / kTinyWeights) == weights_) << "downloaded bytes differ";
  EXPECT_NE(wrongTokenError.find("check the token"), std::string::npos) << wrongTokenError;
  EXPECT_EQ(wrongTokenError.find(token), std::string::npos);
  // With no lines at all, the search below would pass without having checked anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find(token), std::string::npos) << line;
  ASSERT_FALSE(server_->requests().empty());
  // The first request belongs to the snapshot with the right token, so the header must carry it
  // unaltered.
  EXPECT_EQ(server_->requests().front().authorization, "Bearer " + token);
}

TEST_F(HubClientTest, LocalRepoLocationFollowsTheDownloadBaseAndRejectsOddIds) {
  EXPECT_EQ(client().localRepoLocation({"openai/whisper-base"}), downloadBase() / "models" / "openai" / "whisper-base");
  // A step to the parent, an absolute path, three parts instead of two, a backslash and an empty
  // id: each is refused when the folder is worked out, before any request.
  for (const std::string id : {"../escape", "/abs/olute", "a/b/c", "a\\b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(client().localRepoLocation({id}), HubClientError);
  }
  ::setenv("XDG_CACHE_HOME", folder_.c_str(), 1);
  // XDG_CACHE_HOME wins when it is set; without it, as checked next, the base falls back to
  // ".cache" under HOME.
  EXPECT_EQ(HubClient::defaultDownloadBase(), folder_ / "veltran");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(HubClient::defaultDownloadBase(), fs::path("/home/someone/.cache/veltran"));
}

}  // namespace
