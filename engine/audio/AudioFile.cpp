#include "engine/audio/AudioFile.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "engine/common/WhisperError.h"

namespace veltran {

namespace {

std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

[[noreturn]] void fail(const std::string& message) { throw WhisperError::loadAudioFailed(message); }

constexpr int64_t kLengthSlackFrames = 4096;
// The rates recordings are made at, up to the highest audio interfaces offer. Outside them a header is
// damaged: gigahertz would allocate gigabytes of filters, a few hertz would turn each sample of a small
// file into thousands at 16 kHz.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

// FFmpeg reports damaged input on its own log as well; the engine reports it through its errors instead.
void quietFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// FFmpeg's audio decoders, comma-separated: the only ones a file's streams are opened with. Reading the
// streams decodes a frame of each, and a picture or video stream in an audio file (cover art, or a header
// claiming an image of 12000 × 12000 pixels) would otherwise be decoded whole, for nothing.
const char* audioDecoderNames() {
  static const std::string names = [] {
    std::string list;
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
      if (codec->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(codec)) continue;
      if (!list.empty()) list += ',';
      list += codec->name;
    }
    return list;
  }();
  return names.c_str();
}

}  // namespace

void capFFmpegAllocations(size_t bytes) { av_max_alloc(bytes); }

// One pass over the file: demuxer, decoder and the sample-format converter to planar float.
struct AudioFile::Decoder {
  const std::string& path;
  AVFormatContext* container = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* converter = nullptr;
  // What the converter was set up for. A decoder may revise its context after the first packets, so
  // frames are checked against these, never against the context's current values.
  int convertedRate = 0;
  int convertedChannels = 0;
  int convertedFormat = AV_SAMPLE_FMT_NONE;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int streamIndex = -1;
  bool inputEnded = false;
  std::vector<std::vector<float>> pending;  // decoded frames not yet handed out, per channel
  size_t pendingOffset = 0;
  size_t pendingCount = 0;

  explicit Decoder(const std::string& filePath);
  ~Decoder();
  void release();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  AVStream* stream() const { return container->streams[streamIndex]; }
  int sampleRate() const { return codec->sample_rate; }
  int channelCount() const { return codec->ch_layout.nb_channels; }
  // Frames in the track when the header states them exactly; -1 otherwise.
  int64_t declaredLength() const;
  // Frames the container claims for the track, exact or estimated from timestamps; -1 when it has no claim.
  int64_t claimedLength() const;
  // For a WAV file whose header claims more data than the file holds: (frames present, frames claimed).
  std::optional<std::pair<int64_t, int64_t>> truncatedWav() const;
  // Decodes the next frame into `pending`; false at the end of the track.
  bool decodeNext();
  // Hands out up to `frames` pending frames to `out` at `outOffset` (or drops them when out is null).
  size_t take(AudioBuffer* out, size_t outOffset, size_t frames);

 private:
  void openTrack();
  void convert();
};

AudioFile::Decoder::Decoder(const std::string& filePath) : path(filePath) {
  quietFFmpegLog();
  try {
    container = avformat_alloc_context();
    if (!packet || !frame || !container) fail("Out of memory opening " + path);
    container->codec_whitelist = av_strdup(audioDecoderNames());
    if (!container->codec_whitelist) fail("Out of memory opening " + path);
    // On failure this frees the context and clears the pointer.
    if (int code = avformat_open_input(&container, path.c_str(), nullptr, nullptr); code < 0)
      fail("Unable to open audio file " + path + ": " + ffmpegErrorText(code));
    if (int code = avformat_find_stream_info(container, nullptr); code < 0)
      fail("Unable to read the streams of " + path + ": " + ffmpegErrorText(code));
    openTrack();
  } catch (...) {
    release();  // the destructor does not run for a constructor that throws
    throw;
  }
}

AudioFile::Decoder::~Decoder() { release(); }

void AudioFile::Decoder::release() {
  swr_free(&converter);
  avcodec_free_context(&codec);
  avformat_close_input(&container);
  av_packet_free(&packet);
  av_frame_free(&frame);
}

void AudioFile::Decoder::openTrack() {
  const AVCodec* decoder = nullptr;
  streamIndex = av_find_best_stream(container, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (streamIndex == AVERROR_STREAM_NOT_FOUND) fail("No audio track in " + path);
  if (streamIndex < 0 || !decoder)
    fail("No decoder for the audio track of " + path + ": " + ffmpegErrorText(streamIndex));
  codec = avcodec_alloc_context3(decoder);
  if (!codec) fail("Out of memory opening " + path);
  if (int code = avcodec_parameters_to_context(codec, stream()->codecpar); code < 0)
    fail("Unable to read the audio parameters of " + path + ": " + ffmpegErrorText(code));
  if (int code = avcodec_open2(codec, decoder, nullptr); code < 0)
    fail("Unable to open the " + std::string(decoder->name) + " decoder for " + path + ": " + ffmpegErrorText(code));
  if (sampleRate() <= 0 || channelCount() <= 0) fail("No sample rate or channel count in " + path);
  if (sampleRate() < kMinSampleRate || sampleRate() > kMaxSampleRate)
    fail("Unsupported sample rate " + std::to_string(sampleRate()) + " Hz in " + path + " (" +
         std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) + " Hz)");
  if (swr_alloc_set_opts2(&converter, &codec->ch_layout, AV_SAMPLE_FMT_FLTP, sampleRate(), &codec->ch_layout,
                          codec->sample_fmt, sampleRate(), 0, nullptr) < 0 ||
      swr_init(converter) < 0)
    fail("Unable to convert the samples of " + path + " to float");
  convertedRate = sampleRate();
  convertedChannels = channelCount();
  convertedFormat = codec->sample_fmt;
  pending.assign(channelCount(), {});
}

int64_t AudioFile::Decoder::declaredLength() const {
  bool exactCodec = av_get_exact_bits_per_sample(codec->codec_id) > 0 || codec->codec_id == AV_CODEC_ID_FLAC;
  AVStream* track = stream();
  if (!exactCodec || track->duration == AV_NOPTS_VALUE || track->duration <= 0 ||
      container->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
    return -1;
  return av_rescale_q(track->duration, track->time_base, AVRational{1, sampleRate()});
}

int64_t AudioFile::Decoder::claimedLength() const {
  AVStream* track = stream();
  if (container->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return -1;
  if (track->duration != AV_NOPTS_VALUE && track->duration > 0)
    return av_rescale_q(track->duration, track->time_base, AVRational{1, sampleRate()});
  if (container->duration != AV_NOPTS_VALUE && container->duration > 0)
    return av_rescale_q(container->duration, AV_TIME_BASE_Q, AVRational{1, sampleRate()});
  return -1;
}

std::optional<std::pair<int64_t, int64_t>> AudioFile::Decoder::truncatedWav() const {
  // FFmpeg sizes a WAV track by the bytes present, so a cut-off file is found by its own header.
  if (std::string_view(container->iformat->name) != "wav") return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  char riff[12];
  if (!file.read(riff, sizeof(riff)) || std::string_view(riff, 4) != "RIFF") return std::nullopt;
  char header[8];
  while (file.read(header, sizeof(header))) {
    uint32_t size = uint32_t(uint8_t(header[4])) | uint32_t(uint8_t(header[5])) << 8 |
                    uint32_t(uint8_t(header[6])) << 16 | uint32_t(uint8_t(header[7])) << 24;
    if (std::string_view(header, 4) != "data") {
      file.seekg(size + (size & 1), std::ios::cur);
      continue;
    }
    // 0 and 0xFFFFFFFF mark a header written before the length was known (a stream); that is no claim.
    if (size == 0 || size == 0xFFFFFFFF) return std::nullopt;
    std::error_code error;
    int64_t present = int64_t(std::filesystem::file_size(path, error)) - int64_t(file.tellg());
    if (error || present >= int64_t(size)) return std::nullopt;
    int64_t blockAlign = codec->block_align > 0 ? codec->block_align : 1;
    return std::pair{present / blockAlign, int64_t(size) / blockAlign};
  }
  return std::nullopt;
}

bool AudioFile::Decoder::decodeNext() {
  while (true) {
    int code = avcodec_receive_frame(codec, frame);
    if (code == 0) {
      bool sameShape = frame->sample_rate == convertedRate && frame->ch_layout.nb_channels == convertedChannels &&
                       frame->format == convertedFormat;
      if (!sameShape) fail("Unable to decode " + path + ": the audio format changes within the track");
      convert();
      av_frame_unref(frame);
      if (pendingCount > 0) return true;
      continue;
    }
    if (code == AVERROR_EOF) return false;
    if (code != AVERROR(EAGAIN)) fail("Unable to decode " + path + ": " + ffmpegErrorText(code));
    if (inputEnded) return false;
    code = av_read_frame(container, packet);
    if (code == AVERROR_EOF) {
      inputEnded = true;
      avcodec_send_packet(codec, nullptr);
      continue;
    }
    if (code < 0) fail("Unable to read " + path + ": " + ffmpegErrorText(code));
    if (packet->stream_index == streamIndex) code = avcodec_send_packet(codec, packet);
    av_packet_unref(packet);
    if (code < 0) fail("Unable to decode " + path + ": " + ffmpegErrorText(code));
  }
}

void AudioFile::Decoder::convert() {
  size_t frames = size_t(frame->nb_samples);
  std::vector<uint8_t*> planes(pending.size());
  for (size_t c = 0; c < pending.size(); ++c) {
    if (pending[c].size() < frames) pending[c].resize(frames);
    planes[c] = reinterpret_cast<uint8_t*>(pending[c].data());
  }
  int converted = swr_convert(converter, planes.data(), int(frames), const_cast<const uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (converted < 0) fail("Unable to convert the samples of " + path + ": " + ffmpegErrorText(converted));
  pendingOffset = 0;
  pendingCount = size_t(converted);
}

size_t AudioFile::Decoder::take(AudioBuffer* out, size_t outOffset, size_t frames) {
  size_t count = std::min(frames, pendingCount);
  if (out)
    for (size_t c = 0; c < pending.size(); ++c)
      std::copy_n(pending[c].data() + pendingOffset, count, out->channelData(uint32_t(c)) + outOffset);
  pendingOffset += count;
  pendingCount -= count;
  return count;
}

AudioFile::AudioFile(const std::string& path) : path_(path) {
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) == 0)
    fail("Audio file is empty: " + path);
  decoder_ = std::make_unique<Decoder>(path_);
  format_ = AudioFormat{double(decoder_->sampleRate()), uint32_t(decoder_->channelCount())};
  length_ = decoder_->declaredLength();
  if (auto truncated = decoder_->truncatedWav()) failTruncated(truncated->first, truncated->second);
  if (length_ >= 0) return;
  // Compressed tracks state their length only approximately; count it so that reads and buffer sizes agree.
  length_ = 0;
  while (decoder_->decodeNext()) length_ += int64_t(decoder_->take(nullptr, 0, decoder_->pendingCount));
  if (length_ == 0) fail("No audio samples in " + path_);
  // Encoder delay and padding make the claim differ by a few codec frames; more than that is missing audio.
  int64_t claimed = decoder_->claimedLength();
  if (claimed > 0 && length_ < claimed - std::max<int64_t>(claimed / 50, kLengthSlackFrames)) failTruncated(length_, claimed);
  decoder_ = std::make_unique<Decoder>(path_);
}

void AudioFile::failTruncated(int64_t present, int64_t claimed) const {
  fail("Audio file " + path_ + " ends after " + std::to_string(present) + " of " + std::to_string(claimed) +
       " frames; it is truncated or damaged");
}

AudioFile::~AudioFile() = default;

void AudioFile::setFramePosition(int64_t frame) {
  frame = std::max<int64_t>(frame, 0);
  if (frame == position_) return;
  if (frame < position_) {
    // Seeking in compressed audio lands near, not on, a frame; decoding again from the start is exact.
    decoder_ = std::make_unique<Decoder>(path_);
    position_ = 0;
  }
  while (position_ < frame) {
    if (decoder_->pendingCount == 0 && !decoder_->decodeNext()) return;
    position_ += int64_t(decoder_->take(nullptr, 0, size_t(frame - position_)));
  }
}

void AudioFile::read(AudioBuffer& buffer, uint32_t frameCount) {
  if (buffer.format().channelCount != format_.channelCount)
    fail("Unable to read " + path_ + " into a buffer of " + std::to_string(buffer.format().channelCount) +
         " channels; the file has " + std::to_string(format_.channelCount));
  frameCount = std::min(frameCount, buffer.frameCapacity());
  size_t done = 0;
  while (done < frameCount) {
    if (decoder_->pendingCount == 0 && !decoder_->decodeNext()) break;
    done += decoder_->take(&buffer, done, frameCount - done);
  }
  position_ += int64_t(done);
  buffer.setFrameLength(uint32_t(done));
  if (done < frameCount && position_ < length_) failTruncated(position_, length_);
}

}  // namespace veltran
