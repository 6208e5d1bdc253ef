/*
 * Checks how recorded sound becomes 16 kHz samples and a loudness level, first with a scripted
 * microphone, then with a PulseAudio server. In the scripted tests, startRecording installs a
 * handler in the shared FakeMicrophone, push feeds it buffers, and stopRecording returns what was
 * captured. A push therefore belongs between a successful start and the stop, since the handler is
 * empty otherwise. Levels arrive as signals, so tests run the event loop before reading them. The
 * PulseAudio test plays generated files into one continuous recording and then examines its
 * samples.
 */
#include "app/AudioRecorder.h"

#include "app/AppTestEnvironment.h"
#include "app/FakeDevices.h"
#include "support/PulseAudioServer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

namespace parlavo {
namespace {

using test::FakeInput;
using test::FakeMicrophone;

// Samples are interleaved and the tone goes into the first channel, leaving further channels at
// zero. With two channels, frame 3 is written at index 6.
std::vector<float> sine(double amplitude, double frequency, double rate, std::size_t frames, int channels = 1) {
  std::vector<float> samples(frames * channels, 0.0f);
  for (std::size_t i = 0; i < frames; ++i)
    samples[i * channels] = float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
  return samples;
}

// The sum is kept in double so that thousands of small squares don't lose precision. A count of
// zero would divide zero by zero and give NaN, so callers pass a non-empty range.
double rms(const float* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(count));
}

// Sign changes per second of a 16 kHz signal: twice its frequency for a pure tone.
double zeroCrossingsPerSecond(const float* samples, std::size_t count) {
  int crossings = 0;
  // Zero counts as positive, so a wave passing from negative through an exact zero to positive
  // adds one crossing, not two.
  for (std::size_t i = 1; i < count; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings * AudioRecorder::kSampleRate / double(count);
}

// ---- conversion and level ----

TEST(AudioLevelTest, LevelIsFiveTimesRmsCappedAtOne) {
  std::vector<float> square(1024);
  // The sign flips every 16 samples at full amplitude, so the RMS is 1. Five times that is 5,
  // which the cap brings down to 1.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 16) % 2 ? 1.0f : -1.0f;
  EXPECT_EQ(audioLevel(square), 1.0f);
  // At 500 Hz a period is 32 samples, so 1600 frames hold 50 whole periods and the RMS is the
  // textbook 0.0707. Times five, the level is about 0.354.
  EXPECT_NEAR(audioLevel(sine(0.1, 500, 16000, 1600)), 0.1 / std::sqrt(2.0) * 5, 1e-3);
  EXPECT_EQ(audioLevel(std::vector<float>(1024, 0.0f)), 0.0f);
  // An empty buffer must give zero, not the NaN that a mean over no samples would produce.
  EXPECT_EQ(audioLevel({}), 0.0f);
}

// ---- recorder with a scripted input ----

class AudioRecorderTest : public ::testing::Test {
 protected:
  // The factory reads microphone, which is declared after the recorder, so it must not run until
  // the fixture is constructed. Counting here lets a test see how many inputs were requested.
  AudioRecorder recorder{[this] {
    ++microphone.sessionsOpened;
    return std::make_unique<FakeInput>(microphone);
  }};
  // Outlives the individual FakeInput objects, so settings and the session count carry over from
  // one recording to the next within a test.
  FakeMicrophone microphone;
};

TEST_F(AudioRecorderTest, StopWithoutRecordingReturnsNothing) {
  int changes = 0;
  QObject::connect(&recorder, &AudioRecorder::isRecordingChanged, [&] { ++changes; });
  EXPECT_TRUE(recorder.stopRecording().empty());
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_EQ(changes, 0);
}

TEST_F(AudioRecorderTest, ReturnsBuffersInCaptureOrderAndOnlyThoseOfTheRecording) {
  recorder.startRecording();
  microphone.push(std::vector<float>(512, 0.5f));
  EXPECT_EQ(recorder.stopRecording().size(), 512u);

  recorder.startRecording();
  recorder.startRecording();  // already recording: nothing happens
  // One session for each of the two recordings; the repeated start must not open a third.
  EXPECT_EQ(microphone.sessionsOpened, 2);
  std::vector<float> first(1024), second(1024);
  for (std::size_t i = 0; i < 1024; ++i) {
    // Multiples of 1/2048 are exact in a float, so the result can be compared for equality. The
    // opposite signs of the two ramps would reveal swapped buffers.
    first[i] = float(i) / 2048;
    second[i] = -float(i) / 2048;
  }
  microphone.push(first);
  microphone.push(second);
  std::vector<float> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(recorder.stopRecording(), expected);
  EXPECT_FALSE(recorder.isRecording());
}

TEST_F(AudioRecorderTest, PublishesLevelOnMainThreadAndResetsAtStop) {
  std::vector<float> levels;
  QObject::connect(&recorder, &AudioRecorder::audioLevelChanged, [&](float level) { levels.push_back(level); });
  recorder.startRecording();
  EXPECT_TRUE(recorder.isRecording());
  microphone.push(sine(0.1, 500, 16000, 1024));
  // The level reaches this thread through the event loop, so it may not have changed yet when push
  // returns.
  EXPECT_TRUE(test::processEventsUntil([&] { return !levels.empty() && levels.back() > 0; }));
  EXPECT_NEAR(recorder.audioLevel(), 0.354, 0.01);
  microphone.push(std::vector<float>(1024, 1.0f));
  EXPECT_TRUE(test::processEventsUntil([&] { return recorder.audioLevel() == 1.0f; }));
  recorder.stopRecording();
  // No events are processed after the stop, so both the stored level and its signal must reach
  // zero before stopRecording returns.
  EXPECT_EQ(recorder.audioLevel(), 0.0f);
  EXPECT_EQ(levels.back(), 0.0f);
}

TEST_F(AudioRecorderTest, StartFailuresLeaveRecorderIdle) {
  // FakeInput::start now throws, and the recorder must let that error through and stay idle.
  microphone.startFails = true;
  EXPECT_THROW(recorder.startRecording(), AudioInputError);
  EXPECT_FALSE(recorder.isRecording());

  microphone.startFails = false;
  for (double unusableRate : {0.0, -48000.0, double(NAN)}) {
    microphone.sampleRate = unusableRate;
    // A try block instead of EXPECT_THROW, because the code, name and message of the error are
    // checked too.
    try {
      recorder.startRecording();
      ADD_FAILURE() << "recording started at " << unusableRate << " Hz";
    } catch (const AudioRecorderError& error) {
      EXPECT_EQ(error.code(), AudioRecorderError::Code::converterError);
      EXPECT_EQ(error.name(), "converterError");
      EXPECT_STREQ(error.what(), "Failed to create audio converter");
    }
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_TRUE(recorder.stopRecording().empty());
  }
}

TEST_F(AudioRecorderTest, CaptureAt48kBecomes16kAtSamePitchWithItsTail) {
  // Set before the start, so the recorder sees the 48 kHz rate when it opens the input.
  microphone.sampleRate = 48000;
  recorder.startRecording();
  std::vector<float> input = sine(0.2, 440, 48000, 48000);
  for (std::size_t frame = 0; frame < input.size(); frame += 1024) {
    // 48000 frames make 46 full buffers and a last one of 896, so a short final buffer is covered
    // as well.
    std::size_t frames = std::min<std::size_t>(1024, input.size() - frame);
    microphone.push(std::vector<float>(input.begin() + frame, input.begin() + frame + frames));
  }
  std::vector<float> output = recorder.stopRecording();
  // One second in, one second out: the resampler's last few milliseconds are flushed at the stop.
  EXPECT_NEAR(double(output.size()), 16000, 2);
  // Leaves out 1000 samples at both ends, where the resampler's edges would disturb the
  // measurements.
  const float* settled = output.data() + 1000;
  std::size_t count = output.size() - 2000;
  EXPECT_NEAR(rms(settled, count), 0.2 / std::sqrt(2.0), 2e-3);
  EXPECT_NEAR(zeroCrossingsPerSecond(settled, count), 880, 4);
  // The tone runs to the very end: the last 10 ms are not silence.
  EXPECT_GT(rms(output.data() + output.size() - 160, 160), 0.1);
}

// ---- the real default microphone: a PulseAudio null sink's monitor ----

class PulseAudioRecorderTest : public ::testing::Test {
 protected:
  // One server serves the whole suite; it is created before the first test and deleted after the
  // last.
  static void SetUpTestSuite() { server_ = new testsupport::PulseAudioServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    ASSERT_TRUE(folder_.isValid());
  }

  // A 1.5 s mono 48 kHz float WAV made by sox from `synth` arguments, such as "sine 440 vol 0.1".
  std::string makeSignal(const std::string& name, const std::string& synth) {
    std::string path = folder_.filePath(QString::fromStdString(name + ".wav")).toStdString();
    std::string command = "sox -n -r 48000 -c 1 -e floating-point -b 32 " + path + " synth 1.5 " + synth;
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  // Plays the file into the sink while the event loop runs; returns the levels published meanwhile.
  std::vector<float> levelsWhilePlaying(AudioRecorder& recorder, const std::string& path) {
    std::vector<float> levels;
    auto connection = QObject::connect(&recorder, &AudioRecorder::audioLevelChanged,
                                       [&](float level) { levels.push_back(level); });
    std::optional<int> playerStatus;
    EXPECT_TRUE(server_->startPlaying(path));
    EXPECT_TRUE(test::processEventsUntil([&] { return (playerStatus = server_->playbackResult()).has_value(); }, 20000));
    // An empty status also differs from 0, so a player that timed out fails here too.
    EXPECT_EQ(playerStatus, 0) << "paplay did not play " << path;
    test::processEventsFor(200);
    // The slot writes to the local levels vector, so it must be disconnected before this function
    // returns.
    QObject::disconnect(connection);
    return levels;
  }

  static testsupport::PulseAudioServer* server_;
  QTemporaryDir folder_;
};

testsupport::PulseAudioServer* PulseAudioRecorderTest::server_ = nullptr;

TEST_F(PulseAudioRecorderTest, LevelsAndSamplesFollowKnownSignals) {
  std::string quietTone = makeSignal("tone", "sine 440 vol 0.1");
  std::string fullSquare = makeSignal("square", "square 440");
  AudioRecorder recorder;
  try {
    recorder.startRecording();
  } catch (const std::exception& error) {
    FAIL() << "the default input did not start: " << error.what();
  }

  std::vector<float> silence;
  QObject::connect(&recorder, &AudioRecorder::audioLevelChanged, [&](float level) { silence.push_back(level); });
  test::processEventsFor(300);
  QObject::disconnect(&recorder, &AudioRecorder::audioLevelChanged, nullptr, nullptr);
  // Must hold before the next line, which dereferences max_element and needs a non-empty range. It
  // also shows that levels are published while nothing plays.
  ASSERT_FALSE(silence.empty());
  EXPECT_EQ(*std::max_element(silence.begin(), silence.end()), 0.0f);

  std::vector<float> toneLevels = levelsWhilePlaying(recorder, quietTone);
  // Buffers that straddle the start or end of the tone read lower, so this counts the levels near
  // 0.354 instead of requiring it of every one.
  std::size_t steady = std::count_if(toneLevels.begin(), toneLevels.end(),
                                     [](float level) { return std::abs(level - 0.354f) < 0.02f; });
  EXPECT_GE(steady, 10u) << "the 0.1 sine (rms 0.0707) should read about 0.354 while it plays";
  EXPECT_LT(*std::max_element(toneLevels.begin(), toneLevels.end()), 0.4f);

  std::vector<float> squareLevels = levelsWhilePlaying(recorder, fullSquare);
  EXPECT_EQ(*std::max_element(squareLevels.begin(), squareLevels.end()), 1.0f);

  // Recording never paused, so the samples hold the silence, the tone and the square in that
  // order.
  std::vector<float> samples = recorder.stopRecording();
  EXPECT_EQ(recorder.audioLevel(), 0.0f);
  // The tone's middle second, found as the first stretch at its loudness, has its pitch and loudness.
  std::size_t start = 0;
  while (start < samples.size() && std::abs(samples[start]) < 0.05f) ++start;
  // From the start of the tone, 24000 samples are its full 1.5 s. The window below skips 4000
  // (0.25 s) and takes 16000 (1 s), so it stays within the tone and the array.
  ASSERT_GE(samples.size(), start + 16000 + 8000u);
  const float* middle = samples.data() + start + 4000;
  EXPECT_NEAR(rms(middle, 16000), 0.0707, 0.004);
  EXPECT_NEAR(zeroCrossingsPerSecond(middle, 16000), 880, 8);
}

}  // namespace
}  // namespace parlavo
