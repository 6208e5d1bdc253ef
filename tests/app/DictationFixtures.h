#pragma once
// What the end-to-end dictation tests share: reading files and recordings, the generated checkpoint that
// parlavo downloads and converts as it would a real model, and the real parlavo program in folders of
// its own.

#include "app/EventLoop.h"
#include "app/TranscriptionService.h"
#include "support/HubServer.h"
#include "support/TestProcess.h"
#include "support/TokenizerTestData.h"
#include "tools/TestModelGenerator.h"

#include <QSettings>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace parlavo::test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Multiplies one float32 tensor of a safetensors file in place.
inline void scaleTensor(const fs::path& file, const std::string& name, float factor) {
  std::string bytes = readFile(file);
  uint64_t headerLength = 0;
  std::memcpy(&headerLength, bytes.data(), sizeof headerLength);
  auto header = nlohmann::json::parse(bytes.substr(8, headerLength));
  ASSERT_EQ(header.at(name).at("dtype"), "F32");
  size_t begin = 8 + headerLength + header.at(name).at("data_offsets").at(0).get<size_t>();
  size_t end = 8 + headerLength + header.at(name).at("data_offsets").at(1).get<size_t>();
  for (size_t offset = begin; offset < end; offset += sizeof(float)) {
    float value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    value *= factor;
    std::memcpy(bytes.data() + offset, &value, sizeof value);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// A generated checkpoint in the published layout, served as the official one, so parlavo fetches and
// converts it as it would a real model. Its final LayerNorm gain is raised so that its random logits are
// peaked: its first token is confident enough for the dictation options, which drop windows whose first
// token is not.
inline void writeConfidentCheckpoint(const fs::path& folder, uint64_t seed, float gain) {
  veltran::tools::TestCheckpointOptions options;
  options.seed = seed;
  options.weightStorage = veltran::conversion::TensorStorage::float32;
  options.tokenizerJson = tokenizer_test_data::whisperTokenizerJson();
  veltran::tools::generateTestCheckpoint(folder, options);
  scaleTensor(folder / "model.safetensors", "model.decoder.layer_norm.weight", gain);
}

inline std::vector<float> readSamples(const fs::path& path) {
  std::string bytes = readFile(path);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}


// The real parlavo program with private home and XDG folders, downloading its model from a local Hub
// that serves a generated checkpoint as openai/whisper-base; everything it prints goes to a log file.
// It is stopped when the object goes.
class ParlavoProgram {
 public:
  ParlavoProgram() = default;
  ~ParlavoProgram() {
    if (pid_ > 0) testsupport::stopProgram(pid_);
  }
  ParlavoProgram(const ParlavoProgram&) = delete;
  ParlavoProgram& operator=(const ParlavoProgram&) = delete;

  static fs::path binary() { return VELTRAN_BINARY_DIR "/app/parlavo"; }
  fs::path home() const { return folder_.path() / "home"; }
  fs::path recordings() const { return folder_.path() / "recordings"; }
  fs::path logFile() const { return folder_.path() / "parlavo.log"; }
  std::string log() const { return readFile(logFile()); }

  // Serves the model and writes parlavo's settings: onboarding done, the local Hub, recordings kept,
  // plus `settings`. Peaked enough that sampling at the fallback temperatures picks what greedy decoding
  // would, so the gibberish it says is the same in parlavo and in engineText.
  void serveModel(const std::map<QString, QVariant>& settings = {}) {
    writeConfidentCheckpoint(folder_.path() / "hub/openai/whisper-base", /*seed=*/1, /*gain=*/32);
    hub_ = std::make_unique<testsupport::HubServer>(folder_.path() / "hub");
    hub_->start();
    QSettings file(QString::fromStdString((home() / ".config/Parlavo/Parlavo.conf").string()), QSettings::IniFormat);
    file.setValue("hasCompletedOnboarding", true);
    file.setValue("modelEndpoint", QString::fromStdString(hub_->endpoint()));
    file.setValue("debug/recordingsFolder", QString::fromStdString(recordings().string()));
    for (const auto& [key, value] : settings) file.setValue(key, value);
    file.sync();
    ASSERT_EQ(file.status(), QSettings::NoError);
  }

  // Starts parlavo with these environment entries ("QT_QPA_PLATFORM=xcb") besides its folders.
  void start(const std::vector<std::string>& environment) {
    std::string h = home().string();
    std::vector<std::string> command{"env", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                                     "XDG_DATA_HOME=" + h + "/.local/share", "XDG_CACHE_HOME=" + h + "/.cache"};
    // Without a session bus, the bus library would fork to launch one; a fork of a many-threaded process
    // can hang in the sanitizers' runtime. A bus address that does not exist fails at once instead.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      command.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder_.path() / "no-session-bus").string());
    command.insert(command.end(), environment.begin(), environment.end());
    command.insert(command.end(), {"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", binary().string(), logFile().string()});
    pid_ = testsupport::startProgram(command);
    ASSERT_GT(pid_, 0);
  }

  bool logSays(const std::string& text, int timeoutMs) const {
    return processEventsUntil([&] { return log().find(text) != std::string::npos; }, timeoutMs);
  }

  // The first recording parlavo kept, and what the same engine, options and cleaning make of it.
  std::vector<float> recording() const { return readSamples(recordings() / "recording-1.f32"); }
  QString engineText(const std::vector<float>& samples) const {
    VeltranSpeechEngines engines;
    auto engine = engines.create(home() / ".local/share/parlavo/models/converted/openai_whisper-base",
                                 {"quorvaneinc/veltran-coreml", hub_->endpoint()}, veltran::ComputePrecision::fast);
    return TranscriptionService::finalText(engine->transcribe(samples, TranscriptionService::decodingOptions(), {}),
                                           true);
  }

 private:
  testsupport::TemporaryFolder folder_{"parlavo-e2e"};
  std::unique_ptr<testsupport::HubServer> hub_;
  pid_t pid_ = -1;
};

}  // namespace parlavo::test
