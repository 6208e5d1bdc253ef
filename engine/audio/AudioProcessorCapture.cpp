// AudioProcessor: input devices, permission and live capture into a growing 16 kHz sample list.
#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "engine-support/base/Logging.h"
#include "engine/audio/AudioCaptureDevice.h"
#include "engine/audio/AudioProcessor.h"

namespace veltran {

using quorvane::Logging;

namespace {
// How many of the latest energy records supply the reference level for the next one. At one record
// per 1600-sample buffer of 16 kHz audio, 20 records span 2 seconds.
constexpr size_t kEnergyReferenceRecords = 20;
}

// The live-capture state of one processor. Shared with the cancel handler of a sample stream, which
// holds it weakly. `dataMutex` guards the recorded lists and the callback; `engineMutex` serialises
// starting and stopping. The capture thread takes only `dataMutex`.
struct AudioProcessor::LiveCapture {
  mutable std::mutex dataMutex;
  std::vector<float> samples;
  std::vector<AudioEnergyRecord> energy;
  AudioBufferCallback callback;
  std::atomic<bool> inputSuppressed{false};
  std::atomic<int64_t> relativeEnergyWindow{20};
  std::atomic<int64_t> minBufferLength{1600};

  std::mutex engineMutex;
  std::optional<DeviceID> lastInputDevice;
  // Conversion state used only on the capture thread while `engine` runs.
  std::unique_ptr<AudioConverter> converter;
  std::optional<AudioBuffer> tapBuffer;
  std::optional<AudioBuffer> convertedBuffer;
  std::unique_ptr<AudioCaptureDevice> engine;  // last member: destroyed first, so no buffer arrives after the rest

  ~LiveCapture() { engine.reset(); }
  void setupEngine(std::optional<DeviceID> inputDeviceID);
  void onBuffer(const float* samples, size_t frames);
  void processBuffer(std::vector<float> newSamples);
  void setCallback(AudioBufferCallback newCallback) {
    std::lock_guard lock(dataMutex);
    callback = std::move(newCallback);
  }
};

// Callers hold `engineMutex`. The converter and both buffers are built before the device starts,
// because the capture thread uses them without a lock. `engine` is assigned only once start() has
// returned, so a throw on the way leaves it null.
void AudioProcessor::LiveCapture::setupEngine(std::optional<DeviceID> inputDeviceID) {
  engine.reset();
  // A zero or negative setting becomes 1 frame, and the upper bound keeps the value within a
  // signed 32-bit count.
  uint32_t bufferFrames = uint32_t(std::clamp<int64_t>(minBufferLength, 1, std::numeric_limits<int32_t>::max()));
  auto device = std::make_unique<AudioCaptureDevice>(inputDeviceID, bufferFrames,
                                                     [this](const float* s, size_t n) { onBuffer(s, n); });
  auto nodeFormat = AudioFormat::standard(device->sampleRate(), 1);
  if (!nodeFormat) throw WhisperError::audioProcessingFailed("Failed to create node format");
  auto desiredFormat = AudioFormat::standard(kSampleRate, 1);
  if (!desiredFormat) throw WhisperError::audioProcessingFailed("Failed to create desired format");
  converter = AudioConverter::create(*nodeFormat, *desiredFormat);
  if (!converter) throw WhisperError::audioProcessingFailed("Failed to create audio converter");
  tapBuffer = AudioBuffer::create(*nodeFormat, bufferFrames);
  convertedBuffer = AudioBuffer::create(*desiredFormat, uint32_t(converter->maxOutputFrames(bufferFrames)));
  device->start();
  engine = std::move(device);
}

void AudioProcessor::LiveCapture::onBuffer(const float* captured, size_t frames) {
  // A device may deliver more frames than were asked for. Both buffers then grow in their existing
  // formats, while the converter stays, and with it the filter history.
  if (frames > tapBuffer->frameCapacity()) {
    tapBuffer = AudioBuffer::create(tapBuffer->format(), uint32_t(frames));
    convertedBuffer = AudioBuffer::create(convertedBuffer->format(), uint32_t(converter->maxOutputFrames(frames)));
  }
  std::copy_n(captured, frames, tapBuffer->channelData(0));
  tapBuffer->setFrameLength(uint32_t(frames));
  AudioBuffer* buffer = &*tapBuffer;
  // A device already running at 16 kHz skips the converter. Otherwise 4800 frames at 48 kHz, for
  // example, become about 1600 samples.
  if (tapBuffer->format().sampleRate != kSampleRate) {
    // One converter for the whole capture keeps the filter history from buffer to buffer.
    convertedBuffer->setFrameLength(0);
    try {
      converter->convert(*tapBuffer, *convertedBuffer);
    } catch (const WhisperError& error) {
      // A buffer that fails to convert is dropped whole: it adds no samples and no energy record,
      // and the callback isn't called. Capture goes on with the next one.
      Logging::error("Failed to resample buffer: " + error.message());
      return;
    }
    buffer = &*convertedBuffer;
  }
  std::vector<float> newSamples = convertBufferToArray(*buffer, kArrayChunkSize);
  // Zeroing rather than dropping keeps the sample count in step with elapsed time, and the energy
  // record and callback see the silence too.
  if (inputSuppressed) std::fill(newSamples.begin(), newSamples.end(), 0.0f);
  processBuffer(std::move(newSamples));
}

// Appends one buffer and its energy record under a single lock, so readers never find the samples
// without their record, then notifies the callback.
void AudioProcessor::LiveCapture::processBuffer(std::vector<float> newSamples) {
  SignalEnergy signal = calculateEnergy(newSamples);
  AudioEnergyRecord record;
  AudioBufferCallback currentCallback;
  size_t total = 0;
  {
    std::lock_guard lock(dataMutex);
    samples.insert(samples.end(), newSamples.begin(), newSamples.end());
    float reference = std::numeric_limits<float>::infinity();
    // Only earlier records count, since the new one is pushed afterwards. With 25 records the loop
    // covers indices 5 to 24, and the quietest average among them becomes the reference; with no
    // records it stays infinity.
    size_t first = energy.size() > kEnergyReferenceRecords ? energy.size() - kEnergyReferenceRecords : 0;
    for (size_t i = first; i < energy.size(); ++i) reference = std::min(reference, energy[i].avg);
    record = {calculateRelativeEnergy(newSamples, reference), signal.avg, signal.max, signal.min};
    energy.push_back(record);
    // The callback is copied here and called after the lock is released, so it can call
    // audioSamples() or relativeEnergy() without deadlocking on `dataMutex`. A callback replaced
    // meanwhile may still receive this one buffer.
    currentCallback = callback;
    total = samples.size();
  }
  if (currentCallback) currentCallback(newSamples);
  // With the defaults this is 1600 × 20 = 32000, so 1600-sample buffers log on every 20th. The
  // check for a positive value also prevents a modulo by zero.
  int64_t logEvery = minBufferLength * relativeEnergyWindow;
  if (logEvery > 0 && total % size_t(logEvery) == 0)
    Logging::debug("Current audio size: " + std::to_string(total) + " samples, most recent buffer: " +
                   std::to_string(newSamples.size()) + " samples, most recent energy: (" +
                   quorvane::describe(record.rel) + ", " + quorvane::describe(record.avg) + ", " +
                   quorvane::describe(record.max) + ", " + quorvane::describe(record.min) + ")");
}

AudioProcessor::AudioProcessor() : live_(std::make_shared<LiveCapture>()) {}

// A stream's cancel handler may briefly hold the shared state beyond this object's life, so the
// device is closed here explicitly instead of relying on the last reference to go.
AudioProcessor::~AudioProcessor() {
  std::lock_guard lock(live_->engineMutex);
  live_->engine.reset();
}

std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
  std::vector<AudioDevice> devices;
  for (auto& [id, name] : AudioCaptureDevice::inputDevices()) devices.push_back({id, std::move(name)});
  return devices;
}

bool AudioProcessor::requestRecordPermission() { return AudioCaptureDevice::canOpenDefaultInput(); }

std::vector<float> AudioProcessor::audioSamples() const {
  std::lock_guard lock(live_->dataMutex);
  return live_->samples;
}

std::vector<AudioEnergyRecord> AudioProcessor::audioEnergy() const {
  std::lock_guard lock(live_->dataMutex);
  return live_->energy;
}

std::vector<float> AudioProcessor::relativeEnergy() const {
  std::lock_guard lock(live_->dataMutex);
  std::vector<float> values;
  values.reserve(live_->energy.size());
  for (const auto& record : live_->energy) values.push_back(record.rel);
  return values;
}

int64_t AudioProcessor::relativeEnergyWindow() const { return live_->relativeEnergyWindow; }
void AudioProcessor::setRelativeEnergyWindow(int64_t window) { live_->relativeEnergyWindow = window; }
int64_t AudioProcessor::minBufferLength() const { return live_->minBufferLength; }
void AudioProcessor::setMinBufferLength(int64_t frames) { live_->minBufferLength = frames; }
void AudioProcessor::setInputSuppressed(bool suppressed) { live_->inputSuppressed = suppressed; }
bool AudioProcessor::isInputSuppressed() const { return live_->inputSuppressed; }

std::optional<DeviceID> AudioProcessor::lastInputDevice() const {
  std::lock_guard lock(live_->engineMutex);
  return live_->lastInputDevice;
}

// Removes from the front: with 5000 samples and `keepingLast` 1600, the first 3400 go. A negative
// value changes nothing. Energy records are kept, so after a purge they reach further back than
// the samples.
void AudioProcessor::purgeAudioSamples(int64_t keepingLast) {
  std::lock_guard lock(live_->dataMutex);
  auto& samples = live_->samples;
  if (keepingLast >= 0 && int64_t(samples.size()) > keepingLast)
    samples.erase(samples.begin(), samples.end() - keepingLast);
}

void AudioProcessor::startRecordingLive(std::optional<DeviceID> inputDeviceID, AudioBufferCallback callback) {
  std::lock_guard lock(live_->engineMutex);
  // The old device goes first; otherwise its thread could still append to the lists after they are
  // cleared below. Locks are taken in the order `engineMutex`, then `dataMutex`.
  live_->engine.reset();
  {
    std::lock_guard dataLock(live_->dataMutex);
    live_->samples.clear();
    live_->energy.clear();
    live_->callback = std::move(callback);
  }
  live_->setupEngine(inputDeviceID);
  // Reached only when setup succeeded, so a failed start leaves the previous device recorded,
  // though the old samples are already gone.
  live_->lastInputDevice = inputDeviceID;
}

// The device object survives a pause along with the converter and its history, which lets a resume
// simply start it again.
void AudioProcessor::pauseRecording() {
  std::lock_guard lock(live_->engineMutex);
  if (live_->engine) live_->engine->pause();
}

// Unlike a fresh start, this keeps the recorded samples and energy, and new audio is appended to
// them. After stopRecording() there is no device object left, so even the same device is set up
// anew.
void AudioProcessor::resumeRecordingLive(std::optional<DeviceID> inputDeviceID, AudioBufferCallback callback) {
  std::lock_guard lock(live_->engineMutex);
  if (callback) live_->setCallback(std::move(callback));
  if (inputDeviceID == live_->lastInputDevice && live_->engine)
    live_->engine->start();
  else
    live_->setupEngine(inputDeviceID);
}

// The recorded samples and energy stay readable until the next start clears them.
void AudioProcessor::stopRecording() {
  std::lock_guard lock(live_->engineMutex);
  live_->engine.reset();
}

// The stream's cancel handler holds the capture state weakly and the capture callback holds the
// stream weakly, so neither keeps the other alive. If the consumer drops the stream without
// cancelling, recording continues but nothing is yielded.
std::shared_ptr<AudioSampleStream> AudioProcessor::startStreamingRecordingLive(std::optional<DeviceID> inputDeviceID) {
  auto stream = std::make_shared<AudioSampleStream>();
  std::weak_ptr<LiveCapture> weakLive = live_;
  stream->setCancelHandler([weakLive] {
    if (auto live = weakLive.lock()) {
      // Clearing the callback needs only `dataMutex`, so delivery ends for later buffers even
      // while another thread holds `engineMutex`.
      live->setCallback(nullptr);
      std::lock_guard lock(live->engineMutex);
      live->engine.reset();
    }
  });
  std::weak_ptr<AudioSampleStream> weakStream = stream;
  try {
    startRecordingLive(inputDeviceID, [weakStream](const std::vector<float>& samples) {
      if (auto consumer = weakStream.lock()) consumer->yield(samples);
    });
  } catch (...) {
    // A failed start is not thrown to the caller, who receives a stream already finished with the
    // error.
    stream->finish(std::current_exception());
  }
  return stream;
}

}  // namespace veltran
