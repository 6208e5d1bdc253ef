// Channel mixing, resampling and buffer-to-array conversion on small synthetic buffers.
#include "engine/audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/AudioSignals.h"
#include "support/CapturedLog.h"

using veltran::AudioBuffer;
using veltran::AudioConverter;
using veltran::AudioFormat;
using veltran::AudioProcessor;
using veltran::ChannelMode;

namespace {

// The frame count comes from channels[0], so there must be at least one channel and the others
// must not be longer, or the copy would run past the buffer. An empty channels[0] gives a buffer
// of 0 frames.
AudioBuffer makeBuffer(double rate, const std::vector<std::vector<float>>& channels) {
  auto buffer = AudioBuffer::create({rate, uint32_t(channels.size())}, uint32_t(channels[0].size()));
  for (uint32_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), buffer->channelData(c));
  // create receives the capacity; the number of valid frames is set separately, once the samples
  // are in place.
  buffer->setFrameLength(uint32_t(channels[0].size()));
  return std::move(*buffer);
}

// Copies the samples out, so the result stays valid when the buffer is changed or destroyed.
std::vector<float> samplesOf(const AudioBuffer& buffer, uint32_t channel = 0) {
  return {buffer.channel(channel).begin(), buffer.channel(channel).end()};
}

// Phase starts at 0, so the first sample is 0. The rate only sets the step: 44100 samples at 44100
// Hz are one second of tone.
std::vector<float> sine(double rate, double frequency, double amplitude, size_t count) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
  return samples;
}

// The expected values finish the scaling: for SumQuietTwo 0.75 / 1.25 = 0.6, for SumAll 1.25 × 2 /
// 2.25 = 10/9. A channel number outside 0 to 2, or a list without a valid one, falls back to
// channel 0.
struct MonoCase {
  const char* name;
  ChannelMode mode;
  std::vector<float> expected;
};

class ConvertToMonoTest : public ::testing::TestWithParam<MonoCase> {};

// Channels: 0 = [1, -2, 0.5], 1 = [1, 1, 1], 2 = [0.25, 0.25, -0.25].
TEST_P(ConvertToMonoTest, MixesByTheChannelMode) {
  AudioBuffer source = makeBuffer(16000, {{1, -2, 0.5}, {1, 1, 1}, {0.25, 0.25, -0.25}});
  auto mono = AudioProcessor::convertToMono(source, GetParam().mode);
  ASSERT_TRUE(mono);
  // Mixing changes the channel count alone; the rate stays 16000.
  EXPECT_EQ(mono->format(), (AudioFormat{16000, 1}));
  std::vector<float> got = samplesOf(*mono);
  // Sizes must agree before the loop indexes both lists.
  ASSERT_EQ(got.size(), GetParam().expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], GetParam().expected[i], 1e-6) << i;
}

// Sum of 0 and 1 is [2, -1, 1.5]: peak 2 = the loudest channel's, so no rescaling. Sum of 1 and 2 is
// [1.25, 1.25, 0.75] rescaled to peak 1. Sum of all is [2.25, -0.75, 1.25] rescaled to peak 2.
INSTANTIATE_TEST_SUITE_P(
    Modes, ConvertToMonoTest,
    ::testing::Values(MonoCase{"SumFirstTwo", ChannelMode::sumChannels(std::vector<int64_t>{0, 1}), {2, -1, 1.5}},
                      MonoCase{"SumQuietTwo", ChannelMode::sumChannels(std::vector<int64_t>{1, 2}), {1, 1, 0.6f}},
                      MonoCase{"SumAll", ChannelMode::sumChannels(), {2, -2.0f / 3, 10.0f / 9}},
                      MonoCase{"Specific", ChannelMode::specificChannel(2), {0.25, 0.25, -0.25}},
                      MonoCase{"SpecificOutside", ChannelMode::specificChannel(3), {1, -2, 0.5}},
                      MonoCase{"NoValidIndex", ChannelMode::sumChannels(std::vector<int64_t>{-1, 3}), {1, -2, 0.5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two inputs that need no mixing or scaling. The mono buffer is asked for channel 1, which it does
// not have, and still comes back as it is.
TEST(AudioProcessorConversionTest, MonoBuffersAndSilenceComeBackUnchanged) {
  AudioBuffer mono = makeBuffer(8000, {{0.1f, 0.2f}});
  auto copy = AudioProcessor::convertToMono(mono, ChannelMode::specificChannel(1));
  ASSERT_TRUE(copy);
  EXPECT_EQ(samplesOf(*copy), samplesOf(mono));
  // The sum has peak 0, so a plain division by the peak would give NaN; the result must be real
  // zeros.
  auto silent = AudioProcessor::convertToMono(makeBuffer(8000, {{0, 0}, {0, 0}}), ChannelMode::sumChannels());
  ASSERT_TRUE(silent);
  EXPECT_EQ(samplesOf(*silent), (std::vector<float>{0, 0}));
}

// The unrounded capacity is frames × 16000 / inputRate, and logsRounding is true where that is not
// a whole number: 441 × 16000 / 44100 is exactly 160, so nothing is logged.
struct CapacityCase {
  double inputRate;
  uint32_t frames;
  uint32_t expected;
  bool logsRounding;
};

class ResampleCapacityTest : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(ResampleCapacityTest, FollowsTheCapacityRule) {
  const CapacityCase& c = GetParam();
  // Has to exist before the conversion, so that the line logged during it is caught.
  veltran::testing::CapturedLog log;
  auto converted = AudioProcessor::resampleAudio(makeBuffer(c.inputRate, {sine(c.inputRate, 100, 0.5, c.frames)}), 16000, 1);
  std::vector<std::string> lines = log.lines();
  ASSERT_TRUE(converted);
  // An input of 0 frames gives 0; the minimum of one frame applies only when there is input.
  EXPECT_EQ(converted->frameLength(), c.expected);
  // Checks the start of the line only; the full text with both numbers is compared in
  // RoundingIsLoggedWithBothCapacities.
  bool logged = !lines.empty() && lines[0].starts_with("Rounding buffer frame capacity from ");
  EXPECT_EQ(logged, c.logsRounding);
}

// 1600 × 16000 / 48000 = 533.33 → 533; 2.5 → 2 and 1.5 → 2 (ties to even); 1/3 → 1 (at least one).
INSTANTIATE_TEST_SUITE_P(Cases, ResampleCapacityTest,
                         ::testing::Values(CapacityCase{48000, 1600, 533, true}, CapacityCase{44100, 441, 160, false},
                                           CapacityCase{32000, 5, 2, true}, CapacityCase{32000, 3, 2, true},
                                           CapacityCase{48000, 1, 1, true}, CapacityCase{8000, 800, 1600, false},
                                           CapacityCase{48000, 0, 0, false}),
                         [](const auto& info) {
                           // Gives names such as 48000Hz_1600frames. GoogleTest needs them unique,
                           // so no two cases may share both rate and frame count.
                           return std::to_string(int(info.param.inputRate)) + "Hz_" + std::to_string(info.param.frames) +
                                  "frames";
                         });

TEST(AudioProcessorConversionTest, RoundingIsLoggedWithBothCapacities) {
  veltran::testing::CapturedLog log;
  auto converter = AudioConverter::create({48000, 1}, {16000, 1});
  // The converter is passed in here; its two rates give 1600 × 16000 / 48000 = 533.33.
  AudioProcessor::resampleBuffer(makeBuffer(48000, {std::vector<float>(1600, 0.0f)}), *converter);
  std::vector<std::string> lines = log.lines();
  // One conversion logs once, and a second line would fail here.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Rounding buffer frame capacity from 533.3333333333334 to 533 to better fit new sample rate");
}

TEST(AudioProcessorConversionTest, ResamplingKeepsToneAndLevelAndCanAddChannels) {
  // One second of input, so 44100 frames must become exactly 16000.
  auto converted = AudioProcessor::resampleAudio(makeBuffer(44100, {sine(44100, 440, 0.5, 44100)}), 16000, 2);
  ASSERT_TRUE(converted);
  ASSERT_EQ(converted->frameLength(), 16000u);
  std::vector<float> left = samplesOf(*converted, 0);
  // Leaves out 1000 samples at each end, where the resampler has no full neighbourhood and the
  // level may differ.
  std::span<const float> steady = std::span<const float>(left).subspan(1000, 14000);
  // A sine of amplitude 0.5 has a root mean square of 0.5 / √2, about 0.354.
  EXPECT_NEAR(testsupport::rootMeanSquare(steady), 0.5 / std::sqrt(2), 0.005);
  EXPECT_NEAR(testsupport::toneFrequency(steady, 16000), 440, 1);
  // Going from one channel to two repeats the same samples in both.
  EXPECT_EQ(samplesOf(*converted, 1), left);
  // A target rate of 0 or a target of 0 channels gives an empty result, not an exception.
  EXPECT_FALSE(AudioProcessor::resampleAudio(makeBuffer(44100, {{0.0f}}), 0, 1));
  EXPECT_FALSE(AudioProcessor::resampleAudio(makeBuffer(44100, {{0.0f}}), 16000, 0));
}

TEST(AudioProcessorConversionTest, BufferToArrayCopiesChannelZeroAndZeroesIt) {
  std::vector<float> values(2500);
  // Values start at 1, so no sample is 0 beforehand and the zeroing can be told apart from the
  // input.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(i + 1);
  // 1024 splits the 2500 samples into 1024, 1024 and 452; 1 goes sample by sample; 5000 is larger
  // than the buffer. A chunk size of 0 must still copy everything.
  for (int64_t chunkSize : {1024, 1, 5000, 0}) {
    SCOPED_TRACE(chunkSize);
    // Built anew in each round, because the call empties channel 0. Channel 1 holds 7 throughout
    // to show that it is neither read nor cleared.
    AudioBuffer buffer = makeBuffer(16000, {values, std::vector<float>(2500, 7.0f)});
    EXPECT_EQ(AudioProcessor::convertBufferToArray(buffer, chunkSize), values);
    EXPECT_EQ(samplesOf(buffer, 0), std::vector<float>(2500, 0.0f));
    EXPECT_EQ(samplesOf(buffer, 1), std::vector<float>(2500, 7.0f));
  }
}

// The case name is the key and its value sits under "_0". Summing without a channel list writes an
// empty object, which keeps it apart from an explicit list.
TEST(AudioProcessorConversionTest, ChannelModeJsonHasOneKeyNamingTheCase) {
  struct JsonCase {
    ChannelMode mode;
    const char* json;
  };
  for (const auto& c : {JsonCase{ChannelMode::specificChannel(1), R"({"specificChannel":{"_0":1}})"},
                        JsonCase{ChannelMode::sumChannels(std::vector<int64_t>{0, 1}), R"({"sumChannels":{"_0":[0,1]}})"},
                        JsonCase{ChannelMode::sumChannels(), R"({"sumChannels":{}})"}}) {
    EXPECT_EQ(nlohmann::json(c.mode).dump(), c.json);
    // Reads the same text back, so writing and parsing must agree for each case.
    EXPECT_EQ(nlohmann::json::parse(c.json).get<ChannelMode>(), c.mode);
  }
  // Two case names leave the mode ambiguous and must be refused, not settled by taking the first.
  EXPECT_THROW(nlohmann::json::parse(R"({"sumChannels":{},"specificChannel":{"_0":1}})").get<ChannelMode>(),
               nlohmann::json::exception);
  // An unknown case name throws and does not fall back to a default mode.
  EXPECT_THROW(nlohmann::json::parse(R"({"loudest":{}})").get<ChannelMode>(), nlohmann::json::exception);
}

}  // namespace
