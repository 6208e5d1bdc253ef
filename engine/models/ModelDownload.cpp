#include "engine/models/ModelDownload.h"

#include <set>

#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubClient.h"
#include "engine/common/WhisperError.h"
#include "engine/conversion/WhisperConverter.h"
#include "engine/models/OfficialModels.h"

namespace veltran {
namespace fs = std::filesystem;
using quorvane::HubClientError;
using quorvane::Logging;

namespace {

// Downloading is most of a checkpoint's way to a variant folder; conversion the rest.
constexpr int64_t kProgressUnits = 1000;
constexpr int64_t kDownloadUnits = 900;

const char* const kRequiredModels[] = {"MelSpectrogram", "AudioEncoder", "TextDecoder"};

bool holdsRequiredModels(const fs::path& folder) {
  for (const char* model : kRequiredModels)
    for (const char* file : {"model.json", "weights.safetensors"})
      if (!fs::exists(folder / (std::string(model) + ".mlmodelc") / file)) return false;
  return true;
}

// The name a repository variant folder of this model has: a repository id becomes "<owner>_<name>".
std::string variantFolderPattern(const std::string& variant) {
  return quorvane::isRepositoryId(variant) ? convertedFolderName(variant) : variant;
}

fs::path convertedFolder(const quorvane::HubClient& hub, const std::string& checkpoint) {
  return hub.downloadBase() / "converted" / convertedFolderName(checkpoint);
}

// The distinct first path components of the files matching `pattern`.
std::set<std::string> matchingFolders(const quorvane::HubClient& hub, const quorvane::HubRepo& repo,
                                      const std::string& pattern, std::stop_token stop) {
  Logging::debug("Searching for models matching \"" + pattern + "\" in " + quorvane::describe(repo));
  std::set<std::string> folders;
  for (const auto& file : hub.getFilenames(repo, kDefaultRevision, {pattern}, stop))
    folders.insert(file.substr(0, file.find('/')));
  return folders;
}

// The one folder the name matches; none when nothing matches. Throws WhisperError when several do.
std::optional<std::string> findVariantFolder(const quorvane::HubClient& hub, const quorvane::HubRepo& repo,
                                             const std::string& variant, std::stop_token stop) {
  std::set<std::string> folders = matchingFolders(hub, repo, "*" + variant + "/*", stop);
  if (folders.size() == 1) return *folders.begin();
  std::string pattern = "*openai*" + variant + "/*";
  folders = matchingFolders(hub, repo, pattern, stop);
  if (folders.size() == 1) return *folders.begin();
  if (folders.empty()) return std::nullopt;
  std::string message = "Multiple models found matching \"" + pattern + "\" in " + quorvane::describe(repo);
  Logging::debug(message);
  throw WhisperError::modelsUnavailable(message);
}

WhisperError noneFound(const std::string& variant, const quorvane::HubRepo& repo) {
  std::string message = "No models found matching \"*openai*" + variant + "/*\" in " + quorvane::describe(repo);
  Logging::debug(message);
  return WhisperError::modelsUnavailable(message);
}

// The one local variant folder of the repository copy that the name matches, by the download's rules.
std::optional<fs::path> localVariantFolder(const quorvane::HubClient& hub, const std::string& repository,
                                           const std::string& variant) {
  fs::path repoFolder = hub.localRepoLocation(quorvane::HubRepo{repository});
  for (const std::string& glob : {"*" + variant, "*openai*" + variant}) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(repoFolder, error))
      if (entry.is_directory() && quorvane::globMatches(glob, entry.path().filename().string()))
        names.insert(entry.path().filename().string());
    if (names.size() == 1 && holdsRequiredModels(repoFolder / *names.begin())) return repoFolder / *names.begin();
    if (!names.empty()) break;
  }
  return std::nullopt;
}

// The converted checkpoint of the name when it is complete on disk.
std::optional<fs::path> convertedLocally(const quorvane::HubClient& hub, const std::optional<std::string>& checkpoint) {
  if (!checkpoint || !holdsRequiredModels(convertedFolder(hub, *checkpoint))) return std::nullopt;
  return convertedFolder(hub, *checkpoint);
}

bool isUnreachable(const HubClientError& error) {
  using Kind = HubClientError::Kind;
  return error.kind() == Kind::network || error.kind() == Kind::timedOut || error.kind() == Kind::serverError;
}

// A repository that the service does not have, or will not show without the right token.
bool isMissingRepository(const HubClientError& error) {
  using Kind = HubClientError::Kind;
  return error.kind() == Kind::notFound || error.kind() == Kind::unauthorized;
}

WhisperError notDownloaded(const std::string& variant, const quorvane::HubClient& hub, const HubClientError& cause) {
  return WhisperError::modelsUnavailable(
      "Model \"" + variant + "\" is not downloaded (nothing in " + hub.downloadBase().string() +
      ") and the model repository service cannot be reached: " + cause.what() +
      ". Connect to the internet and download it again, or use a model folder already on this machine.");
}

// The repository's variant folder of the name, fetched; none when the repository has no such folder.
std::optional<fs::path> fetchVariantFolder(const quorvane::HubClient& hub, const quorvane::HubRepo& repo,
                                           const std::string& variant,
                                           const DownloadProgressCallback& progressCallback, std::stop_token stop) {
  std::optional<std::string> folder = findVariantFolder(hub, repo, variantFolderPattern(variant), stop);
  if (!folder) return std::nullopt;
  Logging::debug("Downloading model " + *folder + "...");
  fs::path repoFolder = hub.snapshot(
      repo, kDefaultRevision, {*folder + "/*"},
      [&](const quorvane::Progress& progress) {
        if (Logging::shared().passes(Logging::LogLevel::debug)) Logging::debug(progress.description());
        if (progressCallback) progressCallback(progress);
      },
      stop);
  return repoFolder / *folder;
}

// Fetches the checkpoint, converts it into its folder (assembled aside and renamed into place) and
// removes the fetched checkpoint, whose tensors the folder now holds.
fs::path fetchAndConvertCheckpoint(const quorvane::HubClient& hub, const std::string& checkpoint,
                                   const DownloadProgressCallback& progressCallback, std::stop_token stop) {
  quorvane::Progress overall(kProgressUnits);
  auto report = [&](int64_t units) {
    overall.setCompletedUnitCount(units);
    if (Logging::shared().passes(Logging::LogLevel::debug)) Logging::debug(overall.description());
    if (progressCallback) progressCallback(overall);
  };
  Logging::debug("Downloading the checkpoint " + checkpoint + " to convert it...");
  fs::path checkpointFolder = conversion::fetchCheckpoint(hub, checkpoint, [&](const quorvane::Progress& download) {
    report(static_cast<int64_t>(download.fractionCompleted() * kDownloadUnits));
  }, stop);
  fs::path destination = convertedFolder(hub, checkpoint);
  Logging::debug("Converting " + checkpoint + " into " + destination.string() + "...");
  conversion::convertCheckpoint(checkpointFolder, destination, stop);
  std::error_code ignored;
  fs::remove_all(checkpointFolder, ignored);
  report(kProgressUnits);
  return destination;
}

}  // namespace

fs::path downloadModel(const std::string& variant, const std::optional<fs::path>& downloadBase,
                       bool useBackgroundSession, const std::string& repository,
                       const std::optional<std::string>& token, const std::string& endpoint,
                       const DownloadProgressCallback& progressCallback, std::stop_token stop) {
  quorvane::HubClient hub(downloadBase, token, endpoint, useBackgroundSession);
  const std::optional<std::string> checkpoint = checkpointRepository(variant);
  if (auto converted = convertedLocally(hub, checkpoint)) {
    Logging::debug("Using " + converted->string() + ", converted from " + *checkpoint);
    return *converted;
  }
  const quorvane::HubRepo repo{repository};
  try {
    if (auto folder = fetchVariantFolder(hub, repo, variant, progressCallback, stop)) return *folder;
    if (!checkpoint) throw noneFound(variantFolderPattern(variant), repo);
  } catch (const HubClientError& error) {
    Logging::debug(std::string("Download failed: ") + error.what());
    if (isUnreachable(error)) {
      if (auto local = localVariantFolder(hub, repository, variantFolderPattern(variant))) return *local;
      throw notDownloaded(variant, hub, error);
    }
    if (!checkpoint || !isMissingRepository(error)) throw;
  }
  return fetchAndConvertCheckpoint(hub, *checkpoint, progressCallback, stop);
}

std::optional<fs::path> localModelFolder(const std::string& variant, const std::optional<fs::path>& downloadBase,
                                         const std::string& repository) {
  quorvane::HubClient hub(downloadBase, std::nullopt, std::string(Constants::defaultRemoteEndpoint), false);
  if (auto converted = convertedLocally(hub, checkpointRepository(variant))) return converted;
  return localVariantFolder(hub, repository, variantFolderPattern(variant));
}

fs::path findOrDownloadModel(const std::string& variant, const std::optional<fs::path>& downloadBase,
                             const std::string& repository, const std::optional<std::string>& token,
                             const std::string& endpoint, bool allowDownload,
                             const DownloadProgressCallback& progressCallback, std::stop_token stop) {
  if (auto local = localModelFolder(variant, downloadBase, repository)) return *local;
  if (!allowDownload) {
    quorvane::HubClient hub(downloadBase, std::nullopt, endpoint, false);
    throw WhisperError::modelsUnavailable("Model \"" + variant + "\" is not on this machine (nothing in " +
                                          hub.downloadBase().string() +
                                          ") and downloads are turned off; download it once, then use it offline");
  }
  return downloadModel(variant, downloadBase, false, repository, token, endpoint, progressCallback, stop);
}

fs::path existingModelFolder(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) throw WhisperError::modelsUnavailable("Model folder not found at " + path.string());
  return path;
}

}  // namespace veltran
