// veltran models: the variants the model repository offers for this machine and the recommended one.
// The repository's device configuration is read when reachable, else the built-in one (with a log line).
#include <cstdio>
#include <memory>

#include "cli/Commands.h"
#include "cli/ModelOptions.h"
#include "engine/models/ModelCatalog.h"

namespace veltran::cli {

namespace {

int listModels(const ModelOptions& options) {
  ModelSupport support = recommendedRemoteModels(options.modelRepo, options.downloadBaseOrDefault(),
                                                 options.tokenIfGiven(), std::string(Constants::defaultRemoteConfigName),
                                                 options.endpoint);
  std::string device = deviceName();
  std::printf("Device: %s\n", device.empty() ? "unknown" : device.c_str());
  std::printf("Recommended: %s\n", support.defaultModel.c_str());
  std::printf("Available:\n");
  for (const auto& name : formatModelFiles(support.supported)) std::printf("  %s\n", name.c_str());
  return kExitSuccess;
}

}  // namespace

void addModelsCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<ModelOptions>();
  auto* command = app.add_subcommand("models", "list the available and recommended model variants for this machine");
  addRepositoryOptions(*command, *options);
  command->callback([&selected, options] { selected = [options] { return listModels(*options); }; });
}

}  // namespace veltran::cli
