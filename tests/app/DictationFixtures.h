#pragma once
// What the end-to-end dictation tests share: reading files and recordings, and the generated checkpoint
// that parlavo downloads and converts as it would a real model.

#include "support/TokenizerTestData.h"
#include "tools/TestModelGenerator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace parlavo::test
