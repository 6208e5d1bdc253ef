#pragma once
// AudioFile reads one audio file of any container and codec FFmpeg can decode (wav, flac, mp3, ogg/opus,
// m4a/aac, the audio track of mp4/webm video …) as 32-bit float, non-interleaved frames, from a settable
// read position. It holds the open file and decoder; memory use is bounded by one decoded codec frame.
// Every failure throws WhisperError::loadAudioFailed with a message naming the file and the cause.
// Not thread-safe; one reader at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/AudioBuffer.h"

namespace veltran {

// The largest single allocation FFmpeg may make once capFFmpegAllocations() has run: far above what
// decoding audio needs, far below FFmpeg's own ceiling of 2 GB.
inline constexpr size_t kFFmpegAllocationCap = size_t{256} << 20;

// Caps every single allocation FFmpeg makes in this process. Damaged headers make FFmpeg's demuxers
// allocate, and zero, the sizes they claim before reading them: a 3 KB WAV file whose INFO tag claims
// 1 GB takes 1 GB of memory. Capped, that allocation fails and FFmpeg goes on or refuses the file. It is
// process-wide FFmpeg state, so the library leaves it to applications: the veltran tool and Parlavo set
// it at start.
void capFFmpegAllocations(size_t bytes = kFFmpegAllocationCap);

class AudioFile {
 public:
  // Opens the file and its first audio track; throws when it cannot be read as audio.
  explicit AudioFile(const std::string& path);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  const std::string& path() const { return path_; }
  // The track's sample rate and channel count.
  const AudioFormat& fileFormat() const { return format_; }
  // The format frames are read in: float, non-interleaved, at the file's rate and channel count.
  const AudioFormat& processingFormat() const { return format_; }
  // Frames in the track. Exact: taken from the header for PCM and FLAC, otherwise counted by decoding.
  int64_t length() const { return length_; }

  int64_t framePosition() const { return position_; }
  // Moves the read position; a position past the end reads nothing. Throws when the file cannot be re-read.
  void setFramePosition(int64_t frame);

  // Reads up to frameCount frames from the read position into the start of buffer, sets its frame length
  // to the frames read and advances the position. Fewer frames are read only at the end of the track.
  // Requires: buffer has the processing format and at least frameCount frames of capacity.
  // Throws on a decoding error and when the file ends before its declared length (a truncated file).
  void read(AudioBuffer& buffer, uint32_t frameCount);

 private:
  struct Decoder;
  [[noreturn]] void failTruncated(int64_t present, int64_t claimed) const;

  std::string path_;
  std::unique_ptr<Decoder> decoder_;
  AudioFormat format_;
  int64_t length_ = 0;
  int64_t position_ = 0;
};

}  // namespace veltran
