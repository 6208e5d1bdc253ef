/*
 * Exercises a queue that passes arrays of floats from a producer to a consumer. Arrays put in by
 * yield come out of next in the same order, and an empty optional marks the end once finish or
 * cancel has been called. Both ends are final: later arrays are dropped, and next keeps returning
 * nullopt.
 */
#include "engine/audio/AudioSampleStream.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/common/WhisperError.h"

using veltran::AudioSampleStream;
using veltran::WhisperError;

namespace {

TEST(AudioSampleStreamTest, DeliversArraysInOrderAcrossThreadsThenEnds) {
  AudioSampleStream stream;
  // Declared after the stream, so it is joined before the stream is destroyed, even when an ASSERT
  // leaves the test early.
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) stream.yield({float(i)});
    stream.finish();
  });
  for (int i = 0; i < 100; ++i) {
    auto samples = stream.next();
    ASSERT_TRUE(samples);
    ASSERT_EQ(*samples, std::vector<float>{float(i)});
  }
  EXPECT_EQ(stream.next(), std::nullopt);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AudioSampleStreamTest, AFailureArrivesAfterTheArraysBeforeIt) {
  AudioSampleStream stream;
  stream.yield({1});
  stream.finish(std::make_exception_ptr(WhisperError::audioProcessingFailed("Failed to create node format")));
  stream.yield({2});  // after the end: dropped
  EXPECT_EQ(stream.next(), std::vector<float>{1});
  try {
    // The stored exception is thrown once, after {1} has been taken; the next call reports a plain
    // end.
    stream.next();
    FAIL() << "the failure was not delivered";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.message(), "Failed to create node format");
  }
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AudioSampleStreamTest, CancelRunsTheHandlerOnceAndDropsWaitingArrays) {
  AudioSampleStream stream;
  int cancelled = 0;
  stream.setCancelHandler([&] { ++cancelled; });
  stream.yield({1});
  stream.cancel();
  stream.cancel();
  stream.yield({2});
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AudioSampleStreamTest, CancelWakesAWaitingConsumer) {
  AudioSampleStream stream;
  // Starts out holding an empty vector, so nullopt at the end can only have come from next.
  std::optional<std::vector<float>> got{std::vector<float>{}};
  std::jthread consumer([&] { got = stream.next(); });
  // May run before or after the consumer starts waiting; both orders must end in nullopt.
  stream.cancel();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
