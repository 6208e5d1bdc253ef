// A one-hour 48 kHz stereo file loads in bounded pieces: the memory it takes is the 16 kHz result plus a
// piece or two, far below one whole-file buffer at the source rate.
#include "engine/audio/AudioProcessor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/AudioSignals.h"
#include "support/TestProcess.h"

namespace {

constexpr int64_t kSeconds = 3600;
constexpr int64_t kSourceRate = 48000;
constexpr int64_t kSourceChannels = 2;
constexpr double kMegabyte = 1024.0 * 1024.0;

// A field of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  double kilobytes = 0;
  std::string unit;
  while (status >> name) {
    if (name == field + ":") {
      status >> kilobytes >> unit;
      return kilobytes / 1024.0;
    }
    std::getline(status, unit);
  }
  return -1;
}

TEST(AudioProcessorLongFileTest, AnHourLoadsWithoutAWholeFileBufferAtTheSourceRate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so resident size says nothing here";
#endif
  testsupport::TemporaryFolder folder("veltran-long");
  std::string path = folder.file("hour.wav");
  std::string output;
  ASSERT_EQ(testsupport::runProgram({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kSeconds), "-ac",
                                     "2", "-c:a", "pcm_s16le", path},
                                    &output),
            0)
      << output;
  // Resetting the peak makes VmHWM the high-water mark of the load alone.
  ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5");
  double before = statusMegabytes("VmRSS");
  std::vector<float> samples = veltran::AudioProcessor::loadAudioAsFloatArray(path);
  double peak = statusMegabytes("VmHWM");

  ASSERT_EQ(samples.size(), size_t(kSeconds * 16000));
  double resultMegabytes = double(samples.size() * sizeof(float)) / kMegabyte;
  double sourceMegabytes = double(kSeconds * kSourceRate * kSourceChannels * sizeof(float)) / kMegabyte;
  double used = peak - before;
  RecordProperty("peak_megabytes", std::to_string(used));
  std::cout << "Loading one hour took " << used << " MB at peak: the 16 kHz result is " << resultMegabytes
            << " MB, a whole-file float buffer at the source rate would be " << sourceMegabytes << " MB\n";
  EXPECT_LT(used, resultMegabytes + 160);
  EXPECT_LT(used, sourceMegabytes / 3);
  // The tone is intact at the end, after six 600-second pieces.
  std::span<const float> lastSecond = std::span<const float>(samples).last(16000);
  EXPECT_NEAR(testsupport::toneFrequency(lastSecond, 16000), 440, 1);
  // ffmpeg's sine has amplitude 1/8, and its mono-to-stereo upmix lowers each channel by 3 dB.
  EXPECT_NEAR(testsupport::rootMeanSquare(lastSecond), 0.125 / 2, 0.003);
}

}  // namespace
