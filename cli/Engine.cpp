/*
 * Fills the engine's configuration from the command-line model options. makeEngine first resolves
 * the model folder, then loads from it, and turns exceptions from either step into a reported
 * failure and a null result.
 */
#include "cli/Engine.h"

#include "cli/Commands.h"
#include "engine-support/base/Logging.h"

namespace veltran::cli {

std::unique_ptr<Veltran> loadEngine(const ModelOptions& options, const std::filesystem::path& folder) {
  VeltranConfig config;
  config.downloadBase = options.downloadBaseOrDefault();
  config.modelRepo = options.modelRepo;
  config.modelToken = options.tokenIfGiven();
  config.modelEndpoint = options.endpoint;
  config.downloadRetry = options.retryPolicy();
  config.modelFolder = folder.string();
  config.computeOptions = options.compute;
  config.logLevel = quorvane::Logging::shared().logLevel();
  config.load = true;
  // The folder has been settled by the caller, so the engine is told to load from it and not to
  // download a model itself.
  config.download = false;
  return std::make_unique<Veltran>(config);
}

std::unique_ptr<Veltran> makeEngine(const ModelOptions& options) {
  try {
    return loadEngine(options, resolveModelFolder(options));
  } catch (const std::exception& error) {
    reportFailure(options.modelPath.empty() ? options.model : options.modelPath, error.what());
    return nullptr;
  }
}

}  // namespace veltran::cli
