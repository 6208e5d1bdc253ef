// AudioProcessor: channel mixing, resampling and buffer-to-array conversion.
#include <algorithm>
#include <cmath>

#include "engine-support/base/Logging.h"
#include "engine/audio/AudioProcessor.h"
#include "engine/audio/VectorMath.h"

namespace veltran {

using quorvane::Logging;
namespace vm = vectormath;

namespace {

// Copies only the valid frames but keeps the full capacity, so the copy has the same spare room as
// the source. Gives nothing when the buffer cannot be created.
std::optional<AudioBuffer> copyOf(const AudioBuffer& buffer) {
  auto copy = AudioBuffer::create(buffer.format(), buffer.frameCapacity());
  if (copy) copy->appendContents(buffer, 0, buffer.frameLength());
  return copy;
}

// The channels a sumChannels list selects: its entries inside the buffer, in order, duplicates kept.
std::vector<uint32_t> selectedChannels(const std::optional<std::vector<int64_t>>& list, uint32_t channelCount) {
  std::vector<uint32_t> channels;
  // A missing or empty list means every channel. A list whose entries all lie outside the buffer
  // gives an empty result instead, which the caller has to handle: with two channels, {0, 5, 0}
  // selects {0, 0} and {5} selects nothing.
  if (!list || list->empty()) {
    for (uint32_t c = 0; c < channelCount; ++c) channels.push_back(c);
    return channels;
  }
  for (int64_t index : *list)
    if (index >= 0 && index < int64_t(channelCount)) channels.push_back(uint32_t(index));
  return channels;
}

// Sums the channels into mono and rescales the sum so that its peak equals the loudest channel's peak.
void sumInto(const AudioBuffer& source, const std::vector<uint32_t>& channels, float* mono) {
  size_t frames = source.frameLength();
  float peak = 0;
  for (uint32_t c : channels) peak = std::max(peak, vm::maxMagnitude(source.channelData(c), frames));
  // Needs at least one selected channel: the first overwrites whatever mono held, and the others
  // are added on top.
  std::copy_n(source.channelData(channels[0]), frames, mono);
  for (size_t i = 1; i < channels.size(); ++i) vm::addInto(mono, source.channelData(channels[i]), frames);
  // Two in-phase channels that each peak at 0.5 add up to 1.0 and are scaled by 0.5. The 0.0001
  // floor prevents a division by zero when the channels are silent or cancel each other out.
  vm::scale(mono, peak / std::max(vm::maxMagnitude(mono, frames), 0.0001f), frames);
}

}  // namespace

void to_json(nlohmann::json& json, const ChannelMode& mode) {
  nlohmann::json payload = nlohmann::json::object();
  if (mode.kind == ChannelMode::Kind::specificChannel) {
    payload["_0"] = mode.channelIndex;
    json = {{"specificChannel", payload}};
    return;
  }
  // Without a list the payload stays an empty object, {"sumChannels": {}}, which from_json reads
  // back as a sum over all channels.
  if (mode.channelIndices) payload["_0"] = *mode.channelIndices;
  json = {{"sumChannels", payload}};
}

void from_json(const nlohmann::json& json, ChannelMode& mode) {
  // The single key names the mode, so an object with no key or several is rejected.
  if (!json.is_object() || json.size() != 1)
    throw nlohmann::json::type_error::create(302, "Invalid number of keys found, expected one.", &json);
  const std::string& name = json.begin().key();
  const nlohmann::json& payload = json.begin().value();
  if (name == "specificChannel") {
    mode = ChannelMode::specificChannel(payload.at("_0").get<int64_t>());
  } else if (name == "sumChannels") {
    // A missing "_0" and a null one both mean that no list was given. specificChannel has no such
    // default: there at() throws when "_0" is missing.
    mode = payload.contains("_0") && !payload.at("_0").is_null()
               ? ChannelMode::sumChannels(payload.at("_0").get<std::vector<int64_t>>())
               : ChannelMode::sumChannels();
  } else {
    throw nlohmann::json::type_error::create(302, "Unknown channel mode " + name, &json);
  }
}

std::optional<AudioBuffer> AudioProcessor::convertToMono(const AudioBuffer& buffer, const ChannelMode& mode) {
  // With fewer than two channels there is nothing to mix, so mode is ignored and the caller gets a
  // separate copy.
  if (buffer.format().channelCount < 2) return copyOf(buffer);
  auto mono = AudioBuffer::create(AudioFormat{buffer.format().sampleRate, 1}, buffer.frameCapacity());
  if (!mono) {
    Logging::error("Failed to create mono buffer.");
    return std::nullopt;
  }
  // The result needs no check: mono was just created with the format and capacity that this
  // overload tests for.
  convertToMono(buffer, mode, *mono);
  return mono;
}

bool AudioProcessor::convertToMono(const AudioBuffer& buffer, const ChannelMode& mode, AudioBuffer& mono) {
  uint32_t channelCount = buffer.format().channelCount;
  // Tested before anything is written, so when this returns false mono still has its old length
  // and samples.
  if (mono.format() != AudioFormat{buffer.format().sampleRate, 1} || mono.frameCapacity() < buffer.frameLength())
    return false;
  mono.setFrameLength(buffer.frameLength());
  float* out = mono.channelData(0);
  size_t frames = buffer.frameLength();
  if (mode.kind == ChannelMode::Kind::specificChannel) {
    int64_t index = mode.channelIndex;
    // An index outside the buffer falls back to channel 0: in stereo, 1 picks the second channel,
    // while -1 and 2 pick the first.
    uint32_t channel = index >= 0 && index < int64_t(channelCount) ? uint32_t(index) : 0;
    std::copy_n(buffer.channelData(channel), frames, out);
    return true;
  }
  std::vector<uint32_t> channels = selectedChannels(mode.channelIndices, channelCount);
  if (channels.empty()) {
    Logging::debug("No valid channel indices provided, defaulting to first channel");
    std::copy_n(buffer.channelData(0), frames, out);
    return true;
  }
  sumInto(buffer, channels, out);
  return true;
}

AudioBuffer AudioProcessor::resampleBuffer(const AudioBuffer& buffer, AudioConverter& with) {
  // Scales the length by the ratio of the rates: 1000 frames going from 44100 to 16000 Hz give
  // about 362.8, rounded below to 363.
  double capacity = double(buffer.frameLength()) * with.outputFormat().sampleRate / buffer.format().sampleRate;
  if (capacity != std::floor(capacity)) {
    // The lower bound keeps a tiny buffer from vanishing: one frame going from 48000 to 16000 Hz
    // gives 0.33, which would round to 0.
    double rounded = std::max(1.0, std::nearbyint(capacity));  // the default rounding mode: ties to even
    Logging::debug("Rounding buffer frame capacity from " + quorvane::describe(capacity) + " to " +
                   std::to_string(uint64_t(rounded)) + " to better fit new sample rate");
    capacity = rounded;
  }
  // The range is tested on the double, because casting a value too large for uint32_t is undefined
  // behaviour.
  auto converted = capacity <= double(UINT32_MAX) ? AudioBuffer::create(with.outputFormat(), uint32_t(capacity))
                                                 : std::nullopt;
  if (!converted) throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
  if (buffer.frameLength() > 0) {
    with.convert(buffer, *converted);
    // Must follow the last convert(): it appends the output that the converter's filter still
    // holds back.
    with.flush(*converted);
  }
  // The filter may give a frame less than the rounded capacity; that frame stays silent.
  converted->setFrameLength(converted->frameCapacity());
  return std::move(*converted);
}

std::optional<AudioBuffer> AudioProcessor::resampleAudio(const AudioBuffer& fromBuffer, double toSampleRate,
                                                         uint32_t channelCount) {
  auto outputFormat = AudioFormat::standard(toSampleRate, channelCount);
  if (!outputFormat) {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  auto converter = AudioConverter::create(fromBuffer.format(), *outputFormat);
  if (!converter) {
    Logging::error("Failed to create audio converter");
    return std::nullopt;
  }
  // resampleBuffer reports failure by throwing; here that becomes a logged error and an empty
  // result, like the failures above.
  try {
    return resampleBuffer(fromBuffer, *converter);
  } catch (const WhisperError& error) {
    Logging::error("Failed to resample buffer: " + error.message());
    return std::nullopt;
  }
}

std::vector<float> AudioProcessor::convertBufferToArray(AudioBuffer& buffer, int64_t chunkSize) {
  std::vector<float> samples;
  samples.reserve(buffer.frameLength());
  // Also silences the caller's buffer, since appendBufferToArray zeroes the frames it has copied.
  appendBufferToArray(buffer, samples, chunkSize);
  return samples;
}

void AudioProcessor::appendBufferToArray(AudioBuffer& buffer, std::vector<float>& samples, int64_t chunkSize) {
  size_t frames = buffer.frameLength();
  // A chunkSize of zero or less takes the whole buffer as one chunk.
  size_t chunk = chunkSize > 0 ? size_t(chunkSize) : std::max<size_t>(frames, 1);
  float* data = buffer.channelData(0);
  for (size_t offset = 0; offset < frames; offset += chunk) {
    // The last chunk may be shorter: 2500 frames in chunks of 1024 are copied as 1024, 1024 and
    // 452.
    size_t count = std::min(chunk, frames - offset);
    samples.insert(samples.end(), data + offset, data + offset + count);
    // Only the first channel is copied and cleared, and the buffer's frame length stays as it was.
    std::fill_n(data + offset, count, 0.0f);
  }
}

}  // namespace veltran
