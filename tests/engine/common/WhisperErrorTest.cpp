/*
 * Covers the error type's factories, equality and logging. Each factory must produce its own case
 * and keep its message, which is then readable through message, what and description. Of the
 * accessors tested for logging, what stays quiet while description writes the message to the log,
 * so the last test captures the log before reading either.
 */
#include "engine/common/WhisperError.h"

#include <gtest/gtest.h>

#include "support/CapturedLog.h"

namespace veltran {
namespace {

using testing::CapturedLog;
using Case = WhisperError::Case;

TEST(WhisperErrorTest, FactoriesCarryCaseAndMessage) {
  // One row per factory: the error built, the case it must carry, that case's printed name and the
  // expected message. The two factories called without arguments supply fixed messages; the others
  // must pass their text through unchanged.
  struct Row {
    WhisperError error;
    Case expectedCase;
    const char* name;
    const char* message;
  };
  const Row rows[] = {
      {WhisperError::tokenizerUnavailable(), Case::tokenizerUnavailable, "tokenizerUnavailable", "Tokenizer is unavailable"},
      {WhisperError::modelsUnavailable(), Case::modelsUnavailable, "modelsUnavailable", "Models are unavailable"},
      {WhisperError::prefillFailed("p"), Case::prefillFailed, "prefillFailed", "p"},
      {WhisperError::audioProcessingFailed("a"), Case::audioProcessingFailed, "audioProcessingFailed", "a"},
      {WhisperError::decodingLogitsFailed("Unable to decode logits"), Case::decodingLogitsFailed,
       "decodingLogitsFailed", "Unable to decode logits"},
      {WhisperError::segmentingFailed("s"), Case::segmentingFailed, "segmentingFailed", "s"},
      {WhisperError::loadAudioFailed("l"), Case::loadAudioFailed, "loadAudioFailed", "l"},
      {WhisperError::prepareDecoderInputsFailed("d"), Case::prepareDecoderInputsFailed, "prepareDecoderInputsFailed", "d"},
      {WhisperError::transcriptionFailed("t"), Case::transcriptionFailed, "transcriptionFailed", "t"},
      {WhisperError::decodingFailed("Decoding failed"), Case::decodingFailed, "decodingFailed", "Decoding failed"},
      {WhisperError::microphoneUnavailable("m"), Case::microphoneUnavailable, "microphoneUnavailable", "m"},
      {WhisperError::initializationError("i"), Case::initializationError, "initializationError", "i"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.errorCase(), row.expectedCase);
    EXPECT_EQ(caseName(row.error.errorCase()), row.name);
    EXPECT_EQ(row.error.message(), row.message);
    // Compares the text of the C strings, since comparing the pointers would say nothing about the
    // message.
    EXPECT_STREQ(row.error.what(), row.message);
  }
}

TEST(WhisperErrorTest, EqualOnlyWithSameCaseAndMessage) {
  EXPECT_EQ(WhisperError::decodingFailed("x"), WhisperError::decodingFailed("x"));
  // Negates == instead of using EXPECT_NE, so the equality operator itself is what gets tested.
  // The two lines vary the message and the case separately, so neither can be left out of the
  // comparison.
  EXPECT_FALSE(WhisperError::decodingFailed("x") == WhisperError::decodingFailed("y"));
  EXPECT_FALSE(WhisperError::decodingFailed("x") == WhisperError::transcriptionFailed("x"));
}

TEST(WhisperErrorTest, ReadingTheDescriptionLogsItOncePerRead) {
  CapturedLog log(quorvane::Logging::LogLevel::error);
  auto error = WhisperError::loadAudioFailed("Resource path does not exist /tmp/missing.wav");
  (void)error.what();
  // Catching code may call what freely; it must leave no log line, or the count below would be
  // off.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(error.description(), "Resource path does not exist /tmp/missing.wav");
  EXPECT_EQ(error.description(), "Resource path does not exist /tmp/missing.wav");
  // The two reads of description must give two identical lines, so repeated reads are not merged
  // into one.
  EXPECT_EQ(log.lines(), (std::vector<std::string>(2, "Resource path does not exist /tmp/missing.wav")));
}

}  // namespace
}  // namespace veltran
