/*
 * Wraps a libswresample context set up for planar float on both sides. convert() and flush() share
 * run(), which appends after the frames already in the output and then advances its length. The
 * context carries unfinished audio from one call to the next, so buffers must arrive in stream
 * order, with flush() after the last.
 */
#include "engine/audio/AudioConverter.h"

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "engine/common/WhisperError.h"

namespace veltran {

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& inputFormat, const AudioFormat& outputFormat) {
  if (!AudioFormat::standard(inputFormat.sampleRate, inputFormat.channelCount) ||
      !AudioFormat::standard(outputFormat.sampleRate, outputFormat.channelCount))
    return nullptr;
  // libswresample takes integer rates; the engine's rates are whole numbers of hertz.
  int inputRate = int(std::lround(inputFormat.sampleRate));
  int outputRate = int(std::lround(outputFormat.sampleRate));
  // A positive rate below 0.5 Hz passes the format check but rounds to 0.
  if (inputRate <= 0 || outputRate <= 0) return nullptr;
  AVChannelLayout inputLayout, outputLayout;
  av_channel_layout_default(&inputLayout, int(inputFormat.channelCount));
  av_channel_layout_default(&outputLayout, int(outputFormat.channelCount));
  SwrContext* resampler = nullptr;
  int status = swr_alloc_set_opts2(&resampler, &outputLayout, AV_SAMPLE_FMT_FLTP, outputRate, &inputLayout,
                                   AV_SAMPLE_FMT_FLTP, inputRate, 0, nullptr);
  // The resampler holds its own copies of the layouts, so these can go whether or not the set-up
  // succeeded.
  av_channel_layout_uninit(&inputLayout);
  av_channel_layout_uninit(&outputLayout);
  if (status >= 0 && inputFormat.channelCount == 1 && outputFormat.channelCount > 1) {
    // A mono source goes unchanged into every output channel (libswresample would lower it by 3 dB).
    std::vector<double> matrix(outputFormat.channelCount, 1.0);
    // Must precede swr_init, which fixes the mix. With one input channel, a stride of 1 gives each
    // output channel the next entry of the matrix.
    status = swr_set_matrix(resampler, matrix.data(), 1);
  }
  // An earlier failure skips swr_init; either way the context is freed here, as no AudioConverter
  // owns it yet.
  if (status < 0 || swr_init(resampler) < 0) {
    swr_free(&resampler);
    return nullptr;
  }
  return std::unique_ptr<AudioConverter>(new AudioConverter(inputFormat, outputFormat, resampler));
}

AudioConverter::AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat, SwrContext* resampler)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), resampler_(resampler) {}

AudioConverter::~AudioConverter() { swr_free(&resampler_); }

int64_t AudioConverter::maxOutputFrames(int64_t inputFrames) const {
  // Asked for in units of the input rate, so that the delay can be added to inputFrames.
  int64_t pending = swr_get_delay(resampler_, int64_t(std::lround(inputFormat_.sampleRate)));
  double ratio = outputFormat_.sampleRate / inputFormat_.sampleRate;
  // From 48000 to 16000 Hz with 100 frames pending and 4800 to come, 4900 / 3 rounds up to 1634,
  // and the margin makes it 1666.
  return int64_t(std::ceil(double(pending + inputFrames) * ratio)) + 32;
}

uint32_t AudioConverter::convert(const AudioBuffer& input, AudioBuffer& output) { return run(&input, output); }

uint32_t AudioConverter::flush(AudioBuffer& output) { return run(nullptr, output); }

uint32_t AudioConverter::run(const AudioBuffer* input, AudioBuffer& output) {
  // swr_convert sees bare plane pointers and cannot check them, so a buffer with fewer channels
  // than configured would have it read or write past the planes.
  if ((input && input->format() != inputFormat_) || output.format() != outputFormat_)
    throw WhisperError::audioProcessingFailed("Audio converter given a buffer of another format");
  std::vector<uint8_t*> outputPlanes(outputFormat_.channelCount);
  for (uint32_t c = 0; c < outputFormat_.channelCount; ++c)
    outputPlanes[c] = reinterpret_cast<uint8_t*>(output.channelData(c) + output.frameLength());
  std::vector<const uint8_t*> inputPlanes;
  if (input)
    for (uint32_t c = 0; c < inputFormat_.channelCount; ++c)
      inputPlanes.push_back(reinterpret_cast<const uint8_t*>(input->channelData(c)));
  int freeFrames = int(output.frameCapacity() - output.frameLength());
  // Null input with a count of 0 tells libswresample to drain what it holds; this is the flush()
  // path.
  int converted = swr_convert(resampler_, outputPlanes.data(), freeFrames, input ? inputPlanes.data() : nullptr,
                              input ? int(input->frameLength()) : 0);
  // Thrown before the length is advanced, so output still reports just its earlier frames.
  if (converted < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(converted, text, sizeof(text));
    throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + text);
  }
  // At most freeFrames were written, so the sum stays within the capacity and is not clamped.
  output.setFrameLength(output.frameLength() + uint32_t(converted));
  return uint32_t(converted);
}

}  // namespace veltran
