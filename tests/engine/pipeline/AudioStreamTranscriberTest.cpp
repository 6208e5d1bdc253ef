#include "engine/pipeline/AudioStreamTranscriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/results/TextUtilities.h"
#include "support/CapturedLog.h"
#include "support/ExpectError.h"
#include "support/ModelFreeDecoder.h"
#include "support/PulseAudioServer.h"
#include "support/ScriptedTokenizer.h"
#include "support/TestProcess.h"

namespace veltran {
namespace {

using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using State = AudioStreamTranscriber::State;
using testsupport::ScriptedTokenizer;

// Samples per second. Tests size recordings with it, so 2 * kRate is two seconds, and one scripted
// buffer or energy value covers kRate / 10 = 1600 samples.
constexpr int64_t kRate = 16000;
constexpr auto kPatience = std::chrono::seconds(20);  // only a broken build waits this long

// Matches whole lines, so the wanted text has to be the complete logged message and not just a
// part of it.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// A microphone whose recording the test writes: samples and relative energies are set directly, and
// capture() plays one buffer through the callback as the capture thread would.
class ScriptedCapture : public AudioProcessing {
 public:
  bool permission = true;
  // When set, startRecordingLive throws this before it stores the callback or counts a start, so
  // starts() counts only openings that succeeded.
  std::optional<WhisperError> startFailure;
  // Run while permission is asked and while the device opens, as a slow device would take its time.
  std::function<void()> whileAsking, whileOpening;

  std::optional<MLMultiArray> padOrTrim(std::span<const float> fromArray, int64_t startAt, int64_t toLength) override {
    // Uses the real padding and trimming, so the windows cut from scripted samples have the shape
    // the production processor would give them.
    return AudioProcessor::padOrTrimAudio(fromArray, startAt, toLength);
  }
  std::vector<AudioDevice> getAudioDevices() override { return {}; }
  bool requestRecordPermission() override {
    if (whileAsking) whileAsking();
    return permission;
  }
  std::vector<float> audioSamples() const override {
    std::lock_guard guard(mutex_);
    return samples_;
  }
  std::vector<float> relativeEnergy() const override {
    std::lock_guard guard(mutex_);
    return energy_;
  }
  int64_t relativeEnergyWindow() const override { return 20; }
  void setRelativeEnergyWindow(int64_t) override {}
  void purgeAudioSamples(int64_t) override {}
  void startRecordingLive(std::optional<DeviceID>, AudioBufferCallback callback) override {
    // The device counts as recording only after this hook returns. A stop made during the hook
    // therefore comes before recording_ becomes true, and the start has to stop the capture again
    // afterwards.
    if (whileOpening) whileOpening();
    if (startFailure) throw *startFailure;
    std::lock_guard guard(mutex_);
    callback_ = std::move(callback);
    ++starts_;
    recording_ = true;
  }
  std::shared_ptr<AudioSampleStream> startStreamingRecordingLive(std::optional<DeviceID>) override { return nullptr; }
  void pauseRecording() override {}
  void resumeRecordingLive(std::optional<DeviceID>, AudioBufferCallback) override {}
  void stopRecording() override {
    std::lock_guard guard(mutex_);
    // The callback is kept after a stop, so capture() can still deliver a late buffer, as the test
    // of callbacks after destruction needs. Calls are counted even when nothing was recording.
    ++stops_;
    recording_ = false;
  }
  void setInputSuppressed(bool) override {}

  // Holds `sampleCount` recorded samples; every tenth of a second of them has relative energy `energy`.
  void record(int64_t sampleCount, float energy) {
    std::lock_guard guard(mutex_);
    // Replaces the whole recording instead of extending it, so calling record() again can model a
    // longer recording or a new, shorter one. With 16001 samples the integer division gives 10
    // energy values, and the odd sample has none. The capture callback is not run.
    samples_.assign(static_cast<size_t>(sampleCount), 0.1f);
    energy_.assign(static_cast<size_t>(sampleCount / (kRate / 10)), energy);
  }
  // One more tenth-of-a-second buffer at the given energy, delivered through the capture callback.
  void capture(float energy) {
    AudioBufferCallback callback;
    std::vector<float> buffer(kRate / 10, 0.1f);
    {
      std::lock_guard guard(mutex_);
      samples_.insert(samples_.end(), buffer.begin(), buffer.end());
      energy_.push_back(energy);
      // The callback is copied under the lock but called after it is released, because it may read
      // audioSamples() or relativeEnergy(), which take the same non-recursive mutex and would
      // otherwise deadlock.
      callback = callback_;
    }
    // Before the first successful start there is no callback, and the buffer is then only added to
    // the recording.
    if (callback) callback(buffer);
  }
  AudioBufferCallback callback() const {
    std::lock_guard guard(mutex_);
    return callback_;
  }
  int starts() const {
    std::lock_guard guard(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard guard(mutex_);
    return stops_;
  }
  bool recording() const {
    std::lock_guard guard(mutex_);
    return recording_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<float> energy_;
  AudioBufferCallback callback_;
  int starts_ = 0;
  int stops_ = 0;
  bool recording_ = false;
};

// Hands the audio on as if it were features. Together with PassThroughEncoder this carries a
// window to the decoder unchanged, so no model is needed and the decoder and seeker alone decide
// what a pass yields.
class PassThroughFeatures : public FeatureExtracting {
 public:
  std::optional<int> melCount() const override { return 80; }
  std::optional<int> windowSamples() const override { return std::nullopt; }
  FeatureExtractorOutputType logMelSpectrogram(const AudioProcessorOutputType& fromAudio, std::stop_token) override {
    return fromAudio;
  }
};

class PassThroughEncoder : public AudioEncoding {
 public:
  std::optional<int> embedSize() const override { return 4; }
  AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features, std::stop_token) override {
    return features;
  }
};

// A decoder that reports programmed progress through the callback it is given and decodes two words.
// It can also fail, or hold a pass open until the run is stopped.
class ProgressDecoder : public testsupport::ModelFreeDecoder {
 public:
  std::vector<TranscriptionProgress> reports;
  // One answer for each report, in the same order: what the progress callback returned, where
  // false asks the decoder to stop and nullopt leaves it running.
  std::vector<std::optional<bool>> answers;
  std::optional<WhisperError> failure;
  bool holdUntilStopped = false;
  bool sawStop = false;
  // Kept beyond the pass so that a test can call it after the transcriber is gone.
  DecodingCallback lastCallback;
  std::function<void()> onDecode;

  DecodingResult decodeText(const AudioEncoderOutputType&, DecodingInputsType&, TokenSampling&,
                            const DecodingOptions&, const DecodingCallback& callback, std::stop_token stop) override {
    lastCallback = callback;
    // Runs before any report is made or the pass is held, so a test that waits for it knows that
    // decoding has begun.
    if (onDecode) onDecode();
    for (const auto& report : reports) answers.push_back(callback(report));
    if (holdUntilStopped) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      // The predicate is constantly false, so only a stop request or the kPatience timeout ends
      // the wait. Passing the stop token to condition_variable_any lets the request wake it at
      // once, with no polling.
      never.wait_for(lock, stop, kPatience, [] { return false; });
      sawStop = stop.stop_requested();
      // Ends a stopped pass with a cancellation error, which the transcriber must tell apart from
      // a real failure. After a mere timeout the decoder goes on and returns a normal result,
      // leaving sawStop false.
      if (sawStop) throw quorvane::MLCancellationError();
    }
    if (failure) throw *failure;
    DecodingResult result;
    // The first two tokens index the words " hello" and " world" that Stream gives the tokenizer,
    // followed by its end token.
    result.tokens = {0, 1, ScriptedTokenizer::kEnd};
    result.language = "en";
    result.avgLogProb = -0.2f;
    return result;
  }
};

// Answers each window with the next programmed list of segments (the last list again once they run
// out) and records where each window started and with which clip timestamps.
class ScriptedSeeker : public SegmentSeeking {
 public:
  std::vector<std::vector<TranscriptionSegment>> passes;
  std::vector<int64_t> seeks;
  std::vector<std::vector<float>> clips;

  SeekPointAndSegments findSeekPointAndSegments(const DecodingResult&, const DecodingOptions& options, int64_t,
                                                int64_t currentSeek, int64_t segmentSize, int64_t, int, int,
                                                const WhisperTokenizer&) override {
    seeks.push_back(currentSeek);
    clips.push_back(options.clipTimestamps);
    // The current seek is already recorded, so size() - 1 is the zero-based number of this call.
    // With two passes, calls 0, 1 and 2 use entries 0, 1 and 1. The list must not be empty: its
    // size() - 1 would wrap around and at() would throw.
    size_t index = std::min(seeks.size() - 1, passes.size() - 1);
    // Moves the seek point past the whole window whatever the segments say, so their times affect
    // confirmation but not how far this pass advances.
    return {currentSeek + segmentSize, passes.at(index)};
  }
  std::optional<std::vector<TranscriptionSegment>> addWordTimestamps(
      const std::vector<TranscriptionSegment>& segments, const MLMultiArray&, const WhisperTokenizer&, int64_t,
      int64_t, std::string_view, std::string_view, float, const DecodingOptions&,
      const TranscriptionTimings&) override {
    return segments;
  }
};

TranscriptionSegment segment(std::string text, float start, float end) {
  TranscriptionSegment made;
  made.start = start;
  made.end = end;
  made.text = std::move(text);
  return made;
}

// Segments "s<i>" ending at each given time, each a second long.
std::vector<TranscriptionSegment> segmentsEndingAt(std::vector<float> ends) {
  std::vector<TranscriptionSegment> made;
  // The name is the end time in tenths of a second, so 4.5 gives "s45" and 1 gives "s10". Expected
  // lists can thus be read as end times, and ends that differ by a tenth or more get different
  // names.
  for (float end : ends) made.push_back(segment("s" + std::to_string(static_cast<int>(end * 10)), end - 1, end));
  return made;
}

std::vector<std::string> texts(const std::vector<TranscriptionSegment>& segments) {
  std::vector<std::string> list;
  for (const auto& each : segments) list.push_back(each.text);
  return list;
}

// Collects the state-change reports and lets a test wait for a state.
class StateWatcher {
 public:
  struct Change {
    State oldState, newState;
    // The thread the report arrived on, kept so that a test can check that reports don't run on
    // the caller's thread.
    std::thread::id thread;
  };
  AudioStreamTranscriber::StateChangeCallback callback() {
    // Captures this, so the watcher must stay alive and in place for as long as the transcriber
    // can report.
    return [this](const State& oldState, const State& newState) {
      {
        std::lock_guard guard(mutex_);
        changes_.push_back({oldState, newState, std::this_thread::get_id()});
      }
      // Notifies after the lock is released, so a woken waiter can take the mutex straight away.
      changed_.notify_all();
    };
  }
  // True once a reported state satisfies the predicate.
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      // Searches every change since the last clear(), not just the newest. A state that was
      // replaced before the test began to wait is still found, and an old match counts until it is
      // cleared. The predicate runs with mutex_ held, so it must not call back into the watcher.
      return std::any_of(changes_.begin(), changes_.end(), [&](const Change& c) { return predicate(c.newState); });
    });
  }
  std::vector<Change> changes() const {
    std::lock_guard guard(mutex_);
    return changes_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    changes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Change> changes_;
};

// Runs startStreamTranscription on a thread of its own. stop() stops the stream from the calling thread
// and joins; leaving the scope does the same, so a failed assertion cannot leave a stream running.
class StreamingThread {
 public:
  // The thread starts here and blocks in the start call until the stream ends. An exception
  // leaving that call would terminate the process, so tests that expect a throw make the call
  // themselves.
  explicit StreamingThread(AudioStreamTranscriber& transcriber)
      : transcriber_(transcriber), thread_([&transcriber] { transcriber.startStreamTranscription(); }) {}
  ~StreamingThread() { stop(); }
  void stop() {
    // Makes a second stop() harmless: after an explicit stop the destructor returns here without
    // touching the transcriber, which may have been destroyed by then. Otherwise the transcriber
    // must outlive this object, so declare it first.
    if (!thread_.joinable()) return;
    // The stop has to come before the join, since the thread ends only when the stream does.
    transcriber_.stopStreamTranscription();
    thread_.join();
  }

 private:
  AudioStreamTranscriber& transcriber_;
  std::thread thread_;
};

// The settings below are read by make(), so change them before calling it. The scripted parts are
// shared with the transcriber, so their recordings and answers can still be changed between
// passes, and they can be inspected after it is destroyed.
struct Stream {
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  std::shared_ptr<ProgressDecoder> decoder = std::make_shared<ProgressDecoder>();
  std::shared_ptr<ScriptedSeeker> seeker = std::make_shared<ScriptedSeeker>();
  StateWatcher watcher;
  DecodingOptions options;
  int64_t requiredSegmentsForConfirmation = 2;
  bool useVAD = false;

  // Gives the seeker the non-empty list it needs. A single segment is fewer than the two required
  // for confirmation, so by default a pass shows up in unconfirmedSegments.
  Stream() { seeker->passes = {segmentsEndingAt({1})}; }

  // Records through the scripted capture unless given another processor.
  std::unique_ptr<AudioStreamTranscriber> make(std::shared_ptr<AudioProcessing> processor = nullptr) {
    auto tokenizer = std::make_shared<ScriptedTokenizer>(std::vector<std::string>{" hello", " world"});
    return std::make_unique<AudioStreamTranscriber>(
        std::make_shared<PassThroughEncoder>(), std::make_shared<PassThroughFeatures>(), seeker, decoder, tokenizer,
        processor ? processor : capture, options, requiredSegmentsForConfirmation, 0.3f, 4, useVAD, watcher.callback());
  }
};

TEST(AudioStreamTranscriberTest, APassNeedsMoreThanOneSecondOfNewAudio) {
  struct Case {
    int64_t samples;
    bool passes;
  };
  // The limit is strict: 16000 samples are exactly one second and don't run a pass, while 16001
  // do.
  for (const Case& c : {Case{16000, false}, Case{16001, true}}) {
    SCOPED_TRACE(c.samples);
    Stream stream;
    stream.capture->record(c.samples, 0.0f);
    auto transcriber = stream.make();
    transcriber->passStep();
    EXPECT_EQ(stream.seeker->seeks.size(), c.passes ? 1u : 0u);
    // Only a pass that runs records the buffer size. Without one it stays 0, so the waiting audio
    // still counts as new at the next step.
    EXPECT_EQ(transcriber->state().lastBufferSize, c.passes ? c.samples : 0);
    EXPECT_EQ(transcriber->state().currentText, c.passes ? "" : AudioStreamTranscriber::kWaitingText);
  }
}

TEST(AudioStreamTranscriberTest, VoiceDetectionSkipsSilenceWithoutOverwritingText) {
  testing::CapturedLog log;
  Stream stream;
  stream.useVAD = true;
  // Two seconds are enough for a pass, so silence is the only reason left to skip it.
  stream.capture->record(2 * kRate, 0.0f);
  auto transcriber = stream.make();

  transcriber->passStep();
  EXPECT_TRUE(stream.seeker->seeks.empty());
  EXPECT_TRUE(contains(log.lines(), "No voice detected, skipping transcribe"));
  EXPECT_EQ(transcriber->state().currentText, AudioStreamTranscriber::kWaitingText);

  TranscriptionProgress progress;
  progress.text = " hello";
  // Puts real text in the state, so the next skipped pass shows that the waiting text appears only
  // when there is nothing to overwrite.
  transcriber->progressStep(progress);
  transcriber->passStep();
  EXPECT_TRUE(stream.seeker->seeks.empty());
  EXPECT_EQ(transcriber->state().currentText, " hello");

  // The length is the same 32000 samples as before, now with energy above the 0.3 given in make().
  // The pass can run only because the skipped ones did not mark that audio as processed.
  stream.capture->record(2 * kRate, 0.5f);
  transcriber->passStep();
  EXPECT_EQ(stream.seeker->seeks.size(), 1u);
}

TEST(AudioStreamTranscriberTest, NewestSegmentsStayUnconfirmedAndPassesStartAfterTheConfirmedOnes) {
  Stream stream;
  // With two segments required for confirmation, the first pass confirms 5 - 2 = 3 of its segments
  // and leaves the newest two open. The second pass returns just two, so it confirms none and only
  // replaces the unconfirmed list.
  stream.seeker->passes = {segmentsEndingAt({1, 2, 3, 4, 5}), segmentsEndingAt({4.5f, 6})};
  stream.capture->record(6 * kRate, 0.0f);
  auto transcriber = stream.make();

  transcriber->passStep();
  State first = transcriber->state();
  EXPECT_EQ(texts(first.confirmedSegments), (std::vector<std::string>{"s10", "s20", "s30"}));
  EXPECT_EQ(texts(first.unconfirmedSegments), (std::vector<std::string>{"s40", "s50"}));
  EXPECT_FLOAT_EQ(first.lastConfirmedSegmentEndSeconds, 3.0f);

  // Two seconds more than the last pass saw, which is over the one second a new pass needs.
  stream.capture->record(8 * kRate, 0.0f);
  transcriber->passStep();
  State second = transcriber->state();
  EXPECT_EQ(second.confirmedSegments, first.confirmedSegments);
  EXPECT_EQ(texts(second.unconfirmedSegments), (std::vector<std::string>{"s45", "s60"}));
  EXPECT_EQ(second.lastBufferSize, 8 * kRate);

  // Each pass starts at the end of the last confirmed segment.
  EXPECT_EQ(stream.seeker->seeks, (std::vector<int64_t>{0, 3 * kRate}));
  EXPECT_EQ(stream.seeker->clips, (std::vector<std::vector<float>>{{0.0f}, {3.0f}}));
}

TEST(AudioStreamTranscriberTest, RunsEndingTooEarlyOrAlreadyConfirmedAreNotAddedAgain) {
  struct Case {
    const char* name;
    std::vector<TranscriptionSegment> secondPass;
    std::vector<std::string> confirmed;
    float lastConfirmedEnd;
    std::vector<std::string> unconfirmed;
  };
  // The first pass confirms "a" (ends at 5) and "b" (ends at 2), so the confirmed end is 2.
  auto a = segment("a", 4, 5), b = segment("b", 1, 2);
  // Each second pass has three segments, so its first one is the run up for confirmation. Ending
  // at 2, "c" is not later than the confirmed end and changes nothing. Ending at 5, "a" moves the
  // end to 5 but is not listed twice. Ending at 3, the new "c" is both added and becomes the end.
  // The last two segments replace the unconfirmed list in all three cases.
  const std::vector<Case> cases = {
      {"a run ending at the confirmed end", {segment("c", 1, 2), segment("d", 2, 3), segment("e", 3, 4)},
       {"a", "b"}, 2.0f, {"d", "e"}},
      {"a run already confirmed", {a, segment("d", 5, 6), segment("e", 6, 7)}, {"a", "b"}, 5.0f, {"d", "e"}},
      {"a new run", {segment("c", 2, 3), segment("d", 3, 4), segment("e", 4, 6)}, {"a", "b", "c"}, 3.0f, {"d", "e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    // Four segments with two held back confirm "a" and "b". The confirmed end comes from the last
    // of the run, 2, and not from the latest time in it, 5.
    stream.seeker->passes = {{a, b, segment("x", 5, 6), segment("y", 6, 7)}, c.secondPass};
    stream.capture->record(2 * kRate, 0.0f);
    auto transcriber = stream.make();
    transcriber->passStep();
    stream.capture->record(4 * kRate, 0.0f);
    transcriber->passStep();
    State state = transcriber->state();
    EXPECT_EQ(texts(state.confirmedSegments), c.confirmed);
    EXPECT_FLOAT_EQ(state.lastConfirmedSegmentEndSeconds, c.lastConfirmedEnd);
    EXPECT_EQ(texts(state.unconfirmedSegments), c.unconfirmed);
  }
}

TEST(AudioStreamTranscriberTest, FewSegmentsAreAllUnconfirmed) {
  Stream stream;
  stream.requiredSegmentsForConfirmation = 2;
  // Confirmation needs more segments than the required number; exactly two out of two leaves
  // nothing to confirm.
  stream.seeker->passes = {segmentsEndingAt({1, 2})};
  stream.capture->record(3 * kRate, 0.0f);
  auto transcriber = stream.make();
  transcriber->passStep();
  EXPECT_TRUE(transcriber->state().confirmedSegments.empty());
  EXPECT_EQ(texts(transcriber->state().unconfirmedSegments), (std::vector<std::string>{"s10", "s20"}));
  EXPECT_FLOAT_EQ(transcriber->state().lastConfirmedSegmentEndSeconds, 0.0f);
}

TEST(AudioStreamTranscriberTest, ShorterProgressTextKeepsTheOldTextUnlessAFallbackReplacedIt) {
  struct Case {
    const char* name;
    std::string secondText;
    double secondFallbacks;
    std::vector<std::string> unconfirmedText;
    bool logsFallback;
  };
  // The first text has 12 characters. " hi" has 3, so the old text is kept, unless the fallback
  // count rose from 0 to 1, which means the decoder began again. The accented text has 8
  // characters but 15 bytes in UTF-8, so it counts as shorter only if characters are compared, not
  // bytes.
  const std::vector<Case> cases = {
      {"longer text", " hello world again", 0, {}, false},
      {"shorter text, same fallbacks", " hi", 0, {" hello world"}, false},
      {"shorter text after a fallback", " hi", 1, {}, true},
      {"fewer characters though more bytes", " ééééééé", 0, {" hello world"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    Stream stream;
    auto transcriber = stream.make();
    TranscriptionProgress progress;
    progress.text = " hello world";
    transcriber->progressStep(progress);
    // Drops the reports of the first step, so the count below covers the second one alone.
    stream.watcher.clear();

    progress.text = c.secondText;
    progress.timings.totalDecodingFallbacks = c.secondFallbacks;
    transcriber->progressStep(progress);
    State state = transcriber->state();
    EXPECT_EQ(state.currentText, c.secondText);
    EXPECT_EQ(state.currentFallbacks, static_cast<int64_t>(c.secondFallbacks));
    EXPECT_EQ(state.unconfirmedText, c.unconfirmedText);
    EXPECT_EQ(contains(log.lines(), "Fallback occured: 1"), c.logsFallback);

    // One report per assigned field, chained old to new, made off the calling thread.
    auto changes = stream.watcher.changes();
    // Text and fallback count make two reports, the latter even when its value stays the same, and
    // keeping the old text adds a third. The list is read without waiting, so the reports must
    // have been delivered by now.
    ASSERT_EQ(changes.size(), c.unconfirmedText.empty() ? 2u : 3u);
    for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i].oldState, changes[i - 1].newState);
    EXPECT_EQ(changes.back().newState, state);
    EXPECT_NE(changes.back().thread, std::this_thread::get_id());
  }
}

TEST(AudioStreamTranscriberTest, EarlyStopWatchesTheNewestTokensAndTheLogProbability) {
  std::vector<int> repeated(9, 7);
  std::vector<int> varied = {11, 502, 93, 4077, 15, 3306, 78, 1999, 41};
  // Checks the test data first: the last eight tokens of each list must fall on opposite sides of
  // the 2.4 threshold, or the cases below would not test what they name.
  ASSERT_GT(compressionRatio(std::vector<int>(repeated.end() - 8, repeated.end())), 2.4f);
  ASSERT_LT(compressionRatio(std::vector<int>(varied.end() - 8, varied.end())), 2.4f);
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::optional<float> compressionRatioThreshold;
    std::optional<float> avgLogprob;
    std::optional<float> logProbThreshold;
    std::optional<bool> expected;
  };
  // An answer of false asks for a stop and nullopt lets decoding go on. Nine sevens exceed the
  // window of 8 and stop, while eight don't yet count. The two missing thresholds act differently:
  // without a compression threshold any list longer than the window stops, but without a log
  // probability threshold an average of -1.5 does not.
  const std::vector<Case> cases = {
      {"repetitive, more tokens than the window", repeated, 2.4f, std::nullopt, -1.0f, false},
      {"repetitive, exactly the window", std::vector<int>(8, 7), 2.4f, std::nullopt, -1.0f, std::nullopt},
      {"varied", varied, 2.4f, -0.5f, -1.0f, std::nullopt},
      {"varied, no compression threshold", varied, std::nullopt, -0.5f, -1.0f, false},
      {"low log probability", varied, 2.4f, -1.5f, -1.0f, false},
      {"low log probability, no threshold", varied, 2.4f, -1.5f, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptionProgress progress;
    progress.tokens = c.tokens;
    progress.avgLogprob = c.avgLogprob;
    DecodingOptions options;
    options.compressionRatioThreshold = c.compressionRatioThreshold;
    options.logProbThreshold = c.logProbThreshold;
    EXPECT_EQ(AudioStreamTranscriber::shouldStopEarly(progress, options, 8), c.expected);
  }
}

TEST(AudioStreamTranscriberTest, DecoderProgressReachesTheStateAndIsAnsweredWithTheEarlyStopCheck) {
  Stream stream;
  stream.options.compressionRatioThreshold = std::nullopt;  // every report past the window stops
  TranscriptionProgress progress;
  progress.text = " hello";
  // Five tokens, one more than the 4 that make() passes as the window, so the check applies and
  // the answer is false.
  progress.tokens = {1, 2, 3, 4, 5};
  stream.decoder->reports = {progress};
  stream.capture->record(2 * kRate, 0.0f);
  auto transcriber = stream.make();
  transcriber->passStep();
  EXPECT_EQ(stream.decoder->answers, (std::vector<std::optional<bool>>{false}));
  auto changes = stream.watcher.changes();
  // Looks through the reported changes because the text is visible only while the pass runs.
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(),
                          [](const auto& change) { return change.newState.currentText == " hello"; }));
  // The pass's own result clears the running text afterwards.
  EXPECT_EQ(transcriber->state().currentText, "");
}

TEST(AudioStreamTranscriberTest, RefusedPermissionEndsTheStartQuietly) {
  testing::CapturedLog log;
  Stream stream;
  stream.capture->permission = false;
  auto transcriber = stream.make();
  // Called on the test's own thread: with permission refused it must return by itself, without
  // throwing.
  transcriber->startStreamTranscription();
  EXPECT_TRUE(contains(log.lines(), "Microphone access was not granted."));
  EXPECT_EQ(stream.capture->starts(), 0);
  // The state still equals a fresh one, so not even the waiting text was set.
  EXPECT_EQ(transcriber->state(), State{});
}

TEST(AudioStreamTranscriberTest, CaptureThatCannotStartFailsTheStart) {
  testing::CapturedLog log;
  Stream stream;
  stream.capture->startFailure = WhisperError::microphoneUnavailable("No input device");
  auto transcriber = stream.make();
  // The error must reach the caller as it was thrown, unlike a failing pass, which is logged and
  // ends the loop without a throw.
  testsupport::expectError([&] { transcriber->startStreamTranscription(); }, *stream.capture->startFailure);
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_FALSE(contains(log.lines(), "Realtime transcription has started"));
}

TEST(AudioStreamTranscriberTest, FailingPassEndsTheLoopButLeavesCaptureRunning) {
  testing::CapturedLog log;
  Stream stream;
  stream.decoder->failure = WhisperError::decodingFailed("Decoder exploded");
  stream.capture->record(2 * kRate, 0.0f);
  auto transcriber = stream.make();
  // Needs no second thread, since the first pass fails and the call returns. The error goes to the
  // log instead of the caller.
  transcriber->startStreamTranscription();

  auto lines = log.lines();
  EXPECT_TRUE(contains(lines, "Realtime transcription has started"));
  EXPECT_TRUE(contains(lines, "Error: Decoder exploded"));
  EXPECT_TRUE(transcriber->state().isRecording);
  EXPECT_EQ(stream.capture->stops(), 0);

  // Destruction stops the capture that was left running.
  transcriber.reset();
  EXPECT_EQ(stream.capture->stops(), 1);
}

TEST(AudioStreamTranscriberTest, StopFromAnotherThreadEndsAWaitingStream) {
  testing::CapturedLog log;
  Stream stream;
  // Nothing has been recorded, so the stream has no audio for a pass and settles on the waiting
  // text.
  auto transcriber = stream.make();
  StreamingThread streaming(*transcriber);
  ASSERT_TRUE(
      stream.watcher.waitFor([](const State& s) { return s.currentText == AudioStreamTranscriber::kWaitingText; }));

  // A second start while recording does nothing.
  transcriber->startStreamTranscription();
  EXPECT_EQ(stream.capture->starts(), 1);

  // Captured buffers reach the energy meter.
  stream.capture->capture(0.25f);
  ASSERT_TRUE(stream.watcher.waitFor([](const State& s) { return s.bufferEnergy == std::vector<float>{0.25f}; }));

  streaming.stop();
  EXPECT_FALSE(transcriber->state().isRecording);
  EXPECT_EQ(stream.capture->stops(), 1);
  EXPECT_TRUE(contains(log.lines(), "Realtime transcription has ended"));
}

// A stop that arrives while the device is still being opened (or permission asked) must end the start,
// with nothing left recording, however long the opening takes.
TEST(AudioStreamTranscriberTest, AStopWhileTheDeviceOpensEndsTheStart) {
  for (bool duringPermission : {true, false}) {
    SCOPED_TRACE(duringPermission ? "while asking permission" : "while opening the device");
    Stream stream;
    std::promise<void> opening, stopped;
    std::shared_future<void> stopDone = stopped.get_future().share();
    // Signals that the start has reached the slow step, then holds it there until the stop call
    // has returned. The promise can be set only once, so the step must run once per case.
    std::function<void()> slowStep = [&] {
      opening.set_value();
      stopDone.wait();
    };
    (duringPermission ? stream.capture->whileAsking : stream.capture->whileOpening) = slowStep;
    auto transcriber = stream.make();
    std::future<void> started = std::async(std::launch::async, [&] { transcriber->startStreamTranscription(); });
    opening.get_future().wait();
    // Has to return while the start is still blocked. If it waited for the start to end, neither
    // thread could go on.
    transcriber->stopStreamTranscription();
    stopped.set_value();
    bool ended = started.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stream kept running after the stop";
    // Stops once more if the first stop was lost, so that get() below does not wait forever on a
    // running stream.
    if (!ended) transcriber->stopStreamTranscription();
    started.get();
    // In the opening case the device begins to record after the stop has come and gone, so this
    // holds only if the start notices the stop and shuts the capture down itself.
    EXPECT_FALSE(stream.capture->recording());
    EXPECT_FALSE(transcriber->state().isRecording);
  }
}

TEST(AudioStreamTranscriberTest, AStopRequestedOnTheGivenTokenEndsTheStreamAtAnyStep) {
  Stream stream;
  std::stop_source before;
  before.request_stop();
  auto transcriber = stream.make();
  // A token that is already stopped must end the call before the device is opened. The same
  // transcriber is then started again below, so the early return must leave it usable.
  transcriber->startStreamTranscription(before.get_token());
  EXPECT_EQ(stream.capture->starts(), 0) << "stopped before it began";

  std::stop_source during;
  std::future<void> started =
      std::async(std::launch::async, [&] { transcriber->startStreamTranscription(during.get_token()); });
  ASSERT_TRUE(
      stream.watcher.waitFor([](const State& s) { return s.currentText == AudioStreamTranscriber::kWaitingText; }));
  // stopStreamTranscription() is not called here, so the token alone has to wake and end the
  // waiting loop.
  during.request_stop();
  ASSERT_EQ(started.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(stream.capture->recording());
  EXPECT_FALSE(transcriber->state().isRecording);
}

TEST(AudioStreamTranscriberTest, StopInterruptsARunningPass) {
  testing::CapturedLog log;
  Stream stream;
  // The pass stays open until the stop token fires, so the stop certainly arrives in the middle of
  // decoding and not between passes.
  stream.decoder->holdUntilStopped = true;
  stream.capture->record(2 * kRate, 0.0f);
  std::mutex mutex;
  std::condition_variable decoding;
  bool started = false;
  stream.decoder->onDecode = [&] {
    {
      std::lock_guard guard(mutex);
      started = true;
    }
    decoding.notify_all();
  };
  auto transcriber = stream.make();
  StreamingThread streaming(*transcriber);
  {
    std::unique_lock lock(mutex);
    // Waits until decodeText has been entered. A stop sent earlier could end the stream before any
    // pass began, and sawStop would stay false.
    ASSERT_TRUE(decoding.wait_for(lock, kPatience, [&] { return started; }));
  }
  streaming.stop();

  EXPECT_TRUE(stream.decoder->sawStop);
  // The cancellation thrown by the decoder is an expected end, so it must not be logged as an
  // error.
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("Error: ")) << line;
}

TEST(AudioStreamTranscriberTest, ANewStartTranscribesTheNewRecordingFromItsBeginning) {
  Stream stream;
  stream.seeker->passes = {segmentsEndingAt({1, 2, 3, 4, 5}), segmentsEndingAt({1.5f})};
  stream.capture->record(6 * kRate, 0.0f);
  auto transcriber = stream.make();
  transcriber->passStep();
  ASSERT_FLOAT_EQ(transcriber->state().lastConfirmedSegmentEndSeconds, 3.0f);

  // The next recording starts from an empty sample list and is shorter than the last one.
  stream.capture->record(2 * kRate, 0.0f);
  StreamingThread streaming(*transcriber);
  ASSERT_TRUE(stream.watcher.waitFor(
      [](const State& s) { return texts(s.unconfirmedSegments) == std::vector<std::string>{"s15"}; }));
  streaming.stop();

  // The second 0 shows the restart. There are just two entries because the recording does not
  // grow, so the stream finds no new audio for another pass.
  EXPECT_EQ(stream.seeker->seeks, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(stream.seeker->clips, (std::vector<std::vector<float>>{{0.0f}, {0.0f}}));
  // Segments confirmed before the restart are kept; only the positions start over.
  EXPECT_EQ(texts(transcriber->state().confirmedSegments), (std::vector<std::string>{"s10", "s20", "s30"}));
}

TEST(AudioStreamTranscriberTest, CallbacksArrivingAfterDestructionDoNothing) {
  Stream stream;
  TranscriptionProgress progress;
  progress.text = " hello";
  stream.decoder->reports = {progress};
  stream.capture->record(2 * kRate, 0.0f);
  auto transcriber = stream.make();
  StreamingThread streaming(*transcriber);
  // The report reached the state, so the decoder holds the pass's progress callback.
  ASSERT_TRUE(stream.watcher.waitFor([](const State& s) { return s.currentText == " hello"; }));
  streaming.stop();
  // The scripted microphone and decoder live on in the Stream and still hold the callbacks they
  // were given, so both can be called once the transcriber is gone.
  transcriber.reset();
  stream.watcher.clear();

  stream.capture->capture(0.5f);
  // With no transcriber left, the progress callback has no opinion and does not ask the decoder to
  // stop.
  EXPECT_EQ(stream.decoder->lastCallback(progress), std::nullopt);
  EXPECT_TRUE(stream.watcher.changes().empty());
}

// The real processor recording a private sound server: capture-thread buffers reach the meter and the
// voice check, passes run on what was heard, and stop ends both.
class LiveStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before anything in this process touches ALSA: its configuration is read once.
    server_ = new testsupport::PulseAudioServer();
    folder_ = new testsupport::TemporaryFolder("veltran-stream");
    // Makes a 60 second tone at half volume, mono at 16000 Hz. It is longer than a wait of
    // kPatience, so it does not run out while a test listens for it. Without a server no tone is
    // made and the tests skip.
    if (server_->running())
      ASSERT_EQ(testsupport::runProgram({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", tonePath(),
                                         "synth", "60", "sine", "440", "vol", "0.5"}),
                0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override {
    if (!server_->running())
      GTEST_SKIP() << "No sound server could start, so live streaming is not tested: " << server_->failure();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped the test, so the server has to be checked
    // here as well.
    if (server_->running()) server_->stopPlaying();
  }
  static std::string tonePath() { return folder_->file("tone.wav"); }

  static testsupport::PulseAudioServer* server_;
  static testsupport::TemporaryFolder* folder_;
};
testsupport::PulseAudioServer* LiveStreamTest::server_ = nullptr;
testsupport::TemporaryFolder* LiveStreamTest::folder_ = nullptr;

TEST_F(LiveStreamTest, TranscribesWhatTheMicrophoneHearsUntilStopped) {
  Stream stream;
  // With voice detection on, the silence before the tone cannot start a pass, so the segments
  // awaited below come from a pass in which the tone was heard.
  stream.useVAD = true;
  auto processor = std::make_shared<AudioProcessor>();
  auto transcriber = stream.make(processor);
  StreamingThread streaming(*transcriber);
  // Silence first, so that the tone stands out against it.
  ASSERT_TRUE(stream.watcher.waitFor([](const State& s) { return s.bufferEnergy.size() >= 5; }));
  ASSERT_TRUE(server_->startPlaying(tonePath()));
  ASSERT_TRUE(stream.watcher.waitFor([](const State& s) { return !s.unconfirmedSegments.empty(); }))
      << "no pass ran on the captured tone";
  streaming.stop();

  State state = transcriber->state();
  EXPECT_FALSE(state.isRecording);
  EXPECT_GT(state.lastBufferSize, kRate);
  auto energy = processor->relativeEnergy();
  // The processor may have gone on recording after the last report, so the state's meter can be
  // shorter. The values it does hold must match the beginning of the processor's list.
  ASSERT_LE(state.bufferEnergy.size(), energy.size());
  EXPECT_TRUE(std::equal(state.bufferEnergy.begin(), state.bufferEnergy.end(), energy.begin()));
  // The tone must have risen above 0.3, the same level that make() gives the transcriber.
  EXPECT_TRUE(std::any_of(energy.begin(), energy.end(), [](float rel) { return rel > 0.3f; }));
}

}  // namespace
}  // namespace veltran
