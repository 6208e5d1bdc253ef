/*
 * Tests the cutting of long audio into chunks and the moving of each chunk's results back onto the
 * timeline of the whole recording. Generated tones with exact silences pin down the cut positions
 * to the sample, and one synthesised recording checks them on speech. The second half builds
 * results by hand, pairs them with chunks by index and checks the shifted times. Positions are
 * counted in samples and segment times in seconds, at 16000 samples a second.
 */
#include "engine/pipeline/AudioChunker.h"

#include <gtest/gtest.h>

#include "engine/audio/AudioProcessor.h"
#include "support/CapturedLog.h"
#include "support/TestProcess.h"

using veltran::AudioChunk;
using veltran::AudioChunking;
using veltran::ChunkTranscription;
using veltran::DecodingOptions;
using veltran::TranscriptionResult;
using veltran::TranscriptionSegment;
using veltran::VADAudioChunker;
using veltran::WhisperError;
using veltran::WordTiming;

namespace {

constexpr int64_t kSecond = 16000;
constexpr int64_t kWindow = 30 * kSecond;

// A loud square wave of `seconds` with silence over [silenceStart, silenceEnd) seconds.
std::vector<float> tone(double seconds, double silenceStart = 0, double silenceEnd = 0) {
  // The sign flips every 8 samples. With the default bounds the silent range is empty, so the
  // whole signal is loud.
  std::vector<float> samples(size_t(seconds * kSecond));
  for (size_t i = 0; i < samples.size(); ++i) {
    bool quiet = i >= size_t(silenceStart * kSecond) && i < size_t(silenceEnd * kSecond);
    samples[i] = quiet ? 0.0f : ((i / 8) % 2 ? 0.3f : -0.3f);
  }
  return samples;
}

// Turns chunks into half-open sample ranges, so neighbouring chunks share a number: one ending at
// 21 s and the next starting there.
std::vector<std::pair<int64_t, int64_t>> spans(const std::vector<AudioChunk>& chunks) {
  std::vector<std::pair<int64_t, int64_t>> result;
  for (const auto& chunk : chunks)
    result.emplace_back(chunk.seekOffsetIndex, chunk.seekOffsetIndex + int64_t(chunk.audioSamples.size()));
  return result;
}

// Clip times are seconds in start and end pairs. A last start without an end runs to the end of
// the audio: {0, 5, 10} over 40 s gives 0 to 5 and 10 to 40.
DecodingOptions withClips(std::vector<float> clips) {
  DecodingOptions options;
  options.clipTimestamps = std::move(clips);
  return options;
}

struct ChunkCase {
  const char* name;
  std::vector<float> audio;
  std::optional<DecodingOptions> options;
  std::vector<std::pair<int64_t, int64_t>> expected;
};

class ChunkAllTest : public ::testing::TestWithParam<ChunkCase> {};

// Where the second half of the window has no silence, the cut falls at the full 30 s. A remainder
// of one second is dropped, so 31 s gives one chunk, but 31.5 s gives a second one ending at
// sample 504000.
TEST_P(ChunkAllTest, SplitsAtTheMiddleOfTheLongestSilence) {
  VADAudioChunker chunker;
  auto chunks = chunker.chunkAll(GetParam().audio, kWindow, GetParam().options);
  EXPECT_EQ(spans(chunks), GetParam().expected);
  // The offset must point at the very samples the chunk holds; a wrong one would later shift the
  // transcription.
  for (const auto& chunk : chunks)
    ASSERT_TRUE(std::equal(chunk.audioSamples.begin(), chunk.audioSamples.end(),
                           GetParam().audio.begin() + chunk.seekOffsetIndex));
}

// With silence over 20…22 s, the split looks at 15…30 s and lands mid-silence at 21 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkAllTest,
    ::testing::Values(ChunkCase{"ShortArrayIsOneChunk", tone(29), std::nullopt, {{0, 29 * kSecond}}},
                      ChunkCase{"SilenceInSecondHalf", tone(40, 20, 22), std::nullopt, {{0, 21 * kSecond}, {21 * kSecond, 40 * kSecond}}},
                      ChunkCase{"SilenceInFirstHalfIsIgnored", tone(40, 5, 8), std::nullopt, {{0, kWindow}, {kWindow, 40 * kSecond}}},
                      ChunkCase{"NoSilence", tone(40), std::nullopt, {{0, kWindow}, {kWindow, 40 * kSecond}}},
                      ChunkCase{"LastSecondIsLeftOut", tone(31), std::nullopt, {{0, kWindow}}},
                      ChunkCase{"MoreThanASecondRemains", tone(31.5), std::nullopt, {{0, kWindow}, {kWindow, 504000}}},
                      ChunkCase{"ClipShorterThanWindow", tone(40), withClips({2, 10}), {{2 * kSecond, 10 * kSecond}}},
                      ChunkCase{"TwoClips", tone(40), withClips({0, 5, 10}), {{0, 5 * kSecond}, {10 * kSecond, 40 * kSecond}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The clip starts at 45 s in 40 s of audio. It is reported as an error and not silently skipped.
TEST(AudioChunkerTest, AClipStartingPastTheAudioFails) {
  VADAudioChunker chunker;
  try {
    chunker.chunkAll(tone(40), kWindow, withClips({45, 60}));
    FAIL() << "chunking succeeded";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error, WhisperError::audioProcessingFailed("startIndex is outside the buffer size"));
  }
}

// Speech, 2 s of silence, speech (espeak-ng): the first chunk ends inside the silence.
TEST(AudioChunkerTest, SplitsARealRecordingInItsPause) {
  testsupport::TemporaryFolder folder;
  std::string phrase = folder.file("phrase.wav");
  // Needs the espeak-ng and sox programs on the machine. ASSERT stops the test at the first step
  // that fails, since each one reads the file of the step before.
  ASSERT_EQ(testsupport::runProgram({"espeak-ng", "-w", phrase, "the quick brown fox jumps over the lazy dog"}), 0);
  // Nine repeats play the phrase ten times, which leaves enough speech to cut to exactly 18 s.
  ASSERT_EQ(testsupport::runProgram({"sox", phrase, folder.file("speech.wav"), "repeat", "9", "trim", "0", "18"}), 0);
  // Padding adds 2 s of silence at the end and one repeat doubles the result: 18 + 2 + 18 + 2 = 40
  // s. The first pause therefore lies between 18 and 20 s, inside the second half of the first
  // window.
  ASSERT_EQ(testsupport::runProgram({"sox", folder.file("speech.wav"), folder.file("both.wav"), "pad", "0", "2",
                                     "repeat", "1"}),
            0);
  std::vector<float> audio = veltran::AudioProcessor::loadAudioAsFloatArray(folder.file("both.wav"));
  ASSERT_GT(audio.size(), size_t(38 * kSecond));
  auto chunks = VADAudioChunker().chunkAll(audio, kWindow, std::nullopt);
  // A cut near 19 s leaves about 21 s, which fits into one more window.
  ASSERT_EQ(chunks.size(), 2u);
  int64_t split = chunks[1].seekOffsetIndex;
  EXPECT_GE(split, 18 * kSecond);
  EXPECT_LE(split, 20 * kSecond);
}

std::shared_ptr<TranscriptionResult> resultWithSegments(std::vector<TranscriptionSegment> segments) {
  return std::make_shared<TranscriptionResult>("text", std::move(segments), "en", veltran::TranscriptionTimings());
}

// The seek is a sample position while start and end are seconds, so a shift has to add the chunk's
// offset in two different units.
TranscriptionSegment segment(int64_t seek, float start, float end, std::optional<std::vector<WordTiming>> words = {}) {
  TranscriptionSegment s;
  s.seek = seek;
  s.start = start;
  s.end = end;
  s.text = " words";
  s.words = std::move(words);
  return s;
}

TEST(AudioChunkerTest, ShiftsResultsOntoTheWholeTimelineAndLeavesOutFailures) {
  // Only the offsets matter here, so the chunks carry no samples.
  std::vector<AudioChunk> chunks{{0, {}}, {21 * kSecond, {}}, {35 * kSecond, {}}, {38 * kSecond, {}}};
  auto first = resultWithSegments({segment(0, 1, 2, std::vector<WordTiming>{{" hi", {1}, 1.0f, 1.5f, 0.9f}})});
  auto third = resultWithSegments({segment(0, 0, 3), segment(48000, 3, 4.5f)});
  // Outcomes belong to chunks by index: the second failed and the last is empty. Leaving them out
  // must not move the third result to another chunk's offset.
  std::vector<ChunkTranscription> outcomes{std::vector{first}, WhisperError::transcriptionFailed("Decoding failed"),
                                           std::vector{third}, std::vector<std::shared_ptr<TranscriptionResult>>{}};
  // Must exist before the call, or the line about the failed chunk would be missed.
  veltran::testing::CapturedLog log;
  auto shifted = AudioChunking::updateSeekOffsetsForResults(outcomes, chunks);

  ASSERT_EQ(shifted.size(), 2u);
  // The same objects come back, so the shift is made in place and the caller's pointers see the
  // new times.
  EXPECT_EQ(shifted[0], first);
  EXPECT_EQ(shifted[1], third);
  EXPECT_EQ(first->seekTime.get(), 0.0f);
  EXPECT_EQ(third->seekTime.get(), 35.0f);
  auto thirdSegments = third->segments.get();
  EXPECT_EQ(thirdSegments[0].seek, 35 * kSecond);
  // 35 s is sample 560000, and adding the segment's own 48000 gives 608000.
  EXPECT_EQ(thirdSegments[1].seek, 35 * kSecond + 48000);
  EXPECT_FLOAT_EQ(thirdSegments[1].start, 38.0f);
  EXPECT_FLOAT_EQ(thirdSegments[1].end, 39.5f);
  EXPECT_EQ(thirdSegments[1].text, " words");
  auto words = first->segments.get()[0].words;
  ASSERT_TRUE(words);
  EXPECT_FLOAT_EQ((*words)[0].start, 1.0f);
  EXPECT_EQ(third->text.get(), "text");
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error transcribing chunk 1: Decoding failed"), lines.end());
}

// The offset of 24000 samples is 1.5 s. The seek becomes 16000 + 24000 = 40000, the segment start
// 1 + 1.5 = 2.5, the first word 1.25 + 1.5 = 2.75, and the end of the second word 2 + 1.5 = 3.5.
TEST(AudioChunkerTest, ShiftsWordTimingsByTheChunkOffset) {
  std::vector<AudioChunk> chunks{{24000, {}}};
  auto result = resultWithSegments({segment(16000, 1, 2, std::vector<WordTiming>{{" a", {1}, 1.25f, 1.5f, 1}, {" b", {2}, 1.5f, 2, 1}})});
  AudioChunking::updateSeekOffsetsForResults({std::vector{result}}, chunks);
  auto shiftedSegment = result->segments.get()[0];
  EXPECT_EQ(shiftedSegment.seek, 40000);
  EXPECT_FLOAT_EQ(shiftedSegment.start, 2.5f);
  EXPECT_FLOAT_EQ((*shiftedSegment.words)[0].start, 2.75f);
  EXPECT_FLOAT_EQ((*shiftedSegment.words)[1].end, 3.5f);
  EXPECT_EQ(result->seekTime.get(), 1.5f);
}

}  // namespace
