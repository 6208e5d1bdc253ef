#pragma once
// Runnable variant folders for engine tests: tiny random-weight models (8 mel bands, width 16) with the
// Whisper vocabulary and a 30-second window, laid out as the engine expects (MelSpectrogram,
// AudioEncoder and TextDecoder in compiled form), optionally with the generated tokenizer files. They
// decode nonsense, reproducibly. Also small audio helpers. Stateless; distinct folders may be written
// from several threads.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace testsupport {

struct MicroVariantOptions {
  bool englishOnly = false;   // vocabulary 51864 instead of 51865
  bool withTokenizer = true;  // tokenizer.json and tokenizer_config.json in the folder
  uint32_t seed = 7;
};

// Writes the variant folder (created when missing).
void writeMicroVariant(const std::filesystem::path& folder, const MicroVariantOptions& options = {});

// Writes tokenizer.json (the generated Whisper one) and a tokenizer_config.json into the folder.
void writeTokenizerFiles(const std::filesystem::path& folder, bool englishOnly = false);

// A chirp with a pause in every 3 s (2 s of sound, 1 s of silence); `pitch` shifts the tone so that
// arrays of different content can be made.
std::vector<float> speechLikeAudio(double seconds, double pitch = 200);

// Writes the samples as a 16 kHz mono 16-bit PCM WAV file.
void writeWav(const std::filesystem::path& file, std::span<const float> samples);

}  // namespace testsupport
