// Model windows, energy measures and the waveform image.
#include "engine/audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using veltran::AudioProcessor;
using veltran::IndexRange;

namespace {

TEST(AudioProcessorEnergyTest, PadOrTrimCopiesTheWindowAndPadsWithZeros) {
  std::vector<float> samples(1000);
  // Each value is its index plus 1, so a value tells where it came from and can't be mistaken for
  // zero padding.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i) + 1;

  // From index 900 just 100 of the 1000 samples remain, so the other 479900 places of the window
  // must be zeros.
  auto padded = AudioProcessor::padOrTrimAudio(samples, 900, 480000);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->shape(), std::vector<int>{480000});
  const float* window = padded->data<float>();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(window[i], float(901 + i));
  for (int i = 100; i < 480000; ++i) ASSERT_EQ(window[i], 0.0f) << i;

  AudioProcessor processor;
  // Takes indexes 10 to 29, whose values are 11 to 30. The member function must follow the same
  // rule as the static one.
  auto trimmed = processor.padOrTrim(samples, 10, 20);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->data<float>()[0], 11.0f);
  EXPECT_EQ(trimmed->data<float>()[19], 30.0f);

  // Index 1000 is one past the last sample. A start outside the samples, or an empty input, gives
  // no window instead of one full of zeros.
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, 1000, 10));
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, -1, 10));
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio({}, 0, 10));
}

TEST(AudioProcessorEnergyTest, EnergyIsRootMeanSquareAndMagnitudeExtremes) {
  std::vector<float> samples{0.5f, -1.0f, 0.25f, -0.5f};
  auto energy = AudioProcessor::calculateEnergy(samples);
  // The squares add up to 1.5625, a quarter of that is 0.390625, and its root is 0.625. The
  // extremes are magnitudes, so -1 gives the maximum and 0.25 the minimum.
  EXPECT_NEAR(energy.avg, std::sqrt((0.25 + 1 + 0.0625 + 0.25) / 4), 1e-6);
  EXPECT_EQ(energy.max, 1.0f);
  EXPECT_EQ(energy.min, 0.25f);
  EXPECT_EQ(AudioProcessor::calculateAverageEnergy(samples), energy.avg);
  // With no samples there is nothing to divide by, and the measures must come back as 0.
  auto none = AudioProcessor::calculateEnergy({});
  EXPECT_EQ(none.avg, 0.0f);
  EXPECT_EQ(none.max, 0.0f);
}

TEST(AudioProcessorEnergyTest, RelativeEnergyMapsDecibelsAboveTheReferenceOntoZeroToOne) {
  struct Case {
    float level;  // a constant signal, so its root mean square
    std::optional<float> reference;
    float expected;
  };
  float infinity = std::numeric_limits<float>::infinity();
  // The result is the share of the way from the reference up to 0 dB, limited to 0 to 1. Without a
  // reference, 0.001 (-60 dB) serves, so the root of 0.001 (-30 dB) gives 0.5. A level of 0.01
  // against 0.0001 is 40 of 80 dB, also 0.5. A reference of 0 acts like a floor of -160 dB, so -60
  // dB gives 100 / 160 = 0.625.
  for (const auto& c : {Case{0.0f, std::nullopt, 0}, Case{0.001f, std::nullopt, 0}, Case{1.0f, std::nullopt, 1},
                        Case{std::sqrt(0.001f), std::nullopt, 0.5f}, Case{0.0001f, std::nullopt, 0},
                        Case{0.5f, infinity, 0}, Case{0.01f, 0.0001f, 0.5f}, Case{0.001f, 0.0f, 0.625f}}) {
    SCOPED_TRACE(c.level);
    std::vector<float> samples(160, c.level);
    EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(samples, c.reference), c.expected, 1e-5);
  }
}

TEST(AudioProcessorEnergyTest, VoiceActivityInChunksLooksPastEachFrameByTheOverlap) {
  // Frames of 4 with 2 of overlap: frame 1 covers samples 4…9, so it sees the loud samples at 8 and 9.
  std::vector<float> samples{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(samples, 3, 4, 2, 0.1f), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(samples, 3, 4, 0, 0.1f), (std::vector<bool>{false, false, true}));
  // Five chunks of 4 need 20 samples but there are 12, so chunks 3 and 4 start at or past the end
  // and count as silent.
  EXPECT_EQ(AudioProcessor::calculateVoiceActivityInChunks(samples, 5, 4, 0, 0.1f),
            (std::vector<bool>{false, false, true, false, false}));
}

TEST(AudioProcessorEnergyTest, VoiceDetectionLooksAtTheEarlierPartOfTheRecentValues) {
  // 25 values for 2.5 s: the first 15 of them are looked at.
  auto detect = [](size_t loudIndex, size_t count, float seconds) {
    std::vector<float> energy(count, 0.0f);
    // A single value of 0.5 stands above the 0.3 threshold, so the answer tells whether its index
    // was looked at. With 30 values those are indexes 5 to 19, which is why 10 is found and 4 is
    // not.
    if (loudIndex < count) energy[loudIndex] = 0.5f;
    return AudioProcessor::isVoiceDetected(energy, seconds, 0.3f);
  };
  EXPECT_TRUE(detect(14, 25, 2.5f));
  EXPECT_FALSE(detect(15, 25, 2.5f));
  EXPECT_TRUE(detect(10, 30, 2.5f));   // the last 25 start at index 5
  EXPECT_FALSE(detect(4, 30, 2.5f));
  EXPECT_TRUE(detect(4, 5, 2.5f));     // fewer values than asked for: all of them (at most 10)
  EXPECT_FALSE(detect(0, 25, 0.05f));  // under 0.1 s: nothing to look at
  EXPECT_FALSE(detect(0, 25, -1.0f));
}

TEST(AudioProcessorEnergyTest, NonSilentChunksUseTheStandardDetector) {
  std::vector<float> samples(16000, 0.0f);
  // Alternating signs keep the magnitude at 0.1 over samples 3200 to 6399, and the end of the
  // expected range is exclusive.
  for (size_t i = 3200; i < 6400; ++i) samples[i] = (i % 2) ? 0.1f : -0.1f;
  EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(samples), (std::vector<IndexRange>{{3200, 6400}}));
}

TEST(AudioProcessorEnergyTest, WaveformImageHoldsTheSampleBytes) {
  std::vector<float> samples{0.5f, -0.25f, 1.0f};
  // Four pixels of 4 bytes make 16 bytes. Three floats fill the first 12, and the last 4 stay
  // zero.
  auto image = AudioProcessor::createWaveformImage(samples, 2, 2);
  EXPECT_EQ(image.width, 2);
  EXPECT_EQ(image.bytesPerRow, 8);
  ASSERT_EQ(image.pixels.size(), 16u);
  EXPECT_EQ(std::memcmp(image.pixels.data(), samples.data(), 12), 0);
  EXPECT_EQ(std::vector<uint8_t>(image.pixels.begin() + 12, image.pixels.end()), std::vector<uint8_t>(4, 0));
  // One pixel has room for one float, so the other samples are dropped.
  EXPECT_EQ(AudioProcessor::createWaveformImage(samples, 1, 1).pixels.size(), 4u);
  EXPECT_TRUE(AudioProcessor::createWaveformImage(samples, 0, 5).pixels.empty());
}

}  // namespace
