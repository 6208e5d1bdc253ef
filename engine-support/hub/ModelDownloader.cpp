/*
 * Finds model files on disk and fetches them when they are absent. ModelInfo turns name, version
 * and variant into a wildcard pattern for the service and into a folder path for the disk; the
 * downloader joins the two. resolveModel tests for one model's file, while resolveRepo tests the
 * folders that a list of patterns names. Both try the disk first and throw modelUnavailable if
 * downloading is off, and each operation builds its own HubClient from the stored settings.
 */
#include "engine-support/hub/ModelDownloader.h"

#include <algorithm>
#include <sstream>

#include "engine-support/base/Logging.h"
#include "engine-support/runtime/ModelUtilities.h"

namespace quorvane {
namespace fs = std::filesystem;

std::string ModelInfo::downloadPattern() const {
  return name + "/" + version.value_or("*") + "/" + variant.value_or("*") + "/*";
}

std::string ModelInfo::description() const {
  std::string text = name;
  // Missing parts leave no gap: name m with variant v and no version reads m/v.
  for (const auto& part : {version, variant})
    if (part) text += "/" + *part;
  return text;
}

std::string ModelInfo::debugDescription() const {
  return "ModelInfo(name: " + name + ", version: " + version.value_or("nil") + ", variant: " + variant.value_or("nil") +
         ", computeUnits: " + quorvane::description(computeUnits) + ")";
}

fs::path ModelInfo::modelURL(const fs::path& baseURL) const {
  fs::path url = baseURL / name;
  if (version) url /= *version;
  if (variant) url /= *variant;
  return url;
}

std::optional<fs::path> ModelInfo::findBaseFolder(const fs::path& path) const {
  // Looking for m in /models/m/v1 passes over v1, matches /models/m and returns /models. The
  // two-component minimum also ends the loop: the parent of a root is the root itself, so an
  // unmatched absolute path would otherwise never finish.
  for (fs::path current = path; std::distance(current.begin(), current.end()) >= 2; current = current.parent_path())
    if (current.filename() == name) return current.parent_path();
  return std::nullopt;
}

ModelDownloader::ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                                 std::string revision, bool useBackgroundSession)
    : endpoint_(std::move(endpoint)),
      repoName_(std::move(repoName)),
      modelToken_(std::move(modelToken)),
      revision_(std::move(revision)),
      useBackgroundSession_(useBackgroundSession) {}

HubClient ModelDownloader::client(const DownloadBase& downloadBase) const {
  return HubClient(downloadBase, modelToken_, endpoint_, useBackgroundSession_);
}

fs::path ModelDownloader::downloadModel(const ModelInfo& modelInfo, const DownloadBase& downloadBase) const {
  std::string pattern = modelInfo.downloadPattern();
  HubClient hub = client(downloadBase);
  HubRepo repo{repoName_};
  Logging::debug("[ModelDownloader] Searching for models matching \"" + pattern + "\" in " + describe(repo));
  // The listing is checked before the transfer so that a pattern matching nothing surfaces as
  // modelUnavailable. Both calls must use the same revision and pattern, or the check would not
  // speak for the download.
  if (hub.getFilenames(repo, revision_, {pattern}).empty())
    throw ModelDownloaderError::modelUnavailable("No models found matching \"" + pattern + "\" in " + repoName_);
  Logging::debug("[ModelDownloader] Downloading model " + pattern + "...");
  return hub.snapshot(repo, revision_, {pattern});
}

fs::path ModelDownloader::localRepoLocation(const DownloadBase& downloadBase) const {
  return client(downloadBase).localRepoLocation(HubRepo{repoName_});
}

std::vector<std::string> ModelDownloader::fetchFilenames(const std::vector<std::string>& patterns,
                                                         const DownloadBase& downloadBase) const {
  return client(downloadBase).getFilenames(HubRepo{repoName_}, revision_, patterns);
}

// A pattern counts as present when the folder named by its leading wildcard-free parts lists something.
bool ModelDownloader::existsLocally(const fs::path& repoFolder, const std::string& pattern) const {
  fs::path folder = repoFolder;
  bool anyPart = false;
  std::istringstream parts(pattern);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    if (part.find('*') != std::string::npos) break;
    folder /= part;
    anyPart = true;
  }
  // A pattern that starts with a wildcard names no folder, and content somewhere in the repository
  // folder would not show that the pattern is met.
  if (!anyPart) return false;
  std::error_code error;
  // The error code overload makes a missing or unreadable folder count as absent instead of
  // throwing.
  fs::directory_iterator entries(folder, error);
  return !error && entries != fs::directory_iterator();
}

fs::path ModelDownloader::resolveRepo(const std::vector<std::string>& patterns, const DownloadBase& downloadBase,
                                      bool download, const ProgressCallback& progressCallback) const {
  fs::path repoFolder = localRepoLocation(downloadBase);
  // With an empty pattern list all_of is true, so the folder is returned without a download.
  bool allPresent = std::all_of(patterns.begin(), patterns.end(),
                                [&](const auto& pattern) { return existsLocally(repoFolder, pattern); });
  if (allPresent) {
    Logging::debug("[ModelDownloader] All models found in local cache at " + repoFolder.string());
    return repoFolder;
  }
  if (!download)
    throw ModelDownloaderError::modelUnavailable("No local models found for repo '" + repoName_ +
                                                 "' and download is disabled.");
  Logging::info("[ModelDownloader] Downloading " + std::to_string(patterns.size()) + " model(s) from " + repoName_ +
                "...");
  // One absent pattern is enough to get here, and the whole list is passed on, including patterns
  // already present.
  fs::path folder = client(downloadBase).snapshot(HubRepo{repoName_}, revision_, patterns, progressCallback);
  Logging::info("[ModelDownloader] Download complete: " + folder.string());
  return folder;
}

fs::path ModelDownloader::resolveModel(const std::string& name, const ModelInfo& info,
                                       const std::optional<fs::path>& modelFolder, const DownloadBase& downloadBase,
                                       bool download, const ModelStateCallback& modelStateCallback) const {
  if (modelFolder) {
    // A miss in the given folder is not an error; the search goes on to the cache.
    if (auto found = modelURLIfExists(info.modelURL(*modelFolder), name)) {
      Logging::debug("[ModelDownloader] Found " + name + " in model folder");
      return *found;
    }
  }
  if (auto cached = modelURLIfExists(info.modelURL(localRepoLocation(downloadBase)), name)) {
    Logging::debug("[ModelDownloader] Found existing " + name + " in cache");
    return *cached;
  }
  if (!download) throw ModelDownloaderError::modelUnavailable("No model found for " + name + " (download disabled)");

  // The callback hears of a download only past both local lookups. If the download throws or the
  // file is still not found afterwards, downloading is the last state it receives.
  if (modelStateCallback) modelStateCallback(ModelState::downloading);
  fs::path downloaded = downloadModel(info, downloadBase);
  // downloadModel answers the repository folder, not the model's own, so the model path is built
  // again as for the cache.
  auto found = modelURLIfExists(info.modelURL(downloaded), name);
  if (!found) throw ModelDownloaderError::modelUnavailable("No model found for " + name);
  Logging::debug("[ModelDownloader] Downloaded " + name);
  if (modelStateCallback) modelStateCallback(ModelState::downloaded);
  return *found;
}

std::optional<fs::path> ModelDownloader::modelURLIfExists(const fs::path& inFolder, const std::string& named) {
  fs::path url = ModelUtilities::detectModelURL(inFolder, named);
  std::error_code error;
  if (fs::exists(url, error)) return url;
  return std::nullopt;
}

}  // namespace quorvane
