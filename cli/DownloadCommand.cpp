// veltran download --model NAME: fetches a variant into the download base and prints its folder.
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
  auto* command = app.add_subcommand("download", "fetch a model variant into the download base");
  command->add_option("--model", options->model, "model variant, e.g. tiny or openai_whisper-base")->required();
  addRepositoryOptions(*command, *options);
  command->callback([&selected, options] { selected = [options] { return download(*options); }; });
}

}  // namespace veltran::cli
