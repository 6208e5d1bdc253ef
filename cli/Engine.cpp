#include "cli/Engine.h"

#include "cli/Commands.h"
#include "engine-support/Logging.h"

namespace veltran::cli {

namespace {

std::unique_ptr<Veltran> loadEngine(const ModelOptions& options) {
  VeltranConfig config{
      .downloadBase = options.downloadBaseOrDefault(),
      .modelRepo = options.modelRepo,
      .modelToken = options.tokenIfGiven(),
      .modelEndpoint = options.endpoint,
      .modelFolder = resolveModelFolder(options).string(),
      .verbose = true,
      .logLevel = quorvane::Logging::shared().logLevel(),
      .load = true,
      .download = false,
  };
  return std::make_unique<Veltran>(config);
}

}  // namespace

std::unique_ptr<Veltran> makeEngine(const ModelOptions& options) {
  try {
    return loadEngine(options);
  } catch (const std::exception& error) {
    reportFailure(options.modelPath.empty() ? options.model : options.modelPath, error.what());
    return nullptr;
  }
}

}  // namespace veltran::cli
