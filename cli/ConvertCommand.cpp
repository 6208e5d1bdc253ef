// veltran convert SRC DEST: turns a Hugging Face Whisper checkpoint into a variant folder. SRC is a local
// checkpoint folder, or else a repository id whose checkpoint files are fetched first.
#include <cstdio>
#include <memory>
#include <string>

#include "cli/Commands.h"
#include "cli/ModelOptions.h"
#include "cli/ProgressBar.h"
#include "engine/conversion/WhisperConverter.h"

namespace veltran::cli {

namespace {

struct ConvertOptions {
  std::string source;
  std::string destination;
  ModelOptions repository;
};

int convert(const ConvertOptions& options) {
  return runReportingFailure(options.source, [&] {
    const ModelOptions& repository = options.repository;
    conversion::CheckpointHub hub;
    hub.downloadBase = repository.downloadBaseOrDefault();
    hub.token = repository.tokenIfGiven();
    hub.endpoint = repository.endpoint;
    hub.retry = repository.retryPolicy();
    ProgressBar bar("Fetching " + options.source);
    conversion::convertCheckpointFrom(options.source, options.destination, hub,
                                 [&](const quorvane::Progress& progress) { bar.update(progress.fractionCompleted()); });
    std::printf("%s\n", options.destination.c_str());
  });
}

}  // namespace

void addConvertCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<ConvertOptions>();
  auto* command = app.add_subcommand("convert", "convert a Hugging Face Whisper checkpoint (folder or repo id) into a variant folder");
  command->add_option("SRC", options->source, "checkpoint folder, or repository id such as openai/whisper-tiny")->required();
  command->add_option("DEST", options->destination, "the new variant folder")->required();
  addRepositoryOptions(*command, options->repository);
  command->remove_option(command->get_option("--model-repo"));  // SRC names the repository
  command->callback([&selected, options] { selected = [options] { return convert(*options); }; });
}

}  // namespace veltran::cli
