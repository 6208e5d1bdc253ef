// File loading through FFmpeg on real files made by sox, ffmpeg and espeak-ng at test time.
#include "engine/audio/AudioProcessor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/audio/AudioFile.h"
#include "support/AudioSignals.h"
#include "support/CapturedLog.h"
#include "support/TestProcess.h"

using testsupport::peakMagnitude;
using testsupport::rootMeanSquare;
using testsupport::runProgram;
using testsupport::toneFrequency;
using veltran::AudioProcessor;
using veltran::ChannelMode;
using veltran::WhisperError;

namespace {

constexpr double kRate = 16000;
constexpr size_t kTwoSeconds = 32000;

bool anyLineContains(const veltran::testing::CapturedLog& log, const std::string& text) {
  for (const auto& line : log.lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// The steady middle of a 2-second result, away from codec and filter edges.
std::span<const float> middle(const std::vector<float>& samples) {
  return std::span<const float>(samples).subspan(4000, std::min<size_t>(samples.size(), 28000) - 4000);
}

class AudioFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testsupport::TemporaryFolder("veltran-audio");
    // 2 s at 44.1 kHz: left 440 Hz at 0.8, right 1000 Hz at 0.3.
    sox({"-n", "-r", "44100", "-c", "2", "-b", "16", file("stereo.wav"), "synth", "2", "sine", "440", "sine", "1000",
         "remix", "1v0.8", "2v0.3"});
    sox({"-n", "-r", "16000", "-c", "1", "-b", "16", file("tone16k.wav"), "synth", "2", "sine", "440", "vol", "0.5"});
    sox({"-n", "-r", "44100", "-c", "2", "-b", "16", file("silent.wav"), "trim", "0", "1"});
  }
  static void TearDownTestSuite() { delete folder_; }

  static std::string file(const std::string& name) { return folder_->file(name); }
  static void sox(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"sox", "-D"});  // no dither: silence stays digital silence
    ASSERT_EQ(runProgram(arguments), 0) << "sox failed making " << arguments[6];
  }
  static void ffmpeg(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"ffmpeg", "-y", "-v", "error"});
    std::string output;
    ASSERT_EQ(runProgram(arguments, &output), 0) << output;
  }

  static testsupport::TemporaryFolder* folder_;
};
testsupport::TemporaryFolder* AudioFilesTest::folder_ = nullptr;

// The 16-bit samples of a canonical 44-byte-header WAV file, read byte by byte.
std::vector<int16_t> pcm16Samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t data = bytes.find("data") + 8;
  std::vector<int16_t> samples;
  for (size_t i = data; i + 1 < bytes.size(); i += 2)
    samples.push_back(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  return samples;
}

TEST_F(AudioFilesTest, SixteenKilohertzMonoIsReadSampleForSample) {
  std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file("tone16k.wav"));
  std::vector<int16_t> stored = pcm16Samples(file("tone16k.wav"));
  ASSERT_EQ(samples.size(), kTwoSeconds);
  ASSERT_EQ(stored.size(), kTwoSeconds);
  for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], float(stored[i]) / 32768.0f) << i;
  EXPECT_NEAR(peakMagnitude(samples), 0.5, 1e-3);
}

struct FormatCase {
  const char* name;
  std::vector<std::string> codecArguments;  // ffmpeg arguments after the inputs
  const char* video;  // an ffmpeg lavfi source for a picture or video stream beside the audio, or null
  size_t lengthTolerance;
};

constexpr const char* kVideo = "color=c=black:s=64x64:d=2";
constexpr const char* kCoverArt = "color=c=black:s=64x64:d=0.04";  // one frame

class AudioFormatsTest : public AudioFilesTest, public ::testing::WithParamInterface<FormatCase> {};

// Every container FFmpeg reads gives 2 s at 16 kHz with the channels mixed by the peak rule.
TEST_P(AudioFormatsTest, DecodesMixesAndResamples) {
  const FormatCase& format = GetParam();
  std::string path = file(format.name);
  std::vector<std::string> arguments;
  if (format.video) arguments = {"-f", "lavfi", "-i", format.video};
  arguments.insert(arguments.end(), {"-i", file("stereo.wav")});
  arguments.insert(arguments.end(), format.codecArguments.begin(), format.codecArguments.end());
  arguments.push_back(path);
  ffmpeg(arguments);

  std::vector<float> mixed = AudioProcessor::loadAudioAsFloatArray(path);
  std::vector<float> left = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::specificChannel(0));
  std::vector<float> right = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode::specificChannel(1));
  for (const auto* samples : {&mixed, &left, &right})
    EXPECT_NEAR(double(samples->size()), double(kTwoSeconds), double(format.lengthTolerance));
  // The peak rule: the mix peaks where the louder channel peaks.
  EXPECT_NEAR(peakMagnitude(mixed), std::max(peakMagnitude(left), peakMagnitude(right)), 0.02);
  EXPECT_NEAR(peakMagnitude(middle(mixed)), 0.8, format.lengthTolerance == 0 ? 0.01 : 0.2);
  EXPECT_NEAR(toneFrequency(middle(left), kRate), 440, 2);
  EXPECT_NEAR(rootMeanSquare(middle(left)), 0.8 / std::sqrt(2), 0.03);
  EXPECT_NEAR(toneFrequency(middle(right), kRate), 1000, 4);
  EXPECT_NEAR(rootMeanSquare(middle(right)), 0.3 / std::sqrt(2), 0.015);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, AudioFormatsTest,
    ::testing::Values(FormatCase{"flac.flac", {"-c:a", "flac"}, nullptr, 0},
                      FormatCase{"wav24.wav", {"-c:a", "pcm_s24le"}, nullptr, 0},
                      FormatCase{"mp3.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, nullptr, 400},
                      FormatCase{"opus.ogg", {"-c:a", "libopus", "-b:a", "96k"}, nullptr, 400},
                      FormatCase{"vorbis.ogg", {"-c:a", "libvorbis"}, nullptr, 400},
                      FormatCase{"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}, nullptr, 400},
                      FormatCase{"cover.mp3", {"-map", "0:v", "-map", "1:a", "-c:v", "png", "-disposition:v", "attached_pic", "-c:a", "libmp3lame"}, kCoverArt, 400},
                      FormatCase{"video.mp4", {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"}, kVideo, 400},
                      FormatCase{"video.webm", {"-map", "0:v", "-map", "1:a", "-c:v", "libvpx", "-c:a", "libopus", "-shortest"}, kVideo, 400}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

struct RateCase {
  int rate;
  int channels;
};

class AudioRatesTest : public AudioFilesTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(AudioRatesTest, ResamplesToSixteenKilohertzMonoOfTheSameLengthAndLevel) {
  auto [rate, channels] = GetParam();
  std::string path = file("tone-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
  sox({"-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", path, "synth", "2", "sine", "440",
       "vol", "0.5"});
  veltran::AudioBuffer buffer = AudioProcessor::loadAudio(path);
  EXPECT_EQ(buffer.format(), (veltran::AudioFormat{kRate, 1}));
  ASSERT_EQ(buffer.frameLength(), kTwoSeconds);
  std::vector<float> samples(buffer.channel(0).begin(), buffer.channel(0).end());
  EXPECT_NEAR(rootMeanSquare(middle(samples)), 0.5 / std::sqrt(2), 0.005);
  EXPECT_NEAR(peakMagnitude(middle(samples)), 0.5, 0.01);
  EXPECT_NEAR(toneFrequency(middle(samples), kRate), 440, 1);
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, AudioRatesTest,
                         ::testing::Values(RateCase{8000, 1}, RateCase{22050, 1}, RateCase{44100, 1},
                                           RateCase{48000, 2}, RateCase{96000, 1}, RateCase{32000, 6}),
                         [](const auto& info) {
                           return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

struct ChannelModeCase {
  const char* name;
  ChannelMode mode;
  double peak;
  double frequency;
  bool logsDefaulting;
};

class AudioChannelModesTest : public AudioFilesTest, public ::testing::WithParamInterface<ChannelModeCase> {};

TEST_P(AudioChannelModesTest, MixesTheSelectedChannels) {
  const ChannelModeCase& mode = GetParam();
  veltran::testing::CapturedLog log;
  std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file("stereo.wav"), mode.mode);
  ASSERT_EQ(samples.size(), kTwoSeconds);
  EXPECT_NEAR(peakMagnitude(middle(samples)), mode.peak, 0.01);
  if (mode.frequency > 0) EXPECT_NEAR(toneFrequency(middle(samples), kRate), mode.frequency, 2);
  EXPECT_EQ(anyLineContains(log, "No valid channel indices provided, defaulting to first channel"), mode.logsDefaulting);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AudioChannelModesTest,
    ::testing::Values(ChannelModeCase{"SumAll", ChannelMode::sumChannels(), 0.8, 0, false},
                      ChannelModeCase{"SumEmptyList", ChannelMode::sumChannels(std::vector<int64_t>{}), 0.8, 0, false},
                      ChannelModeCase{"SumRightTwice", ChannelMode::sumChannels(std::vector<int64_t>{1, 1}), 0.3, 1000, false},
                      ChannelModeCase{"SumSkipsInvalid", ChannelMode::sumChannels(std::vector<int64_t>{0, 9}), 0.8, 440, false},
                      ChannelModeCase{"SumNoValidIndex", ChannelMode::sumChannels(std::vector<int64_t>{5}), 0.8, 440, true},
                      ChannelModeCase{"SpecificRight", ChannelMode::specificChannel(1), 0.3, 1000, false},
                      ChannelModeCase{"SpecificOutside", ChannelMode::specificChannel(7), 0.8, 440, false},
                      ChannelModeCase{"SpecificNegative", ChannelMode::specificChannel(-1), 0.8, 440, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioFilesTest, SilenceStaysSilentWhenSummed) {
  std::vector<float> samples = AudioProcessor::loadAudioAsFloatArray(file("silent.wav"));
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_EQ(peakMagnitude(samples), 0.0);
}

TEST_F(AudioFilesTest, StartAndEndTimesCutTheSameSamplesAsTheWholeFile) {
  for (const char* name : {"tone16k.wav", "stereo.wav"}) {
    SCOPED_TRACE(name);
    std::vector<float> whole = AudioProcessor::loadAudioAsFloatArray(file(name));
    std::vector<float> part = AudioProcessor::loadAudioAsFloatArray(file(name), ChannelMode::sumChannels(), 0.5, 1.25);
    ASSERT_EQ(part.size(), 12000u);
    // Resampling a stretch on its own differs from the whole only where the filter sees the cut edges.
    for (size_t i = 64; i < part.size() - 64; ++i) ASSERT_NEAR(part[i], whole[8000 + i], 2e-3) << i;
    std::vector<float> tail = AudioProcessor::loadAudioAsFloatArray(file(name), ChannelMode::sumChannels(), 1.5, 9.0);
    EXPECT_EQ(tail.size(), 8000u);
  }
}

// Pieces of a few frames convert exactly like one piece: the converter keeps its history across reads.
TEST_F(AudioFilesTest, SmallReadPiecesLeaveNoSeams) {
  ChannelMode left = ChannelMode::specificChannel(0);  // summing rescales piece by piece; one channel does not
  veltran::AudioBuffer whole = AudioProcessor::loadAudio(file("stereo.wav"), left);
  veltran::AudioBuffer pieces = AudioProcessor::loadAudio(file("stereo.wav"), left, std::nullopt, std::nullopt, 1000);
  ASSERT_EQ(whole.frameLength(), pieces.frameLength());
  for (uint32_t i = 0; i < whole.frameLength(); ++i) ASSERT_NEAR(whole.channel(0)[i], pieces.channel(0)[i], 1e-6) << i;
}

// Reading an open file again from an earlier time gives the same samples, for exact and counted lengths.
TEST_F(AudioFilesTest, AnOpenFileReadsAgainFromAnEarlierTime) {
  ffmpeg({"-i", file("stereo.wav"), "-c:a", "libvorbis", file("again.ogg")});
  for (const char* name : {"stereo.wav", "again.ogg"}) {
    SCOPED_TRACE(name);
    veltran::AudioFile audioFile(file(name));
    veltran::AudioBuffer late = AudioProcessor::loadAudio(audioFile, ChannelMode::specificChannel(0), 1.0, 1.5);
    veltran::AudioBuffer early = AudioProcessor::loadAudio(audioFile, ChannelMode::specificChannel(0), 0.0, 1.5);
    ASSERT_EQ(late.frameLength(), 8000u);
    ASSERT_EQ(early.frameLength(), 24000u);
    for (uint32_t i = 64; i < 8000 - 64; ++i) ASSERT_NEAR(late.channel(0)[i], early.channel(0)[16000 + i], 2e-3) << i;
  }
}

TEST_F(AudioFilesTest, SeveralFilesLoadConcurrentlyInInputOrder) {
  std::string speech = file("speech.wav");
  ASSERT_EQ(runProgram({"espeak-ng", "-w", speech, "testing one two three"}), 0);
  std::vector<std::string> paths{file("stereo.wav"), file("missing.wav"), speech, file("tone16k.wav")};
  auto outcomes = AudioProcessor::loadAudio(paths);
  ASSERT_EQ(outcomes.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(outcomes[0]));
  EXPECT_EQ(std::get<std::vector<float>>(outcomes[0]).size(), kTwoSeconds);
  ASSERT_TRUE(std::holds_alternative<WhisperError>(outcomes[1]));
  EXPECT_EQ(std::get<WhisperError>(outcomes[1]).message(), "Resource path does not exist " + paths[1]);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(outcomes[2]));
  EXPECT_GT(rootMeanSquare(std::get<std::vector<float>>(outcomes[2])), 0.01);
  EXPECT_EQ(std::get<std::vector<float>>(outcomes[3]), AudioProcessor::loadAudioAsFloatArray(paths[3]));
}

TEST_F(AudioFilesTest, AsyncLoadingGivesTheSameBuffer) {
  veltran::AudioBuffer buffer = AudioProcessor::loadAudioAsync(file("tone16k.wav")).get();
  EXPECT_EQ(buffer.frameLength(), kTwoSeconds);
}

// Bad input fails with loadAudioFailed naming the file and the cause, never a crash.
TEST_F(AudioFilesTest, BadFilesFailWithTheFileAndTheCause) {
  auto write = [](const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  auto copyPrefix = [](const std::string& from, const std::string& to, double fraction) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(to, std::ios::binary) << bytes.substr(0, size_t(double(bytes.size()) * fraction));
  };
  write(file("empty.wav"), "");
  write(file("text.wav"), "This is a text file, not a sound.\n");
  copyPrefix(file("tone16k.wav"), file("truncated16k.wav"), 0.5);
  ffmpeg({"-i", file("stereo.wav"), "-c:a", "flac", file("whole.flac")});
  copyPrefix(file("whole.flac"), file("truncated.flac"), 0.5);
  ffmpeg({"-i", file("stereo.wav"), "-c:a", "libmp3lame", file("whole.mp3")});
  copyPrefix(file("whole.mp3"), file("truncated.mp3"), 0.5);
  {
    std::ifstream in(file("whole.flac"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 2000; ++i) bytes[i] = char(i * 7919 % 251);
    write(file("corrupt.flac"), bytes);
  }
  ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-c:v", "mpeg4", file("silent-video.mp4")});
  {
    // A header claiming 2.1 GHz: converting from it would take gigabytes of resampling filters.
    std::ifstream in(file("tone16k.wav"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.replace(24, 4, "ich}");  // the sample rate field: about 2.1 GHz
    write(file("gigahertz.wav"), bytes);
    // One hertz: each of its samples would become 16 000 at the engine's rate.
    bytes.replace(24, 4, std::string("\x01\x00\x00\x00", 4));
    write(file("one-hertz.wav"), bytes);
  }

  struct BadCase {
    std::string path;
    std::string cause;
  };
  std::vector<BadCase> cases{
      {file("missing.wav"), "Resource path does not exist"},
      {file("empty.wav"), "Audio file is empty"},
      {file("text.wav"), "Invalid data found when processing input"},
      {file("truncated16k.wav"), "truncated"},
      {file("truncated.flac"), "truncated"},
      {file("truncated.mp3"), "truncated"},
      {file("corrupt.flac"), ""},
      {file("silent-video.mp4"), "No audio track"},
      {file("gigahertz.wav"), "Unsupported sample rate 21"},
      {file("one-hertz.wav"), "Unsupported sample rate 1 Hz"},
      {folder_->path().string(), ""},
  };
  for (const auto& bad : cases) {
    for (int operation = 0; operation < 2; ++operation) {
      SCOPED_TRACE(bad.path + (operation ? " as float array" : " as buffer"));
      try {
        if (operation) AudioProcessor::loadAudioAsFloatArray(bad.path);
        else AudioProcessor::loadAudio(bad.path);
        ADD_FAILURE() << "loading succeeded";
      } catch (const WhisperError& error) {
        EXPECT_EQ(error.errorCase(), WhisperError::Case::loadAudioFailed);
        EXPECT_NE(error.message().find(bad.path), std::string::npos) << error.message();
        EXPECT_NE(error.message().find(bad.cause), std::string::npos) << error.message();
      }
    }
  }
}

}  // namespace

namespace {

// A size in kilobytes from /proc/self/status: "VmSize:" (address space), "VmRSS:" (resident memory) or
// "VmHWM:" (its peak).
long statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  long kilobytes = 0;
  while (status >> name) {
    if (name == field) {
      status >> kilobytes;
      break;
    }
    std::getline(status, name);
  }
  return kilobytes;
}

// Loads a file with only `bytes` more address space allowed, prints why it failed and exits 0; exits 1
// when it loaded. Run in a death test's child.
[[noreturn]] void loadWithAddressSpaceLeft(const std::string& path, rlim_t bytes) {
  rlimit limit{rlim_t(statusKilobytes("VmSize:")) * 1024 + bytes, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
  try {
    AudioProcessor::loadAudio(path);
  } catch (const WhisperError& error) {
    std::cerr << error.message() << std::endl;
    std::exit(0);
  }
  std::exit(1);
}

// A header may claim hours that the file does not hold. Loading fails as a truncated file without first
// reserving the claimed length: it runs in a child whose address space has no room for that reservation.
TEST_F(AudioFilesTest, AHeaderClaimingHoursIsNotTakenAtItsWord) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address-space limit";
#endif
  for (std::string name : {"tone16k", "stereo"}) {
    SCOPED_TRACE(name);
    std::string path = file("claims-" + name + ".flac");
    ffmpeg({"-i", file(name + ".wav"), "-c:a", "flac", path});
    std::fstream flac(path, std::ios::binary | std::ios::in | std::ios::out);
    // The stream header's 36-bit sample count (after "fLaC", the block header and 13 bytes of sizes,
    // rate and format) now claims 2^32 - 16 frames: 17 GB of float samples at 16 kHz mono, 6 GB once
    // 44.1 kHz stereo is resampled. The file holds two seconds.
    char previous = 0;
    flac.seekg(4 + 4 + 13).get(previous);
    flac.seekp(4 + 4 + 13).put(char(previous & 0xf0)).write("\xff\xff\xff\xf0", 4);
    flac.close();
    EXPECT_EXIT(loadWithAddressSpaceLeft(path, 256 << 20), ::testing::ExitedWithCode(0), "truncated");
  }
}

// Loads a file, prints how far resident memory peaked above where it started (and why loading failed, if
// it did) and exits 0 when that is under `kilobytes`, 1 otherwise. Run in a death test's child.
[[noreturn]] void loadWithinPeakGrowth(const std::string& path, long kilobytes) {
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  const long before = statusKilobytes("VmRSS:");
  try {
    AudioProcessor::loadAudio(path);
  } catch (const WhisperError& error) {
    std::cerr << error.message() << std::endl;
  }
  const long growth = statusKilobytes("VmHWM:") - before;
  std::cerr << "peak growth " << growth << " kB" << std::endl;
  std::exit(growth < kilobytes ? 0 : 1);
}

// Reading a file's streams decodes none of its pictures: a 12000 x 12000 image beside the audio (a
// damaged or hostile header can claim as much) takes 144 MB and more to decode, for nothing.
TEST_F(AudioFilesTest, PicturesBesideTheAudioAreNotDecoded) {
  std::string path = file("huge-picture.mkv");
  ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=12000x12000:d=0.04", "-i", file("tone16k.wav"), "-map", "0:v", "-map",
          "1:a", "-c:v", "png", "-pix_fmt", "gray", "-c:a", "copy", path});
  EXPECT_EXIT(loadWithinPeakGrowth(path, 64 << 10), ::testing::ExitedWithCode(0), "peak growth");
}

// A 3 KB WAV file whose LIST/INFO tag claims a 1 GB comment: FFmpeg allocates and zeroes the claimed
// size before reading it, unless its allocations are capped as the applications cap them.
TEST_F(AudioFilesTest, CappedFFmpegAllocationsKeepALyingInfoTagSmall) {
  auto u32 = [](uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
  const std::string format = std::string("\x01\x00\x01\x00", 4) + u32(16000) + u32(32000) + std::string("\x02\x00\x10\x00", 4);
  const std::string body = "WAVEfmt " + u32(16) + format + "LIST" + u32(0xF0000000) + "INFOICMT" + u32(0x40000000) +
                           std::string(16, 'x') + "data" + u32(3200) + std::string(3200, '\0');
  const std::string path = file("info-claims-1GB.wav");
  std::ofstream(path, std::ios::binary) << "RIFF" << u32(static_cast<uint32_t>(body.size())) << body;
  EXPECT_EXIT((veltran::capFFmpegAllocations(), loadWithinPeakGrowth(path, 64 << 10)), ::testing::ExitedWithCode(0),
              "peak growth");
}

}  // namespace
