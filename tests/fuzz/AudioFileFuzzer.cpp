// Fuzzes audio files through the engine's loader: the input is written to a file and loaded as the
// engine does (FFmpeg underneath), so whatever FFmpeg makes of damaged or lying headers — odd rates,
// channel counts, lengths — reaches the engine's own conversion code. The first byte picks the channel
// mode and whether only a clip of the file is read.
#include <exception>

#include "FuzzSupport.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioProcessor.h"

namespace {

veltran::ChannelMode channelModeFor(uint8_t selector) {
  switch (selector % 3) {
    case 0: return veltran::ChannelMode::sumChannels();
    case 1: return veltran::ChannelMode::specificChannel(selector / 3 % 4);
    default: return veltran::ChannelMode::sumChannels(std::vector<int64_t>{0, selector / 3 % 4});
  }
}

void loadFile(uint8_t selector, std::string_view bytes) {
  const std::string path = fuzzsupport::writeFile(fuzzsupport::scratchFolder() / "input", bytes).string();
  const veltran::ChannelMode mode = channelModeFor(selector);
  if (selector & 0x80) {
    veltran::AudioProcessor::loadAudio(path, mode, 0.01, 0.05, 64);
  } else {
    veltran::AudioProcessor::loadAudio(path, mode);
  }
}

}  // namespace

// As the veltran tool and Parlavo do: FFmpeg's demuxers allocate what damaged headers claim.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltran::capFFmpegAllocations();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  try {
    loadFile(data[0], fuzzsupport::asText(data + 1, size - 1));
  } catch (const std::exception&) {
    // A file that cannot be read as audio is refused with an error naming it.
  }
  return 0;
}
