/*
 * Turns the model options of a command line into one model folder on disk. The add functions bind
 * CLI options to the fields of a ModelOptions, and parsing fills them in. Afterwards
 * resolveModelFolder or downloadVariant hands those fields to the engine's download functions,
 * both by way of showingDownload, which supplies the progress callback and the stop token. The
 * options are bound by reference, so the object must outlive the parse.
 */
#include "cli/ModelOptions.h"

#include <functional>

#include "cli/ProgressBar.h"
#include "cli/StopSignals.h"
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

quorvane::RetryPolicy ModelOptions::retryPolicy() const {
  quorvane::RetryPolicy policy;
  // The policy counts every attempt, the option only the repeats: --retries 0 gives 1 attempt,
  // --retries 4 gives 5. The field's default subtracts the same one, so leaving the option out
  // keeps the policy's own number.
  policy.attempts = retries + 1;
  return policy;
}

void addRepositoryOptions(CLI::App& command, ModelOptions& options) {
  // Both defaults are assigned before the options are added, because capture_default_str copies
  // the field's value into the help text at the moment it is called.
  options.modelRepo = kDefaultModelRepository;
  options.endpoint = std::string(Constants::defaultRemoteEndpoint);
  command.add_option("--model-repo", options.modelRepo, "model repository id")->capture_default_str();
  command.add_option("--endpoint", options.endpoint, "address of the model repository service")
      ->capture_default_str();
  command.add_option("--download-base", options.downloadBase,
                     "folder that downloaded repositories go under (default $XDG_CACHE_HOME/veltran)");
  // The value is a secret: no default is captured, and the help shows only the variable's name.
  command.add_option("--token", options.token, "access token for the model repository")->envname("VELTRAN_TOKEN");
  command.add_option("--retries", options.retries,
                     "how often a transfer that fails on the way (dropped, stalled, HTTP 5xx or 429) is tried "
                     "again, resuming, after waits of about 1, 2, 4... seconds")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
}

void addModelChoiceOptions(CLI::App& command, ModelOptions& options, ModelChoice choice) {
  const bool exactlyOne = choice == ModelChoice::required;
  auto* group = command.add_option_group("model choice", exactlyOne ? "exactly one of these" : "at most one of these");
  group->add_option("--model", options.model,
                    "model name (tiny, small, large-v3-turbo, distil-large-v3, openai/whisper-small, ...), "
                    "downloaded and prepared on first use");
  group->add_option("--model-path", options.modelPath, "local variant folder; nothing is downloaded");
  if (exactlyOne) group->require_option(1);
  else group->require_option(0, 1);
  // Added to the command itself, outside the group, so that giving --endpoint or --token does not
  // count towards the group's limit of one option.
  addRepositoryOptions(command, options);
}

namespace {

// Runs a download of the model with a progress bar, and Ctrl+C as its stop request.
fs::path showingDownload(const ModelOptions& options,
                         const std::function<fs::path(const DownloadProgressCallback&, std::stop_token)>& download) {
  ProgressBar bar("Downloading " + options.model);
  std::stop_source stop;
  // Declared after the stop source it refers to, and so destroyed before it. The download runs to
  // its end inside this function, which keeps the references held by both lambdas valid.
  StopSignals signals([&stop] { stop.request_stop(); });
  return download([&](const quorvane::Progress& progress) { bar.update(progress.fractionCompleted()); },
                  stop.get_token());
}

}  // namespace

fs::path downloadVariant(const ModelOptions& options) {
  return showingDownload(options, [&](const DownloadProgressCallback& progress, std::stop_token stop) {
    return downloadModel(options.model, options.downloadBaseOrDefault(), false, options.modelRepo,
                         options.tokenIfGiven(), options.endpoint, progress, stop, options.retryPolicy());
  });
}

fs::path resolveModelFolder(const ModelOptions& options) {
  // A given folder is settled first, so this case sets up no progress bar and no Ctrl+C handling.
  if (!options.modelPath.empty()) return existingModelFolder(options.modelPath);
  return showingDownload(options, [&](const DownloadProgressCallback& progress, std::stop_token stop) {
    return findOrDownloadModel(options.model, options.downloadBaseOrDefault(), options.modelRepo,
                               options.tokenIfGiven(), options.endpoint, true, progress, stop,
                               options.retryPolicy());
  });
}

}  // namespace veltran::cli
