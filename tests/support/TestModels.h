#pragma once
// Writes small model folders (model.json + weights.safetensors) of the four kinds for tests: seeded
// random weights at a size chosen by the test, or tensors the test supplies itself.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace testmodels {

struct Dimensions {
  int nMels = 8, audioCtx = 10, audioState = 16, audioHead = 2, audioLayer = 2;
  int vocab = 40, textCtx = 12, textState = 16, textHead = 2, textLayer = 2, kvCache = 8;
  int languageBegin = 30, languageCount = 3;
  std::vector<std::pair<int, int>> alignmentHeads{{1, 0}, {1, 1}};
  int samples() const { return audioCtx * 2 * 160; }
};

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
  bool half = false;  // stored as F16
};

// The kind's model.json content for these dimensions.
nlohmann::json description(const std::string& kind, const Dimensions& dims);
// Every tensor the kind needs, with seeded random values (LayerNorm gains near 1, the rest small).
std::vector<Tensor> randomWeights(const std::string& kind, const Dimensions& dims, uint32_t seed);
void writeSafetensors(const std::filesystem::path& file, const std::vector<Tensor>& tensors);
// Writes folder/<kind>.mlmodelc with the description and tensors; answers its path.
std::filesystem::path writeModel(const std::filesystem::path& folder, const std::string& kind, const Dimensions& dims,
                                 const std::vector<Tensor>& tensors);
// The tensor of that name in the list. Requires: present.
Tensor& find(std::vector<Tensor>& tensors, const std::string& name);

// A fresh folder under the test temporary directory, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testmodels
