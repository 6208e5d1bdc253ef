#pragma once
// Test helpers: fresh output folders, a minimal Whisper tokenizer.json (special tokens only) for variant
// folders, and reading a safetensors header.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/Constants.h"
#include "tools/WhisperDimensions.h"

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
  nlohmann::json added = nlohmann::json::array();
  auto add = [&](int id, const std::string& content) {
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  };
  add(dims.endOfTextToken(), "<|endoftext|>");
  add(dims.startOfTranscriptToken(), "<|startoftranscript|>");
  for (int i = 0; i < dims.languageCount(); ++i)
    add(dims.languageTokenBegin() + i, "<|" + veltran::Constants::languageTokenCodes()[i] + "|>");
  const char* tasks[] = {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                         "<|notimestamps|>"};
  for (int i = 0; i < 6; ++i) add(dims.translateToken() + i, tasks[i]);
  for (int i = 0; i <= 1500; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "<|%.2f|>", i * 0.02);
    add(dims.timeTokenBegin() + i, text);
  }
  nlohmann::json tokenizer = {
      {"version", "1.0"},
      {"added_tokens", added},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"model", {{"type", "BPE"}, {"vocab", nlohmann::json::object()}, {"merges", nlohmann::json::array()}}}};
  writeJson(path, tokenizer);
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

}  // namespace veltran::tools::test_support
