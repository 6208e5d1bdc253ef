// veltran download --model NAME: fetches a model into the download base and prints its folder.
#include <cstdio>
#include <memory>

#include "cli/Commands.h"
#include "cli/ModelOptions.h"

namespace veltran::cli {

namespace {

int download(const ModelOptions& options) {
  return runReportingFailure(options.model, [&] { std::printf("%s\n", downloadVariant(options).c_str()); });
}

}  // namespace

void addDownloadCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<ModelOptions>();
  auto* command = app.add_subcommand("download", "fetch a model into the download base (an official checkpoint is converted once)");
  command->add_option("--model", options->model, "model name, e.g. small, distil-large-v3 or openai/whisper-small")->required();
  addRepositoryOptions(*command, *options);
  command->callback([&selected, options] { selected = [options] { return download(*options); }; });
}

}  // namespace veltran::cli
