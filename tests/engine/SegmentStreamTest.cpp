// SegmentStream over a micro variant: segments arrive window by window as the engine's result holds
// them, a reader that falls behind holds the transcription at the queue, dropping the stream stops it,
// and errors reach the reader once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine-support/kernels/ComputeThreads.h"
#include "engine/SegmentStream.h"
#include "support/MicroVariant.h"
#include "support/TestModels.h"

namespace veltran {
namespace {

using namespace std::chrono_literals;
using testsupport::speechLikeAudio;

// The standard seeker, counting the windows it cuts.
class CountingSeeker : public SegmentSeeker {
 public:
  SeekPointAndSegments findSeekPointAndSegments(const DecodingResult& result, const DecodingOptions& options,
                                                int64_t allSegmentsCount, int64_t currentSeek, int64_t segmentSize,
                                                int64_t sampleRate, int timeToken, int specialToken,
                                                const WhisperTokenizer& tokenizer) override {
    // Counted before the standard work is done, so a window is included as soon as its decoding
    // result reaches the seeker, even if its segments then have to wait for room in the queue.
    ++windows;
    return SegmentSeeker::findSeekPointAndSegments(result, options, allSegmentsCount, currentSeek, segmentSize,
                                                   sampleRate, timeToken, specialToken, tokenizer);
  }
  // Atomic because the transcription raises it while the test's own thread polls it.
  std::atomic<int> windows{0};
};

class SegmentStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The stream's hand-over is under test, not the kernels: one thread keeps the micro model cheap.
    quorvane::setComputeThreads(1);
    // Written once for the whole suite and shared by its tests, which only read the model; each
    // test builds its own engine over it.
    folder_ = new testmodels::TempFolder();
    testsupport::writeMicroVariant(folder_->path() / "micro");
  }
  static void TearDownTestSuite() { delete folder_; }

  SegmentStreamTest() {
    VeltranConfig config;
    config.modelFolder = (folder_->path() / "micro").string();
    config.verbose = false;
    config.segmentSeeker = seeker_;
    engine_ = std::make_unique<Veltran>(config);
  }

  // Options under which the random model writes a few tokens in every window and no window counts as silent.
  static DecodingOptions textOptions() {
    DecodingOptions options;
    options.firstTokenLogProbThreshold.reset();
    options.noSpeechThreshold.reset();
    options.temperatureFallbackCount = 0;
    options.sampleLength = 8;
    return options;
  }

  // Reads the stream to its end.
  static std::vector<TranscriptionSegment> readAll(SegmentStream& stream, int* windows = nullptr) {
    // next() is expected to replace the contents of `window`, not add to them: the whole vector is
    // appended to `all` after every call.
    std::vector<TranscriptionSegment> all, window;
    for (;;) {
      SegmentStream::Next got = stream.next(window, 10s);
      if (got == SegmentStream::Next::finished) return all;
      EXPECT_EQ(got, SegmentStream::Next::segments);
      EXPECT_FALSE(window.empty());
      all.insert(all.end(), window.begin(), window.end());
      if (windows) ++*windows;
    }
  }

  void waitForWindows(int count) const {
    // Polls every 5 ms for up to 20 s. A failed ASSERT returns from this helper only, so the
    // calling test goes on with its own checks.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; seeker_->windows < count;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transcription never reached window " << count;
      std::this_thread::sleep_for(5ms);
    }
  }

  static inline testmodels::TempFolder* folder_ = nullptr;
  std::shared_ptr<CountingSeeker> seeker_ = std::make_shared<CountingSeeker>();
  std::unique_ptr<Veltran> engine_;
};

TEST_F(SegmentStreamTest, SegmentsArriveWindowByWindowAsTheResultHoldsThem) {
  struct Case {
    const char* name;
    std::optional<ChunkingStrategy> chunking;
    bool windowByWindow;
  };
  // Audio taken as a whole is delivered one window at a time. With voice chunks only the segments
  // are compared, not the number of deliveries.
  for (const Case& c : {Case{"whole", ChunkingStrategy::none, true}, Case{"voice chunks", ChunkingStrategy::vad, false}}) {
    SCOPED_TRACE(c.name);
    const std::vector<float> audio = speechLikeAudio(65);
    DecodingOptions options = textOptions();
    options.chunkingStrategy = c.chunking;
    std::vector<TranscriptionSegment> expected;
    for (const auto& result : engine_->transcribe(std::span<const float>(audio), options))
      for (const auto& segment : result->segments.get()) expected.push_back(segment);
    ASSERT_GT(expected.size(), 3u);

    SegmentStream stream(*engine_, audio, options);
    int windows = 0;
    std::vector<TranscriptionSegment> streamed = readAll(stream, &windows);
    ASSERT_EQ(streamed.size(), expected.size());
    for (size_t i = 0; i < streamed.size(); ++i) {
      EXPECT_EQ(streamed[i].id, int64_t(i));
      // The stream numbers its segments from 0 across the entire audio, while the engine may
      // answer with several results, so the expected ids are renumbered before whole segments are
      // compared.
      expected[i].id = int64_t(i);
      EXPECT_EQ(streamed[i], expected[i]) << "segment " << i;
    }
    if (c.windowByWindow) {
      // Windows are 30 s long, so 65 s make 30 + 30 + 5.
      EXPECT_GE(windows, 3) << "65 s hold at least three windows";
    }
  }
}

TEST_F(SegmentStreamTest, AReaderThatFallsBehindHoldsTheTranscriptionAtTheQueue) {
  const std::vector<float> audio = speechLikeAudio(100);
  // The last argument limits the queue to one window, so the transcription has to stop early when
  // nobody reads.
  SegmentStream stream(*engine_, audio, textOptions(), 1);
  // One window queued, the next one decoded and waiting for room.
  waitForWindows(2);
  std::this_thread::sleep_for(300ms);
  // After 300 ms without a reader the count is still 2, so the third window was not started.
  EXPECT_EQ(seeker_->windows, 2);

  int windows = 0;
  readAll(stream, &windows);
  // Every window that was cut also reached the reader: none was lost while the transcription
  // waited. The 100 s hold at least four windows.
  EXPECT_EQ(seeker_->windows, windows);
  EXPECT_GE(windows, 4);
}

TEST_F(SegmentStreamTest, DroppingTheStreamStopsTheTranscription) {
  // Ten windows of audio, so that much is left to do when the stream is dropped after two or
  // three.
  const std::vector<float> audio = speechLikeAudio(300);
  for (bool readOne : {false, true}) {
    SCOPED_TRACE(readOne ? "after reading a window" : "without reading");
    // Both rounds use the same engine and seeker, so the count must start again at zero.
    seeker_->windows = 0;
    {
      SegmentStream stream(*engine_, audio, textOptions(), 1);
      if (readOne) {
        std::vector<TranscriptionSegment> window;
        ASSERT_EQ(stream.next(window, 10s), SegmentStream::Next::segments);
      }
      waitForWindows(2);
    }
    // Read after the stream's destructor has run; the pause that follows would reveal a
    // transcription still going on in the background.
    const int reached = seeker_->windows;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seeker_->windows, reached) << "the engine went on after the stream was dropped";
    // With one window read, one queued and one waiting for room the count is 3, which leaves a
    // single window of slack.
    EXPECT_LE(reached, 4);
  }
}

TEST_F(SegmentStreamTest, CancelledStreamsAndErrorsEndTheReading) {
  const std::vector<float> audio = speechLikeAudio(60);
  std::vector<TranscriptionSegment> window;
  {
    SegmentStream stream(*engine_, audio, textOptions());
    // Cancelled before anything is read: the reader gets the end of the stream, not a leftover
    // window and not an error.
    stream.cancel();
    EXPECT_EQ(stream.next(window, 1s), SegmentStream::Next::finished);
  }
  DecodingOptions broken = textOptions();
  broken.clipTimestamps = {std::nanf("")};
  // Construction succeeds even with the unusable clip timestamp. The error belongs to the
  // transcription and surfaces in the reader's first next().
  SegmentStream stream(*engine_, audio, broken);
  EXPECT_THROW(
      {
        try {
          stream.next(window, 10s);
        } catch (const WhisperError& error) {
          EXPECT_NE(std::string(error.what()).find("Clip timestamp"), std::string::npos) << error.what();
          throw;
        }
      },
      WhisperError);
  // The error is delivered once; after it the stream simply reads as finished.
  EXPECT_EQ(stream.next(window, 1s), SegmentStream::Next::finished);
}

}  // namespace
}  // namespace veltran
