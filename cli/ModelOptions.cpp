#include "cli/ModelOptions.h"

#include <set>
#include <stdexcept>

#include "cli/ProgressBar.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubClient.h"
#include "engine/models/ModelCatalog.h"
#include "engine/models/ModelDownload.h"

namespace veltran::cli {

namespace fs = std::filesystem;

std::optional<fs::path> ModelOptions::downloadBaseOrDefault() const {
  if (downloadBase.empty()) return std::nullopt;
  return fs::path(downloadBase);
}

std::optional<std::string> ModelOptions::tokenIfGiven() const {
  if (token.empty()) return std::nullopt;
  return token;
}

void addRepositoryOptions(CLI::App& command, ModelOptions& options) {
  options.modelRepo = kDefaultModelRepository;
  options.endpoint = std::string(Constants::defaultRemoteEndpoint);
  command.add_option("--model-repo", options.modelRepo, "model repository id")->capture_default_str();
  command.add_option("--endpoint", options.endpoint, "address of the model repository service")
      ->capture_default_str();
  command.add_option("--download-base", options.downloadBase,
                     "folder that downloaded repositories go under (default $XDG_CACHE_HOME/veltran)");
  // The value is a secret: no default is captured, and the help shows only the variable's name.
  command.add_option("--token", options.token, "access token for the model repository")->envname("VELTRAN_TOKEN");
}

void addModelChoiceOptions(CLI::App& command, ModelOptions& options) {
  auto* choice = command.add_option_group("model choice", "exactly one of these");
  choice->add_option("--model", options.model, "model variant, downloaded when missing (e.g. tiny)");
  choice->add_option("--model-path", options.modelPath, "local variant folder; nothing is downloaded");
  choice->require_option(1);
  addRepositoryOptions(command, options);
}

namespace {

// Folders directly under the local repository folder whose name matches the glob.
std::set<std::string> localFolders(const fs::path& repoFolder, const std::string& glob) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(repoFolder, error)) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory() && quorvane::globMatches(glob, name)) names.insert(name);
  }
  return names;
}

// The variant's folder in the download base when one folder matches the name and holds the models
// a transcription needs; the same name rule as the download's.
std::optional<fs::path> localVariantFolder(const ModelOptions& options) {
  quorvane::HubClient hub(options.downloadBaseOrDefault(), std::nullopt, options.endpoint, false);
  fs::path repoFolder = hub.localRepoLocation(quorvane::HubRepo{options.modelRepo});
  for (const std::string& glob : {"*" + options.model, "*openai*" + options.model}) {
    std::set<std::string> names = localFolders(repoFolder, glob);
    if (names.size() != 1) continue;
    fs::path folder = repoFolder / *names.begin();
    bool complete = true;
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder"})
      for (const char* file : {"model.json", "weights.safetensors"})
        complete = complete && fs::exists(folder / (std::string(model) + ".mlmodelc") / file);
    if (complete) return folder;
  }
  return std::nullopt;
}

}  // namespace

fs::path downloadVariant(const ModelOptions& options) {
  ProgressBar bar("Downloading " + options.model);
  return downloadModel(options.model, options.downloadBaseOrDefault(), false, options.modelRepo,
                       options.tokenIfGiven(), options.endpoint,
                       [&](const quorvane::Progress& progress) { bar.update(progress.fractionCompleted()); });
}

fs::path resolveModelFolder(const ModelOptions& options) {
  if (!options.modelPath.empty()) {
    if (!fs::is_directory(options.modelPath))
      throw std::runtime_error("Model folder not found at " + options.modelPath);
    return options.modelPath;
  }
  if (auto local = localVariantFolder(options)) return *local;
  return downloadVariant(options);
}

}  // namespace veltran::cli
