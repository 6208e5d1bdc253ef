/*
 * Resolves what a user typed as a model to a Hugging Face checkpoint repository, and a repository
 * to a local folder name. One constant table backs the lookups, and the same search accepts short
 * names and repository ids. A name outside the table can still pass if it has the form of a
 * repository id.
 */
#include "engine/models/OfficialModels.h"

#include <algorithm>
#include <array>

#include "engine-support/hub/HubClient.h"

namespace veltran {
namespace {

// Sizes are those of the published safetensors weights (float32 up to large-v2, float16 from large-v3
// and the distilled models on).
constexpr std::array<OfficialModel, 16> kOfficialModels = {{
    {"tiny", "openai/whisper-tiny", 151, 80, 51865, 384, 4, 6, 4, 6},
    {"tiny.en", "openai/whisper-tiny.en", 151, 80, 51864, 384, 4, 6, 4, 6},
    {"base", "openai/whisper-base", 290, 80, 51865, 512, 6, 8, 6, 8},
    {"base.en", "openai/whisper-base.en", 290, 80, 51864, 512, 6, 8, 6, 8},
    {"small", "openai/whisper-small", 967, 80, 51865, 768, 12, 12, 12, 12},
    {"small.en", "openai/whisper-small.en", 967, 80, 51864, 768, 12, 12, 12, 12},
    {"distil-small.en", "distil-whisper/distil-small.en", 332, 80, 51864, 768, 12, 12, 4, 12},
    {"medium", "openai/whisper-medium", 3060, 80, 51865, 1024, 24, 16, 24, 16},
    {"medium.en", "openai/whisper-medium.en", 3060, 80, 51864, 1024, 24, 16, 24, 16},
    {"distil-medium.en", "distil-whisper/distil-medium.en", 789, 80, 51864, 1024, 24, 16, 2, 16},
    {"large", "openai/whisper-large", 6170, 80, 51865, 1280, 32, 20, 32, 20},
    {"large-v2", "openai/whisper-large-v2", 6170, 80, 51865, 1280, 32, 20, 32, 20},
    {"distil-large-v2", "distil-whisper/distil-large-v2", 1510, 80, 51865, 1280, 32, 20, 2, 20},
    {"large-v3", "openai/whisper-large-v3", 3090, 128, 51866, 1280, 32, 20, 32, 20},
    {"large-v3-turbo", "openai/whisper-large-v3-turbo", 1620, 128, 51866, 1280, 32, 20, 4, 20},
    {"distil-large-v3", "distil-whisper/distil-large-v3", 1510, 128, 51866, 1280, 32, 20, 2, 20},
}};

}  // namespace

std::span<const OfficialModel> officialModels() { return kOfficialModels; }

const OfficialModel* findOfficialModel(std::string_view name) {
  auto found = std::find_if(kOfficialModels.begin(), kOfficialModels.end(), [&](const OfficialModel& model) {
    // An exact, case-sensitive match: "small" and "openai/whisper-small" find the same entry,
    // "Small" finds none.
    return model.name == name || model.repository == name;
  });
  // The pointer leads into the constant table, so it stays valid for the whole program and the
  // caller must not delete it.
  return found == kOfficialModels.end() ? nullptr : &*found;
}

std::optional<std::string> checkpointRepository(const std::string& name) {
  // The table comes first because a short name such as "tiny" has to be translated to
  // "openai/whisper-tiny", not handed back unchanged.
  if (const OfficialModel* model = findOfficialModel(name)) return std::string(model->repository);
  if (quorvane::isRepositoryId(name)) return name;
  return std::nullopt;
}

std::string convertedFolderName(const std::string& repository) {
  std::string folder = repository;
  // Every slash is replaced, and the result cannot be turned back with certainty: "a_b/c" and
  // "a/b_c" both give "a_b_c".
  std::replace(folder.begin(), folder.end(), '/', '_');
  return folder;
}

}  // namespace veltran
