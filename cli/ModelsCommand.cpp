// veltran models: the model names a user can pass to --model (the official Whisper checkpoints), with
// their download sizes, which of them are already on disk, and the one recommended for this machine.
// Reads only the local download base; no network.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/Commands.h"
#include "cli/ModelOptions.h"
#include "engine/models/ModelCatalog.h"
#include "engine/models/ModelDownload.h"
#include "engine/models/OfficialModels.h"

namespace veltran::cli {

namespace {

constexpr int64_t kMegabytesPerGigabyte = 1000;

std::string sizeText(int64_t megabytes) {
  char text[32];
  if (megabytes < kMegabytesPerGigabyte)
    std::snprintf(text, sizeof text, "%lld MB", static_cast<long long>(megabytes));
  else
    std::snprintf(text, sizeof text, "%.1f GB", double(megabytes) / kMegabytesPerGigabyte);
  return text;
}

// The short name of the recommended variant folder ("openai_whisper-base" → "base"), as it is otherwise.
std::string recommendedName() {
  std::string folder = recommendedModels().defaultModel;
  for (const OfficialModel& model : officialModels())
    if (convertedFolderName(std::string(model.repository)) == folder) return std::string(model.name);
  return folder;
}

int listModels(const ModelOptions& options) {
  std::printf("Recommended: %s\n", recommendedName().c_str());
  std::printf("%-18s %9s  %s\n", "MODEL", "DOWNLOAD", "ON DISK");
  for (const OfficialModel& model : officialModels()) {
    std::string name(model.name);
    bool local = localModelFolder(name, options.downloadBaseOrDefault(), options.modelRepo).has_value();
    std::printf("%-18s %9s  %s\n", name.c_str(), sizeText(model.downloadMegabytes).c_str(), local ? "yes" : "-");
  }
  return kExitSuccess;
}

}  // namespace

void addModelsCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<ModelOptions>();
  auto* command = app.add_subcommand("models", "list the model names --model takes, their sizes and which are on disk");
  addRepositoryOptions(*command, *options);
  command->callback([&selected, options] { selected = [options] { return listModels(*options); }; });
}

}  // namespace veltran::cli
