// veltran devices and veltran stream against a private PulseAudio server whose sink monitor is the
// default input: the devices are listed, and a stream started on looping speech shows text and ends
// cleanly with status 0 on SIGINT or SIGTERM. The audio libraries' own messages (ALSA, JACK) never reach
// standard error; when no sound server can be reached, one line says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "cli/CliTestSupport.h"
#include "support/PulseAudioServer.h"

using namespace clitest;
using testsupport::PulseAudioServer;

namespace {

class LiveCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseAudioServer();
    folder_ = new testsupport::TemporaryFolder("veltran-cli-live");
    if (!server_->running()) return;
    // Long enough never to end during a test: the recording repeated.
    writeSpeech(folder_->path() / "speech.wav", "Testing the live transcription of the command line tool.");
    testsupport::runProgram({"sox", folder_->file("speech.wav"), folder_->file("looped.wav"), "repeat", "40"});
    makeMicroModel(folder_->path() / "model");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
  }
  void SetUp() override {
    if (!server_->running()) GTEST_SKIP() << "No sound server could start, so live commands are not tested: " << server_->failure();
  }
  void TearDown() override {
    if (server_->running()) server_->stopPlaying();
  }

  static inline PulseAudioServer* server_ = nullptr;
  static inline testsupport::TemporaryFolder* folder_ = nullptr;
};

TEST_F(LiveCommandsTest, DevicesListsTheSoundServerInputs) {
  RunResult run = veltran({"devices"});
  ASSERT_EQ(run.status, 0) << run.err;
  bool hasPulse = false;
  for (const auto& line : lines(run.out)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_NO_THROW(std::stoul(line.substr(0, tab))) << line;
    std::string name = line.substr(tab + 1);
    hasPulse = hasPulse || name == "pulse" || name == "default";
  }
  EXPECT_TRUE(hasPulse) << run.out;
}

TEST_F(LiveCommandsTest, StreamShowsTextAndEndsCleanlyOnSignal) {
  ASSERT_TRUE(server_->startPlaying(folder_->file("looped.wav")));
  for (int signal : {SIGINT, SIGTERM}) {
    VeltranProcess stream(joined({"--log-level", "info", "stream", "--model-path", folder_->file("model")}, kKeepFirstDecoding));
    ASSERT_TRUE(stream.waitForOutput("Realtime transcription has started", true)) << stream.err();
    // Standard output is not a terminal: the unconfirmed tail arrives as "~ " lines.
    ASSERT_TRUE(stream.waitForOutput("~ ")) << "no text was shown\n" << stream.err();
    stream.signal(signal);
    EXPECT_EQ(stream.wait(), 0) << stream.err();
    EXPECT_NE(stream.err().find("Realtime transcription has ended"), std::string::npos) << stream.err();
    EXPECT_EQ(stream.err().find("veltran: "), std::string::npos) << stream.err();
  }
}

TEST_F(LiveCommandsTest, AudioLibraryMessagesStayOffTheTerminal) {
  RunResult devices = veltran({"devices"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  EXPECT_EQ(devices.err, "");
  ASSERT_TRUE(server_->startPlaying(folder_->file("looped.wav")));
  VeltranProcess stream(joined({"stream", "--model-path", folder_->file("model")}, kKeepFirstDecoding));
  ASSERT_TRUE(stream.waitForOutput("~ ")) << "no text was shown\n" << stream.err();
  stream.signal(SIGINT);
  EXPECT_EQ(stream.wait(), 0) << stream.err();
  EXPECT_EQ(stream.err(), "Listening; press Ctrl+C to stop.\n");
  EXPECT_EQ(stream.out().find("<|"), std::string::npos) << "special tokens shown:\n" << stream.out();
}

TEST_F(LiveCommandsTest, WithoutAReachableSoundServerOneLineSaysWhy) {
  const std::vector<std::string> nowhere = {"PULSE_SERVER=unix:" + folder_->file("no-such-server")};
  RunResult devices = veltran({"devices"}, nowhere);
  EXPECT_EQ(devices.out, "");
  EXPECT_EQ(devices.err, "veltran: no audio input devices found\n");
  RunResult stream = veltran({"stream", "--model-path", folder_->file("model")}, nowhere);
  EXPECT_EQ(stream.status, 1);
  ASSERT_EQ(lines(stream.err).size(), 1u) << stream.err;
  EXPECT_EQ(stream.err.rfind("veltran: microphone: ", 0), 0u) << stream.err;
}

// Whether a thread of process `pid` waits in the open of a FIFO for its other end.
bool waitsForFifoPartner(pid_t pid) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    if (readText(task.path() / "wchan") == "wait_for_partner") return true;
  return false;
}

// A capture device that opens only when the test lets it: ALSA's default device reads a FIFO, whose
// every open waits until the test opens the other end. Ctrl+C while `veltran stream` opens that device
// must end the stream, however long the opening takes.
TEST(StreamStopTest, CtrlCWhileTheDeviceOpensEndsTheStream) {
  testsupport::TemporaryFolder home("veltran-cli-slow-device");
  const std::string fifo = home.file("capture.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(home.path() / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                                           << "  infile \"" << fifo << "\"\n  format \"raw\"\n}\n";
  makeMicroModel(home.path() / "model");
  VeltranProcess stream({"stream", "--model-path", home.file("model")},
                        {"HOME=" + home.path().string(), "PULSE_SERVER=unix:" + home.file("no-server")});
  // Let every opening through until the stream has begun and opens the device once more.
  auto opening = [&] {
    return testsupport::waitUntil([&] { return waitsForFifoPartner(stream.pid()); }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(10));
  };
  while (true) {
    ASSERT_TRUE(opening()) << "the device was never opened\n" << stream.err();
    if (stream.err().find("Listening") != std::string::npos) break;
    close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  }
  stream.signal(SIGINT);
  int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // from now on every opening succeeds at once
  std::optional<int> status = stream.waitWithin(std::chrono::seconds(30));
  close(held);
  ASSERT_TRUE(status) << "still running 30 s after Ctrl+C\n" << stream.err();
  EXPECT_EQ(*status, 0) << stream.err();
  EXPECT_EQ(stream.err(), "Listening; press Ctrl+C to stop.\n");
}

}  // namespace
