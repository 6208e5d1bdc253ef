#include "engine/models/ModelDownload.h"

#include <set>

#include "engine-support/base/Logging.h"
#include "engine-support/hub/HubClient.h"
#include "engine/common/WhisperError.h"

namespace veltran {
namespace fs = std::filesystem;
using quorvane::Logging;

namespace {

// The distinct first path components of the files matching `pattern`.
std::set<std::string> matchingFolders(const quorvane::HubClient& hub, const quorvane::HubRepo& repo,
                                      const std::string& pattern) {
  Logging::debug("Searching for models matching \"" + pattern + "\" in " + quorvane::describe(repo));
  std::set<std::string> folders;
  for (const auto& file : hub.getFilenames(repo, kDefaultRevision, {pattern}))
    folders.insert(file.substr(0, file.find('/')));
  return folders;
}

std::string findVariantFolder(const quorvane::HubClient& hub, const quorvane::HubRepo& repo,
                              const std::string& variant) {
  std::set<std::string> folders = matchingFolders(hub, repo, "*" + variant + "/*");
  if (folders.size() == 1) return *folders.begin();
  std::string pattern = "*openai*" + variant + "/*";
  folders = matchingFolders(hub, repo, pattern);
  if (folders.size() == 1) return *folders.begin();
  std::string message = (folders.empty() ? "No models found matching \"" : "Multiple models found matching \"") +
                        pattern + "\" in " + quorvane::describe(repo);
  Logging::debug(message);
  throw WhisperError::modelsUnavailable(message);
}

}  // namespace

fs::path downloadModel(const std::string& variant, const std::optional<fs::path>& downloadBase,
                       bool useBackgroundSession, const std::string& repository,
                       const std::optional<std::string>& token, const std::string& endpoint,
                       const DownloadProgressCallback& progressCallback) {
  quorvane::HubClient hub(downloadBase, token, endpoint, useBackgroundSession);
  quorvane::HubRepo repo{repository};
  try {
    std::string folder = findVariantFolder(hub, repo, variant);
    Logging::debug("Downloading model " + folder + "...");
    fs::path repoFolder =
        hub.snapshot(repo, kDefaultRevision, {folder + "/*"}, [&](const quorvane::Progress& progress) {
          if (Logging::shared().passes(Logging::LogLevel::debug)) Logging::debug(progress.description());
          if (progressCallback) progressCallback(progress);
        });
    return repoFolder / folder;
  } catch (const quorvane::HubClientError& error) {
    Logging::debug(std::string("Download failed: ") + error.what());
    throw;
  }
}

}  // namespace veltran
