// Fuzzes the runtime's model files: .npy arrays, safetensors headers and model.json descriptions.
// The first byte picks the parser; the rest is the file. A model.json is loaded against the weights of a
// tiny model of one of the four kinds, so the description's checks against real tensors run too.
#include <array>
#include <exception>
#include <filesystem>

#include "FuzzSupport.h"
#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/Npy.h"
#include "engine-support/runtime/SafetensorsFile.h"
#include "support/TestModels.h"

namespace fs = std::filesystem;

namespace {

const std::array<const char*, 4> kKinds = {"mel_spectrogram", "audio_encoder", "text_decoder",
                                           "text_decoder_prefill"};

void parseNpy(std::string_view bytes) { quorvane::Npy::parse(bytes, "fuzz.npy"); }

void openSafetensors(std::string_view bytes) {
  quorvane::SafetensorsFile file(fuzzsupport::writeFile(fuzzsupport::scratchFolder() / "weights.safetensors", bytes));
  if (file.contains("x")) file.floats("x", file.tensor("x").shape);
}

// Loads the description as a compiled model folder holding the tiny weights of that kind.
void loadDescription(const std::string& kind, std::string_view description) {
  fs::path folder = fuzzsupport::scratchFolder() / (kind + ".mlmodelc");
  if (!fs::exists(folder / "weights.safetensors")) {
    const testmodels::Dimensions dims;
    testmodels::writeModel(fuzzsupport::scratchFolder(), kind, dims, testmodels::randomWeights(kind, dims, 1));
  }
  fuzzsupport::writeFile(folder / "model.json", description);
  quorvane::MLModel::load(folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzzsupport::asText(data + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0: parseNpy(rest); break;
      case 1: openSafetensors(rest); break;
      default: loadDescription(kKinds[data[0] % 6 - 2], rest); break;
    }
  } catch (const std::exception&) {
    // A clear error is the expected answer to a bad file.
  }
  return 0;
}
