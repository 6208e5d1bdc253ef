// AudioProcessor: loading files as 16 kHz mono audio, in bounded pieces.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"
#include "engine/audio/AudioProcessor.h"

namespace veltran {

using quorvane::Logging;

namespace {

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

void requireExistingFile(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw, so a path that cannot be examined is reported like a
  // missing one, as a WhisperError.
  if (!std::filesystem::exists(path, error)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
}

std::string describeFormat(double sampleRate, uint32_t channels, int64_t frames) {
  return "Sample Rate: " + quorvane::describe(sampleRate) + " Hz, Channel Count: " + std::to_string(channels) +
         ", Frame Length: " + std::to_string(frames) + ", Duration: " + quorvane::describe(double(frames) / sampleRate) + "s";
}

// A header's length is a claim: a damaged or hostile file may declare days of audio in a few bytes. Result
// buffers start at most this many seconds long and grow as decoded audio actually arrives.
constexpr double kInitialCapacitySeconds = 600;

std::optional<AudioBuffer> createResultBuffer(const AudioFormat& format, double claimedFrames) {
  // At 16000 Hz the limit is 9,600,000 frames. Longer audio depends on makeRoom being called
  // before each append.
  double capacity = std::clamp(claimedFrames, 0.0, kInitialCapacitySeconds * format.sampleRate);
  return AudioBuffer::create(format, uint32_t(capacity));
}

// Makes room for `frames` more frames, at least doubling the capacity when it grows; throws when the memory
// cannot be had or the result would pass the largest buffer.
void makeRoom(AudioBuffer& buffer, int64_t frames) {
  // Added in 64 bits, since two 32-bit frame counts could overflow.
  int64_t needed = int64_t(buffer.frameLength()) + frames;
  if (needed <= int64_t(buffer.frameCapacity())) return;
  int64_t largest = std::numeric_limits<uint32_t>::max();
  // Doubling keeps the number of reallocations small when many pieces arrive: a buffer of 1000
  // frames that needs 1100 grows to 2000. Near the 32-bit limit the growth is cut to that limit,
  // and a need beyond it throws below.
  int64_t capacity = std::min(std::max(needed, 2 * int64_t(buffer.frameCapacity())), largest);
  if (needed > capacity || !buffer.growCapacity(uint32_t(capacity)))
    throw WhisperError::loadAudioFailed("Unable to grow audio buffer");
}

// Reads frameCount frames of a file already at the engine's rate and channel count, piece by piece.
AudioBuffer readFile(AudioFile& file, int64_t frameCount, uint32_t maxReadFrameSize) {
  auto result = createResultBuffer(file.processingFormat(), double(frameCount));
  auto piece = AudioBuffer::create(file.processingFormat(), uint32_t(std::min<int64_t>(frameCount, maxReadFrameSize)));
  if (!result || !piece) throw WhisperError::loadAudioFailed("Unable to create audio buffer");
  // Counts down by the frames actually read, not those requested, so a short read is followed by
  // another for the rest.
  for (int64_t left = frameCount; left > 0; left -= piece->frameLength()) {
    try {
      file.read(*piece, uint32_t(std::min<int64_t>(left, piece->frameCapacity())));
    } catch (const WhisperError& error) {
      throw WhisperError::loadAudioFailed("Failed to read audio file: " + error.message());
    }
    // The file ended before its declared length. Without this break, left would stop shrinking and
    // the loop would never end; what was read so far is returned.
    if (piece->frameLength() == 0) break;
    makeRoom(*result, piece->frameLength());
    result->appendContents(*piece, 0, piece->frameLength());
  }
  return std::move(*result);
}

// resampleAudio(fromFile:) that also tells why it gave nothing, so that loading can name the cause.
std::optional<AudioBuffer> resampleFile(AudioFile& file, double toSampleRate, uint32_t channelCount,
                                        const ChannelMode& channelMode, std::optional<int64_t> frameCount,
                                        uint32_t maxReadFrameSize, std::string& failure) {
  double sourceRate = file.fileFormat().sampleRate;
  // Reading starts at the file's current position, so the caller has to set it first.
  int64_t start = file.framePosition();
  int64_t count = frameCount.value_or(file.length());
  // With position 1000, a count of 500 and a length of 1200, end becomes 1201. The loop below also
  // stops as soon as a read gives no frames.
  int64_t end = std::min(start + count, file.length() + 1);
  auto outputFormat = AudioFormat::standard(toSampleRate, channelCount);
  if (!outputFormat) {
    Logging::error(failure = "Failed to create output audio format");
    return std::nullopt;
  }
  double duration = double(count) / sourceRate;
  Logging::debug("Resampling " + formatted("%.2f", duration) + " seconds of audio");
  // Only a starting size, taken from the expected duration; makeRoom enlarges it in the loop.
  auto output = createResultBuffer(*outputFormat, toSampleRate * duration);
  auto input = AudioBuffer::create(file.processingFormat(), maxReadFrameSize);
  // Multi-channel pieces are mixed into one reused mono buffer.
  auto mono = file.fileFormat().channelCount > 1 ? AudioBuffer::create(AudioFormat{sourceRate, 1}, maxReadFrameSize)
                                                 : std::nullopt;
  // An empty mono is an error only for multi-channel files; for a single channel it means that no
  // mixing is needed.
  if (!output || !input || (file.fileFormat().channelCount > 1 && !mono)) {
    Logging::error(failure = "Failed to create output buffer");
    return std::nullopt;
  }
  // Nothing to read counts as success and gives an empty buffer, without creating a converter.
  if (start >= end) return output;
  // One converter for the whole stretch keeps its filter history across pieces: no seams, no rounding drift.
  auto converter = AudioConverter::create(AudioFormat{sourceRate, 1}, *outputFormat);
  if (!converter) {
    Logging::error(failure = "Failed to create audio converter");
    return std::nullopt;
  }
  try {
    for (int64_t position = start; position < end;) {
      int64_t frames = std::min<int64_t>(end - position, maxReadFrameSize);
      Logging::debug("Resampling " + formatted("%.2f", double(position) / sourceRate) + "s - " +
                     formatted("%.2f", double(position + frames) / sourceRate) + "s");
      // Read errors are caught separately so that failure keeps their own message; the outer
      // handler covers growing the buffer and converting.
      try {
        file.read(*input, uint32_t(frames));
      } catch (const WhisperError& error) {
        Logging::error("Error reading audio file: " + error.message());
        failure = error.message();
        return std::nullopt;
      }
      if (input->frameLength() == 0) break;
      // Mixing comes before resampling because the converter was created for one channel. In
      // sumChannels mode the gain is worked out from each piece alone, so changing
      // maxReadFrameSize can change the mixed levels.
      if (mono && !AudioProcessor::convertToMono(*input, channelMode, *mono)) {
        Logging::error(failure = "Failed to process audio channels");
        return std::nullopt;
      }
      // Room is made before converting, for the most frames this piece can produce.
      makeRoom(*output, converter->maxOutputFrames(input->frameLength()));
      converter->convert(mono ? *mono : *input, *output);
      // Advances by the frames really read, so a short read leaves no gap.
      position += input->frameLength();
    }
    // Reached after an early end of file too. No input is left, so the room needed is just for the
    // tail that flush() writes out.
    makeRoom(*output, converter->maxOutputFrames(0));
    converter->flush(*output);
  } catch (const WhisperError& error) {
    Logging::error("Failed to resample audio chunk");
    failure = "Failed to resample audio chunk: " + error.message();
    return std::nullopt;
  }
  return output;
}

}  // namespace

std::optional<AudioBuffer> AudioProcessor::resampleAudio(AudioFile& fromFile, double toSampleRate, uint32_t channelCount,
                                                         const ChannelMode& channelMode, std::optional<int64_t> frameCount,
                                                         uint32_t maxReadFrameSize) {
  std::string failure;
  // The reason is dropped here, as resampleFile has already logged it; loadAudio puts it into its
  // exception instead.
  return resampleFile(fromFile, toSampleRate, channelCount, channelMode, frameCount, maxReadFrameSize, failure);
}

AudioBuffer AudioProcessor::loadAudio(const std::string& fromPath, const ChannelMode& channelMode,
                                      std::optional<double> startTime, std::optional<double> endTime,
                                      std::optional<uint32_t> maxReadFrameSize) {
  // Checked before opening, so that a missing file is reported as such.
  requireExistingFile(fromPath);
  AudioFile file(fromPath);
  return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

AudioBuffer AudioProcessor::loadAudio(AudioFile& fromFile, const ChannelMode& channelMode, std::optional<double> startTime,
                                      std::optional<double> endTime, std::optional<uint32_t> maxReadFrameSize) {
  double rate = fromFile.fileFormat().sampleRate;
  uint32_t channels = fromFile.fileFormat().channelCount;
  int64_t length = fromFile.length();
  // Times become frames by truncation, and a negative start becomes 0: 1.5 s at 44100 Hz is frame
  // 66150. The end is capped at the file length, and an end before the start gives zero frames
  // rather than an error.
  int64_t startFrame = std::max<int64_t>(0, int64_t(startTime.value_or(0) * rate));
  int64_t endFrame = endTime ? std::min(int64_t(*endTime * rate), length) : length;
  int64_t frameCount = std::max<int64_t>(0, endFrame - startFrame);
  // Buffers count frames in 32 bits, so a longer stretch is refused before anything is read or
  // allocated.
  if (frameCount > std::numeric_limits<uint32_t>::max())
    throw WhisperError::loadAudioFailed("Unable to load " + std::to_string(frameCount) + " frames of " + fromFile.path() +
                                        " at once; load it in shorter pieces");
  // Both readers below continue from the current position, so this has to come first.
  fromFile.setFramePosition(startFrame);

  std::optional<AudioBuffer> buffer;
  // Audio already in the target format skips the converter. With a single channel there is nothing
  // to choose, so channelMode plays no part.
  if (rate == kSampleRate && channels == 1) {
    buffer = readFile(fromFile, frameCount, maxReadFrameSize.value_or(kDefaultReadFrameSize));
  } else {
    std::string failure;
    buffer = resampleFile(fromFile, kSampleRate, 1, channelMode, frameCount,
                          maxReadFrameSize.value_or(kDefaultReadFrameSize), failure);
    if (!buffer) throw WhisperError::loadAudioFailed("Failed to process audio buffer: " + failure);
  }
  Logging::debug("Audio source details - " + describeFormat(rate, channels, length));
  Logging::debug("Audio buffer details - " +
                 describeFormat(buffer->format().sampleRate, buffer->format().channelCount, buffer->frameLength()));
  Logging::logCurrentMemoryUsage("After loadAudio function");
  return std::move(*buffer);
}

std::future<AudioBuffer> AudioProcessor::loadAudioAsync(const std::string& fromPath) {
  // The path is captured by value because the task may outlive the caller's string. An exception
  // from loading surfaces at the future's get(), and destroying the future without get() waits for
  // the load to finish.
  return std::async(std::launch::async, [fromPath] { return loadAudio(fromPath); });
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& fromPath, const ChannelMode& channelMode,
                                                         std::optional<double> startTime, std::optional<double> endTime) {
  requireExistingFile(fromPath);
  AudioFile file(fromPath);
  double duration = double(file.length()) / file.fileFormat().sampleRate;
  double start = startTime.value_or(0);
  double end = std::min(duration, endTime.value_or(duration));
  std::vector<float> samples;
  // A start beyond the end would make the size negative; it is raised to 0, the loop does not run
  // and the result is empty.
  samples.reserve(size_t(std::max(0.0, (end - start) * kSampleRate)) + 1);
  // Pieces bound the memory a long file needs to one piece's buffer on top of the result.
  for (double pieceStart = start; pieceStart < end; pieceStart += kFloatArrayPieceSeconds) {
    // The file is opened once, and each call moves it to its own start. One piece's end and the
    // next one's start are the same value and truncate to the same frame, so no source frame is
    // skipped or read twice.
    AudioBuffer buffer = loadAudio(file, channelMode, pieceStart, std::min(pieceStart + kFloatArrayPieceSeconds, end));
    appendBufferToArray(buffer, samples, kArrayChunkSize);
  }
  return samples;
}

std::vector<AudioLoadOutcome> AudioProcessor::loadAudio(const std::vector<std::string>& at, const ChannelMode& channelMode) {
  // One slot per path: workers finish in any order, yet results keep the order of the input. Each
  // worker writes only the slots whose index it drew, so the slots need no lock.
  std::vector<std::optional<AudioLoadOutcome>> outcomes(at.size());
  std::atomic<size_t> nextIndex{0};
  auto work = [&] {
    // The atomic increment hands each index to exactly one worker, and a worker that finishes
    // early simply draws the next.
    for (size_t i = nextIndex++; i < at.size(); i = nextIndex++) {
      // A failure becomes that file's outcome and the others go on. An exception leaving the
      // thread function would end the whole program.
      try {
        outcomes[i] = loadAudioAsFloatArray(at[i], channelMode);
      } catch (const WhisperError& error) {
        outcomes[i] = error;
      } catch (const std::exception& error) {
        outcomes[i] = WhisperError::loadAudioFailed("Failed to load " + at[i] + ": " + error.what());
      }
    }
  };
  // Three files on eight processors use three workers; an empty list uses none.
  size_t workerCount = std::min(at.size(), size_t(std::max(1, quorvane::ConcurrencyUtilities::activeProcessorCount())));
  {
    // The inner scope matters: the jthread destructors join at its end, so every slot is filled
    // before the results are read.
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < workerCount; ++w) workers.emplace_back(work);
  }
  std::vector<AudioLoadOutcome> results;
  results.reserve(at.size());
  for (auto& outcome : outcomes) results.push_back(std::move(*outcome));
  return results;
}

}  // namespace veltran
