/*
 * Assembles runnable test folders and audio. One set of dimensions and one seed feed the three
 * models, so their shapes fit together; each is written under its own kind and then renamed to the
 * folder name the engine expects. The audio helpers share a 16 kHz rate, so generated samples can
 * go straight into a WAV file.
 */
#include "support/MicroVariant.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "support/TestModels.h"
#include "support/TokenizerTestData.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

testmodels::Dimensions microDimensions(bool englishOnly) {
  testmodels::Dimensions dims;
  dims.nMels = 8;
  dims.audioCtx = 1500;  // a 30-second window, as the engine's defaults assume
  dims.vocab = englishOnly ? 51864 : 51865;
  dims.textCtx = 224;
  dims.kvCache = 224;
  dims.languageBegin = 50259;
  dims.languageCount = 3;
  return dims;
}

// Callers name the type, which fixes the field's width in the file. Bytes go out in the machine's
// order, so WAV's little-endian fields need a little-endian machine.
template <typename Value>
void put(std::ofstream& out, Value value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

void writeMicroVariant(const fs::path& folder, const MicroVariantOptions& options) {
  fs::create_directories(folder);
  const testmodels::Dimensions dims = microDimensions(options.englishOnly);
  const std::pair<const char*, const char*> models[] = {
      {"mel_spectrogram", "MelSpectrogram"}, {"audio_encoder", "AudioEncoder"}, {"text_decoder", "TextDecoder"}};
  for (const auto& [kind, name] : models) {
    fs::path written = testmodels::writeModel(folder, kind, dims, testmodels::randomWeights(kind, dims, options.seed));
    // Rename throws rather than replace a folder that has content, so no earlier model may stand
    // under this name.
    fs::rename(written, folder / (std::string(name) + ".mlmodelc"));
  }
  if (options.withTokenizer) writeTokenizerFiles(folder, options.englishOnly);
}

void writeTokenizerFiles(const fs::path& folder, bool englishOnly) {
  fs::create_directories(folder);
  fs::copy_file(tokenizer_test_data::whisperTokenizerJson(englishOnly), folder / "tokenizer.json",
                fs::copy_options::overwrite_existing);
  std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class": "WhisperTokenizer"})";
}

std::vector<float> speechLikeAudio(double seconds, double pitch) {
  constexpr double kRate = 16000;
  std::vector<float> samples(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double envelope = std::fmod(t, 3.0) < 2.0 ? 0.3 : 0.0;
    // The rising term is multiplied by t again, so the tone climbs 80 Hz per second: with pitch
    // 200 it sounds at 280 Hz at t = 1.
    samples[i] = static_cast<float>(envelope * std::sin(2 * M_PI * (pitch + 40 * std::fmod(t, 7.0)) * t));
  }
  return samples;
}

void writeWav(const fs::path& file, std::span<const float> samples) {
  constexpr uint32_t kRate = 16000;
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::ofstream out(file, std::ios::binary);
  out.write("RIFF", 4);
  // The size leaves out the first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the data
  // header make 36.
  put<uint32_t>(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put<uint32_t>(out, 16);
  put<uint16_t>(out, 1);  // PCM
  put<uint16_t>(out, 1);  // mono
  put<uint32_t>(out, kRate);
  put<uint32_t>(out, kRate * 2);
  put<uint16_t>(out, 2);
  put<uint16_t>(out, 16);
  out.write("data", 4);
  put<uint32_t>(out, dataBytes);
  // Clamping comes first so that a sample of 1.5 becomes 32767 instead of overflowing 16 bits.
  for (float sample : samples)
    put<int16_t>(out, static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f)));
}

}  // namespace testsupport
