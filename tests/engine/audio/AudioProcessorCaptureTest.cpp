// Live capture through PortAudio from a private PulseAudio server whose sink plays a known tone.
#include "engine/audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/AudioSignals.h"
#include "support/PulseAudioServer.h"

using testsupport::PulseAudioServer;
using veltran::AudioProcessor;

namespace {

constexpr auto kPatience = std::chrono::seconds(30);  // a generous bound, never a measured time

// Receives the processor's per-buffer callbacks and lets the test wait for a condition on them.
class BufferCollector {
 public:
  veltran::AudioBufferCallback callback() {
    // The lambda keeps a bare pointer to this collector, so the collector has to outlive any
    // recording that may still call it.
    return [this](const std::vector<float>& samples) {
      {
        std::lock_guard lock(mutex_);
        buffers_.push_back(samples);
      }
      // Notifying after the lock is released lets the woken test take the mutex at once.
      changed_.notify_all();
    };
  }
  // Waits until the predicate holds over the buffers received so far; false after kPatience.
  template <typename Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must work on the list it is given. Calling
    // buffers() from inside it would lock the same mutex twice.
    return changed_.wait_for(lock, kPatience, [&] { return predicate(buffers_); });
  }
  // Returns a copy, so a test can go through it while callbacks keep adding to the original.
  std::vector<std::vector<float>> buffers() {
    std::lock_guard lock(mutex_);
    return buffers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<float>> buffers_;
};

std::vector<float> joined(const std::vector<std::vector<float>>& buffers) {
  std::vector<float> all;
  for (const auto& buffer : buffers) all.insert(all.end(), buffer.begin(), buffer.end());
  return all;
}

// Index of the first sample of the tone, or -1.
int64_t toneOnset(const std::vector<float>& samples) {
  // The tone peaks at 0.5, so it crosses 0.1 very soon after it starts, while fainter sound before
  // it is passed over.
  for (size_t i = 0; i < samples.size(); ++i)
    if (std::fabs(samples[i]) > 0.1f) return int64_t(i);
  return -1;
}

size_t totalSize(const std::vector<std::vector<float>>& buffers) {
  size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  return total;
}

// True once `seconds` of tone have arrived after its onset.
auto toneHeardFor(double seconds) {
  return [seconds](const std::vector<std::vector<float>>& buffers) {
    // Joining first lets the count run across buffer borders. At 16000 samples a second, half a
    // second of tone needs 8000 samples from the onset on.
    std::vector<float> all = joined(buffers);
    int64_t onset = toneOnset(all);
    return onset >= 0 && double(int64_t(all.size()) - onset) >= seconds * 16000;
  };
}

class LiveCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before anything in this process touches ALSA: its configuration is read once.
    server_ = new PulseAudioServer();
    folder_ = new testsupport::TemporaryFolder("veltran-capture");
    // Without a server SetUp skips each test, so no tone is needed. The file lasts 120 seconds,
    // longer than the three 30-second waits the longest test can add up to, and its half amplitude
    // gives the peak of 0.5 that the tests expect.
    if (server_->running())
      ASSERT_EQ(testsupport::runProgram({"sox", "-D", "-n", "-r", "44100", "-c", "1", "-b", "16", tonePath(), "synth",
                                         "120", "sine", "440", "vol", "0.5"}),
                0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override {
    if (!server_->running()) GTEST_SKIP() << "No sound server could start, so live capture is not tested: " << server_->failure();
  }
  // Runs after a failed assertion too, so one test's tone doesn't play on into the next.
  void TearDown() override {
    if (server_->running()) server_->stopPlaying();
  }
  static std::string tonePath() { return folder_->file("tone.wav"); }

  static PulseAudioServer* server_;
  static testsupport::TemporaryFolder* folder_;
};
PulseAudioServer* LiveCaptureTest::server_ = nullptr;
testsupport::TemporaryFolder* LiveCaptureTest::folder_ = nullptr;

TEST_F(LiveCaptureTest, ListsInputDevicesAndGrantsPermission) {
  AudioProcessor processor;
  auto devices = processor.getAudioDevices();
  ASSERT_FALSE(devices.empty());
  bool hasPulse = false;
  for (const auto& device : devices) hasPulse = hasPulse || device.name == "pulse" || device.name == "default";
  EXPECT_TRUE(hasPulse);
  EXPECT_TRUE(processor.requestRecordPermission());
}

TEST_F(LiveCaptureTest, RecordsTheToneAtSixteenKilohertzWithItsEnergy) {
  AudioProcessor processor;
  BufferCollector collector;
  // Recording starts before the tone, so the capture can open with silence. That is why the checks
  // below look for the onset instead of counting from sample 0.
  processor.startRecordingLive(std::nullopt, collector.callback());
  ASSERT_TRUE(server_->startPlaying(tonePath()));
  ASSERT_TRUE(collector.waitFor(toneHeardFor(1.0))) << "the played tone never reached the capture";
  processor.stopRecording();

  auto buffers = collector.buffers();
  std::vector<float> samples = processor.audioSamples();
  // The callbacks and the processor's own store must hold the same samples in the same order, with
  // one energy record for each buffer delivered.
  EXPECT_EQ(samples, joined(buffers));
  auto energy = processor.audioEnergy();
  ASSERT_EQ(energy.size(), buffers.size());
  EXPECT_EQ(energy[0].rel, 0.0f);  // the first buffer has no reference yet
  EXPECT_EQ(processor.relativeEnergy().size(), energy.size());
  EXPECT_EQ(processor.lastInputDevice(), std::nullopt);

  int64_t onset = toneOnset(samples);
  // Skips 1600 samples (0.1 s) after the onset to leave out the start of the tone, then takes 0.5
  // s. That ends 9600 samples after the onset, within the 16000 the wait above made sure of.
  std::span<const float> steady = std::span<const float>(samples).subspan(size_t(onset) + 1600, 8000);
  // A sine's root mean square is its amplitude divided by the square root of 2, here about 0.354.
  EXPECT_NEAR(testsupport::rootMeanSquare(steady), 0.5 / std::sqrt(2), 0.03);
  EXPECT_NEAR(testsupport::peakMagnitude(steady), 0.5, 0.04);
  EXPECT_NEAR(testsupport::toneFrequency(steady, 16000), 440, 3);
  // Records from the silent lead-in are low, so the loudest one is compared with the tone's peak.
  float loudest = 0;
  for (const auto& record : energy) loudest = std::max(loudest, record.max);
  EXPECT_NEAR(loudest, 0.5, 0.05);
}

TEST_F(LiveCaptureTest, SuppressedInputKeepsBuffersComingButZeroesThem) {
  AudioProcessor processor;
  BufferCollector collector;
  processor.startRecordingLive(std::nullopt, collector.callback());
  ASSERT_TRUE(server_->startPlaying(tonePath()));
  ASSERT_TRUE(collector.waitFor(toneHeardFor(0.5)));
  processor.setInputSuppressed(true);
  size_t suppressedFrom = collector.buffers().size() + 1;  // a buffer in flight may still carry sound
  // If 30 buffers had arrived when input was suppressed, suppressedFrom is 31. The wait then ends
  // at 51 buffers, which leaves at least 20 to check from index 31 on.
  ASSERT_TRUE(collector.waitFor([&](const auto& buffers) { return buffers.size() >= suppressedFrom + 20; }));
  processor.stopRecording();
  EXPECT_TRUE(processor.isInputSuppressed());
  auto buffers = collector.buffers();
  for (size_t i = suppressedFrom; i < buffers.size(); ++i) {
    // Suppression must keep delivering samples, so an empty buffer is a failure just as sound
    // would be.
    ASSERT_FALSE(buffers[i].empty());
    ASSERT_EQ(testsupport::peakMagnitude(buffers[i]), 0.0) << "buffer " << i;
  }
}

TEST_F(LiveCaptureTest, PauseAndResumeKeepTheRecordedSamples) {
  AudioProcessor processor;
  BufferCollector collector;
  ASSERT_TRUE(server_->startPlaying(tonePath()));
  processor.startRecordingLive(std::nullopt, collector.callback());
  ASSERT_TRUE(collector.waitFor([](const auto& buffers) { return totalSize(buffers) >= 8000; }));
  processor.pauseRecording();
  // Taken after the pause, this copy is the prefix that later recordings have to preserve.
  std::vector<float> beforePause = processor.audioSamples();

  processor.resumeRecordingLive(std::nullopt, nullptr);  // the same device: the paused stream starts again
  // The wait is on the first collector although the resume passed no callback, so it succeeds only
  // if the earlier callback stays in use.
  ASSERT_TRUE(collector.waitFor([&](const auto& buffers) { return totalSize(buffers) >= beforePause.size() + 8000; }));
  // Recording is still running here, so the copy may be longer than the wait asked for, and just
  // its beginning is compared.
  std::vector<float> afterResume = processor.audioSamples();
  EXPECT_TRUE(std::equal(beforePause.begin(), beforePause.end(), afterResume.begin()));

  // Another device: a new stream on it, still appending to the same samples.
  std::optional<veltran::DeviceID> other;
  for (const auto& device : processor.getAudioDevices())
    if (device.name == "pulse") other = device.id;
  ASSERT_TRUE(other);
  BufferCollector second;
  // The second collector starts empty, so its 8000 samples can come only from the recording
  // resumed on the chosen device.
  processor.resumeRecordingLive(other, second.callback());
  ASSERT_TRUE(second.waitFor([](const auto& buffers) { return totalSize(buffers) >= 8000; }));
  processor.stopRecording();
  std::vector<float> afterSwitch = processor.audioSamples();
  EXPECT_TRUE(std::equal(afterResume.begin(), afterResume.end(), afterSwitch.begin()));
  // The value stays empty although the last resume named a device.
  EXPECT_EQ(processor.lastInputDevice(), std::nullopt);
}

TEST_F(LiveCaptureTest, PurgeKeepsTheNewestSamples) {
  AudioProcessor processor;
  BufferCollector collector;
  processor.startRecordingLive(std::nullopt, collector.callback());
  // 40000 samples are 2.5 s, well above the 16000 kept below. Their content doesn't matter, so no
  // tone is played.
  ASSERT_TRUE(collector.waitFor([](const auto& buffers) { return totalSize(buffers) >= 40000; }));
  processor.stopRecording();
  std::vector<float> recorded = processor.audioSamples();
  // A limit above the recorded length must leave the samples as they are.
  processor.purgeAudioSamples(100000000);
  EXPECT_EQ(processor.audioSamples(), recorded);
  processor.purgeAudioSamples(16000);
  EXPECT_EQ(processor.audioSamples(), std::vector<float>(recorded.end() - 16000, recorded.end()));
  // Purging again to the same limit changes nothing.
  processor.purgeAudioSamples(16000);
  EXPECT_EQ(processor.audioSamples().size(), 16000u);
}

TEST_F(LiveCaptureTest, StreamingDeliversEachBufferUntilCancelled) {
  auto processor = std::make_shared<AudioProcessor>();
  ASSERT_TRUE(server_->startPlaying(tonePath()));
  auto stream = processor->startStreamingRecordingLive(std::nullopt);
  std::vector<float> streamed;
  while (streamed.size() < 16000) {
    auto samples = stream->next();
    // An empty optional here would mean that the stream ended before it was cancelled.
    ASSERT_TRUE(samples);
    ASSERT_FALSE(samples->empty());
    streamed.insert(streamed.end(), samples->begin(), samples->end());
  }
  stream->cancel();
  EXPECT_EQ(stream->next(), std::nullopt);
  std::vector<float> recorded = processor->audioSamples();
  // The recording can run ahead of the reader, so the streamed samples need only be its beginning.
  ASSERT_GE(recorded.size(), streamed.size());
  EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), recorded.begin()));
  // Cancelling stopped the recording: a fresh start records from nothing again.
  BufferCollector collector;
  processor->startRecordingLive(std::nullopt, collector.callback());
  ASSERT_TRUE(collector.waitFor([](const auto& buffers) { return !buffers.empty(); }));
  processor->stopRecording();
  // Equality holds only if the new start cleared the old samples, which would otherwise stand
  // before those the collector received.
  EXPECT_EQ(processor->audioSamples(), joined(collector.buffers()));
}

}  // namespace
