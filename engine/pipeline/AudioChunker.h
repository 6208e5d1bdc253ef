#pragma once
// Chunking cuts a long 16 kHz recording into pieces at quiet places so that the pieces can be transcribed
// on their own (in parallel), and shifts each piece's results back onto the timeline of the whole
// recording. VADAudioChunker splits in the middle of the longest silence its voice activity detector
// finds. A chunker keeps only its configuration and may be shared by concurrent callers.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/audio/VoiceActivityDetector.h"
#include "engine/common/WhisperError.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/results/TranscriptionResult.h"

namespace veltran {

// One piece of a recording: where it starts in the whole array, and its samples.
struct AudioChunk {
  int64_t seekOffsetIndex = 0;
  std::vector<float> audioSamples;
};

// What transcribing one chunk gave: its results, or why it failed.
using ChunkTranscription = std::variant<std::vector<std::shared_ptr<TranscriptionResult>>, WhisperError>;

class AudioChunking {
 public:
  virtual ~AudioChunking() = default;

  // The pieces of the array, in order, each at most maxChunkLength samples, within the options' clips
  // (the default options when absent). Throws WhisperError.
  virtual std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, int64_t maxChunkLength,
                                           const std::optional<DecodingOptions>& decodeOptions) = 0;

  // Shifts every successful chunk's results by the chunk's offset (segment seek, start and end, word
  // times; seekTime becomes the offset) and answers them in chunk order; failed chunks are logged and
  // left out. Changes the given results in place; callers must not use them concurrently meanwhile.
  static std::vector<std::shared_ptr<TranscriptionResult>> updateSeekOffsetsForResults(
      const std::vector<ChunkTranscription>& chunkedResults, const std::vector<AudioChunk>& audioChunks);
};

class VADAudioChunker : public AudioChunking {
 public:
  // Requires: windowPadding >= 0. A null detector means the standard EnergyVAD.
  explicit VADAudioChunker(int64_t windowPadding = Constants::sampleRate, std::shared_ptr<VoiceActivityDetector> vad = nullptr);

  // Throws WhisperError (audioProcessingFailed "startIndex is outside the buffer size") when a clip starts
  // outside the array, and whatever the options' seek clips throw.
  std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, int64_t maxChunkLength,
                                   const std::optional<DecodingOptions>& decodeOptions) override;

  // The middle of the longest silence in the second half of [startIndex, endIndex), or endIndex when
  // that half has none.
  int64_t splitOnMiddleOfLongestSilence(std::span<const float> audioArray, int64_t startIndex, int64_t endIndex) const;

  int64_t windowPadding;
  std::shared_ptr<VoiceActivityDetector> vad;
};

}  // namespace veltran
