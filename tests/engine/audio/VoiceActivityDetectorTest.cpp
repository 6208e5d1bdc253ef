/*
 * Tests voice activity detection at two levels: the energy detector's per-frame flags, and the
 * base class code that turns flags into sample ranges, silences and times. A stub with fixed flags
 * isolates the range building from the energy measure, while synthetic samples and a synthesized
 * recording run the real detector. Ranges are half-open, in samples for active chunks and in
 * frames for silences.
 */
#include "engine/audio/VoiceActivityDetector.h"

#include <gtest/gtest.h>

#include "engine/audio/AudioProcessor.h"
#include "support/TestProcess.h"

using veltran::EnergyVAD;
using veltran::IndexRange;
using veltran::VoiceActivityDetector;

namespace {

// A detector that answers fixed flags, to test what the base class builds on them.
class FixedFlagsDetector : public VoiceActivityDetector {
 public:
  // Frames are 1600 samples without overlap, as in the standard detector. The flags ignore the
  // samples passed in, so the sample count affects only where ranges end.
  explicit FixedFlagsDetector(std::vector<bool> flags) : VoiceActivityDetector(16000, 1600, 0), flags_(std::move(flags)) {}
  std::vector<bool> voiceActivity(std::span<const float>) const override { return flags_; }

 private:
  std::vector<bool> flags_;
};

// Fills the listed frames with samples alternating between -0.1 and 0.1, whose root mean square of
// 0.1 is well above the 0.02 threshold. The end is clamped to the sample count: with 5600 samples,
// frame 3 covers only 4800 to 5599.
std::vector<float> loudFrames(size_t sampleCount, std::initializer_list<size_t> frames) {
  std::vector<float> samples(sampleCount, 0.0f);
  for (size_t frame : frames)
    for (size_t i = frame * 1600; i < std::min(sampleCount, (frame + 1) * 1600); ++i) samples[i] = (i % 2) ? 0.1f : -0.1f;
  return samples;
}

TEST(VoiceActivityDetectorTest, StandardDetectorMarksTenthsOfASecond) {
  EnergyVAD vad;
  EXPECT_EQ(vad.frameLengthSamples, 1600);
  EXPECT_EQ(vad.frameOverlapSamples, 0);
  EXPECT_FLOAT_EQ(vad.energyThreshold, 0.02f);
  // 0.35 s: four frames, the last one 800 samples long.
  EXPECT_EQ(vad.voiceActivity(loudFrames(5600, {0, 3})), (std::vector<bool>{true, false, false, true}));
  EXPECT_TRUE(vad.voiceActivity({}).empty());
  // Just under the 0.02 threshold, so neither of the two frames may count as active.
  std::vector<float> quiet(3200, 0.019f);
  EXPECT_EQ(vad.voiceActivity(quiet), (std::vector<bool>{false, false}));
}

TEST(VoiceActivityDetectorTest, ActiveFramesJoinIntoSampleRanges) {
  FixedFlagsDetector detector({true, true, false, true});
  // Frames 0 and 1 merge into 0 to 3200. Frame 3 starts at 3 * 1600 = 4800 and would end at 6400,
  // so its range is cut to the 5600 samples present; the next check has the full 6400.
  EXPECT_EQ(detector.calculateActiveChunks(std::vector<float>(5600)), (std::vector<IndexRange>{{0, 3200}, {4800, 5600}}));
  EXPECT_EQ(detector.calculateActiveChunks(std::vector<float>(6400)), (std::vector<IndexRange>{{0, 3200}, {4800, 6400}}));
  FixedFlagsDetector quiet({false, false});
  EXPECT_TRUE(quiet.calculateActiveChunks(std::vector<float>(3200)).empty());
}

// The first case has two quiet runs of two frames, and the earlier one, 0 to 2, must win. Input
// without a quiet frame, including empty input, gives nullopt.
TEST(VoiceActivityDetectorTest, LongestSilenceIsTheEarliestLongestQuietRun) {
  struct Case {
    std::vector<bool> flags;
    std::optional<IndexRange> expected;
  };
  for (const auto& c : {Case{{false, false, true, false, false}, IndexRange{0, 2}},
                        Case{{true, false, false, false, true, false}, IndexRange{1, 4}},
                        Case{{true, false, true, false, false}, IndexRange{3, 5}}, Case{{false, false, false}, IndexRange{0, 3}},
                        Case{{true, true}, std::nullopt}, Case{{}, std::nullopt}}) {
    EXPECT_EQ(VoiceActivityDetector::findLongestSilence(c.flags), c.expected);
  }
}

TEST(VoiceActivityDetectorTest, ConvertsFrameIndicesAndSecondsToSamples) {
  EnergyVAD vad;
  // 3 * 1600 = 4800 samples, which at 16000 per second is 0.3 s.
  EXPECT_EQ(vad.voiceActivityIndexToAudioSampleIndex(3), 4800);
  EXPECT_FLOAT_EQ(vad.voiceActivityIndexToSeconds(3), 0.3f);
  EnergyVAD halves = EnergyVAD::fromSeconds(16000, 0.1, 0.05, 0.1f);
  EXPECT_EQ(halves.frameLengthSamples, 1600);
  EXPECT_EQ(halves.frameOverlapSamples, 800);
  EnergyVAD truncated = EnergyVAD::fromSeconds(44100, 0.0333, 0.0111);
  EXPECT_EQ(truncated.frameLengthSamples, 1468);  // 1468.53
  EXPECT_EQ(truncated.frameOverlapSamples, 489);  // 489.51
}

// Two spoken phrases with 1.5 s of silence between them are two active stretches.
TEST(VoiceActivityDetectorTest, FindsTheSpokenStretchesOfARealRecording) {
  testsupport::TemporaryFolder folder;
  std::string phrase = folder.file("phrase.wav");
  std::string recording = folder.file("recording.wav");
  ASSERT_EQ(testsupport::runProgram({"espeak-ng", "-w", phrase, "one two three"}), 0);
  // Padding comes before repeating, so the result is phrase, silence, phrase, silence, and one
  // pause lies between two spoken parts.
  ASSERT_EQ(testsupport::runProgram({"sox", phrase, recording, "pad", "0", "1.5", "repeat", "1"}), 0);
  std::vector<float> samples = veltran::AudioProcessor::loadAudioAsFloatArray(recording);
  std::vector<IndexRange> active = EnergyVAD().calculateActiveChunks(samples);
  ASSERT_GE(active.size(), 2u);
  // Short pauses between words can split a phrase into more ranges, so the test looks for the
  // longest gap instead of expecting exactly two. Its limits are 22400 and 40000 samples; the
  // upper one leaves room for quiet edges of the phrase around the 1.5 s of padding.
  int64_t longestGap = 0;
  for (size_t i = 1; i < active.size(); ++i)
    longestGap = std::max(longestGap, active[i].startIndex - active[i - 1].endIndex);
  EXPECT_GE(longestGap, 1.4 * 16000);
  EXPECT_LT(longestGap, 2.5 * 16000);
}

}  // namespace
