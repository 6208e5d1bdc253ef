/*
 * Checks how an audio buffer is created, filled, appended to and grown, using short hand-written
 * sample lists. The helper below writes each channel and then sets the valid frame length, so the
 * append and growth tests start from known contents. Results are judged by frame length and by the
 * channel views, which end at that length and not at the capacity. The lists differ in value or
 * sign where a wrong channel or offset has to show.
 */
#include "engine/audio/AudioBuffer.h"

#include <gtest/gtest.h>

#include <vector>

using veltran::AudioBuffer;
using veltran::AudioFormat;

namespace {

AudioBuffer filled(const AudioFormat& format, uint32_t capacity, const std::vector<std::vector<float>>& channels) {
  auto buffer = AudioBuffer::create(format, capacity);
  EXPECT_TRUE(buffer);
  // Samples go in through the raw channel pointer before a length is set, so the capacity must
  // cover the longest list. The first list alone decides the frame length.
  for (uint32_t c = 0; c < channels.size(); ++c) std::copy(channels[c].begin(), channels[c].end(), buffer->channelData(c));
  buffer->setFrameLength(uint32_t(channels[0].size()));
  return std::move(*buffer);
}

const AudioFormat kStereo{16000, 2};

}  // namespace

TEST(AudioBufferTest, CreationRejectsInvalidFormats) {
  EXPECT_FALSE(AudioBuffer::create({0, 1}, 10));
  EXPECT_FALSE(AudioBuffer::create({16000, 0}, 10));
  EXPECT_FALSE(AudioFormat::standard(-1, 1));
  auto buffer = AudioBuffer::create(kStereo, 10);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->frameLength(), 0u);
  // Asking for 50 frames in a buffer of 10 is cut to the capacity, not refused.
  buffer->setFrameLength(50);
  EXPECT_EQ(buffer->frameLength(), 10u);
}

TEST(AudioBufferTest, AppendCopiesEveryChannelAfterTheExistingFrames) {
  AudioBuffer destination = filled(kStereo, 5, {{1, 2}, {-1, -2}});
  AudioBuffer source = filled(kStereo, 4, {{10, 20, 30, 40}, {-10, -20, -30, -40}});
  // Starting at source frame 1 and taking 2 picks 20 and 30, and 2 old frames plus 2 new ones make
  // 4.
  ASSERT_TRUE(destination.appendContents(source, 1, 2));
  EXPECT_EQ(destination.frameLength(), 4u);
  EXPECT_EQ(std::vector<float>(destination.channel(0).begin(), destination.channel(0).end()), (std::vector<float>{1, 2, 20, 30}));
  EXPECT_EQ(std::vector<float>(destination.channel(1).begin(), destination.channel(1).end()),
            (std::vector<float>{-1, -2, -20, -30}));
}

TEST(AudioBufferTest, AppendReducesTheCountToTheFreeCapacity) {
  AudioBuffer destination = filled(kStereo, 3, {{1, 2}, {1, 2}});
  AudioBuffer source = filled(kStereo, 4, {{10, 20, 30, 40}, {0, 0, 0, 0}});
  // One of three frames is free, so the request for 4 shrinks to 1 and still counts as success.
  ASSERT_TRUE(destination.appendContents(source, 0, 4));
  EXPECT_EQ(destination.frameLength(), 3u);
  EXPECT_EQ(destination.channel(0)[2], 10);
}

TEST(AudioBufferTest, AppendRefusesOtherFormatsAndShortSources) {
  AudioBuffer destination = filled(kStereo, 8, {{1}, {1}});
  AudioBuffer mono = filled({16000, 1}, 4, {{1, 2, 3, 4}});
  AudioBuffer otherRate = filled({44100, 2}, 4, {{1, 2}, {1, 2}});
  AudioBuffer shortSource = filled(kStereo, 4, {{1, 2}, {1, 2}});
  EXPECT_FALSE(destination.appendContents(mono, 0, 1));
  EXPECT_FALSE(destination.appendContents(otherRate, 0, 1));
  // The source has room for 4 frames but holds 2, and frames 1 and 2 would run past the valid
  // length.
  EXPECT_FALSE(destination.appendContents(shortSource, 1, 2));
  EXPECT_EQ(destination.frameLength(), 1u);
}

TEST(AudioBufferTest, GrowingKeepsEveryChannelAndMakesRoomToAppend) {
  const AudioFormat threeChannels{16000, 3};
  AudioBuffer buffer = filled(threeChannels, 3, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  ASSERT_TRUE(buffer.growCapacity(6));
  ASSERT_TRUE(buffer.growCapacity(4));  // never shrinks
  EXPECT_EQ(buffer.frameCapacity(), 6u);
  AudioBuffer more = filled(threeChannels, 2, {{10, 11}, {12, 13}, {14, 15}});
  ASSERT_TRUE(buffer.appendContents(more, 0, 2));
  std::vector<std::vector<float>> expected{{1, 2, 3, 10, 11}, {4, 5, 6, 12, 13}, {7, 8, 9, 14, 15}};
  for (uint32_t c = 0; c < 3; ++c)
    EXPECT_EQ(std::vector<float>(buffer.channel(c).begin(), buffer.channel(c).end()), expected[c]) << "channel " << c;
}
