#pragma once
// Test helpers: fresh output folders, a minimal Whisper tokenizer.json (special tokens only) for variant
// folders, and reading a safetensors header.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/SpecialTokensJson.h"
#include "engine/conversion/WhisperDimensions.h"

namespace veltran::tools::test_support {

inline std::filesystem::path freshFolder(const std::string& name) {
  std::filesystem::path folder = std::filesystem::path(VELTRAN_BINARY_DIR) / "test-output" / name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

inline void writeJson(const std::filesystem::path& path, const nlohmann::json& json) {
  std::ofstream(path) << json.dump(1);
}

// A tokenizer.json holding only the special tokens of the vocabulary layout.
inline void writeSpecialTokenTokenizer(const std::filesystem::path& path, const WhisperDimensions& dims) {
  writeJson(path, specialTokensTokenizerJson(dims));
}

// The JSON header of a safetensors file.
inline nlohmann::json safetensorsHeader(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  unsigned char length[8] = {};
  file.read(reinterpret_cast<char*>(length), 8);
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t(length[i]) << (8 * i);
  std::string text(size, '\0');
  file.read(text.data(), static_cast<std::streamsize>(size));
  return nlohmann::json::parse(text);
}

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline nlohmann::json readJson(const std::filesystem::path& path) { return nlohmann::json::parse(fileBytes(path)); }

}  // namespace veltran::tools::test_support
