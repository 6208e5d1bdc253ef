/*
 * Cuts a recording into chunks at silences and moves each chunk's results back to the recording's
 * timeline. chunkAll walks through the seek clips and asks splitOnMiddleOfLongestSilence for a cut
 * whenever the rest of a clip exceeds the chunk limit. Each chunk carries its start as a sample
 * index, which updateSeekOffsetsForResults later turns into the shift. Chunks and transcriptions
 * are paired by index, so both lists must keep the same order.
 */
#include "engine/pipeline/AudioChunker.h"

#include <algorithm>
#include <cstdio>

#include "engine-support/base/Logging.h"

namespace veltran {

using quorvane::Logging;

namespace {
constexpr int64_t kSampleRate = Constants::sampleRate;

std::string seconds(int64_t sampleIndex) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", double(sampleIndex) / double(kSampleRate));
  return text;
}

// The chunk's offset applied to one result's segments and word timings.
void shiftResult(TranscriptionResult& result, float offsetSeconds, int64_t offsetSamples) {
  // The segments are copied out, changed and set back as a whole, so a reader of the property sees
  // either all old or all new times.
  std::vector<TranscriptionSegment> segments = result.segments.get();
  for (auto& segment : segments) {
    segment.seek += offsetSamples;
    segment.start += offsetSeconds;
    segment.end += offsetSeconds;
    if (!segment.words) continue;
    for (auto& word : *segment.words) {
      word.start += offsetSeconds;
      word.end += offsetSeconds;
    }
  }
  // seekTime is replaced while the segment times are added to, so a second call on the same
  // results would shift the segments twice.
  result.seekTime.set(offsetSeconds);
  result.segments.set(std::move(segments));
}

}  // namespace

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(
    const std::vector<ChunkTranscription>& chunkedResults, const std::vector<AudioChunk>& audioChunks) {
  std::vector<std::shared_ptr<TranscriptionResult>> shifted;
  // The shorter list sets the limit; surplus entries in the other are ignored.
  size_t count = std::min(chunkedResults.size(), audioChunks.size());
  for (size_t i = 0; i < count; ++i) {
    if (const auto* error = std::get_if<WhisperError>(&chunkedResults[i])) {
      Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + error->message());
      continue;
    }
    float offsetSeconds = float(audioChunks[i].seekOffsetIndex) / float(kSampleRate);
    // For a chunk at sample 480000 of a 16 kHz recording, the offset is 30.0 seconds and 480000
    // samples.
    auto offsetSamples = int64_t(offsetSeconds * float(kSampleRate));
    for (const auto& result : std::get<0>(chunkedResults[i])) {
      if (!result) continue;
      shiftResult(*result, offsetSeconds, offsetSamples);
      shifted.push_back(result);
    }
  }
  return shifted;
}

VADAudioChunker::VADAudioChunker(int64_t windowPadding, std::shared_ptr<VoiceActivityDetector> vad)
    : windowPadding(windowPadding), vad(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(std::span<const float> audioArray, int64_t startIndex,
                                                        int64_t endIndex) const {
  // Only the second half is searched, which keeps chunks from getting very short: for 0 to 480000
  // the search covers 240000 to 480000.
  int64_t middle = startIndex + (endIndex - startIndex) / 2;
  std::vector<bool> activity = vad->voiceActivity(audioArray.subspan(size_t(middle), size_t(endIndex - middle)));
  std::optional<IndexRange> silence = VoiceActivityDetector::findLongestSilence(activity);
  if (!silence) return endIndex;
  int64_t silenceMiddle = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
  // The detector saw only the second half, so its index counts from middle, which has to be added
  // back.
  return middle + vad->voiceActivityIndexToAudioSampleIndex(silenceMiddle);
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(std::span<const float> audioArray, int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) {
  int64_t length = int64_t(audioArray.size());
  if (length < maxChunkLength) return {AudioChunk{0, {audioArray.begin(), audioArray.end()}}};
  std::vector<SeekClip> clips = decodeOptions.value_or(DecodingOptions()).prepareSeekClips(length);
  std::vector<AudioChunk> chunks;
  for (const SeekClip& clip : clips) {
    // A new chunk starts only while more than windowPadding samples of the clip remain: with
    // padding 16000 and a clip ending at 496000, position 480000 ends the loop.
    for (int64_t position = clip.start; position < clip.end - windowPadding;) {
      if (position < 0 || position >= length)
        throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
      int64_t chunkEnd = clip.end;
      // The end is capped at length because a clip may reach past the samples, and the split takes
      // a subspan that must stay inside them.
      if (position + maxChunkLength < clip.end)
        chunkEnd = splitOnMiddleOfLongestSilence(audioArray, position, std::min(position + maxChunkLength, length));
      // A cut that does not move forward would repeat the same position forever.
      if (chunkEnd <= position) break;
      Logging::debug("Found chunk from " + seconds(position) + " to " + seconds(chunkEnd));
      // A clip may reach past the samples; the chunk holds the samples there are.
      auto first = audioArray.begin() + position;
      chunks.push_back(AudioChunk{position, {first, audioArray.begin() + std::min(chunkEnd, length)}});
      position = chunkEnd;
    }
  }
  return chunks;
}

}  // namespace veltran
