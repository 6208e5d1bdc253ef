#include "engine/models/ModelDownload.h"

#include <cctype>
#include <set>

#include "engine-support/base/FileLock.h"
#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubClient.h"
#include "engine-support/runtime/MLModel.h"
#include "engine/common/WhisperError.h"
#include "engine/conversion/WhisperConverter.h"
#include "engine/models/CompletionStamp.h"
#include "engine/models/OfficialModels.h"

namespace veltran {
namespace fs = std::filesystem;
using quorvane::HubClientError;
using quorvane::Logging;

namespace {

// Downloading is most of a checkpoint's way to a variant folder; conversion the rest.
constexpr int64_t kProgressUnits = 1000;
constexpr int64_t kDownloadUnits = 900;

quorvane::HubClient makeClient(const std::optional<fs::path>& downloadBase, const std::optional<std::string>& token,
                               const std::string& endpoint, bool useBackgroundSession,
                               const quorvane::RetryPolicy& retry) {
  quorvane::HubClient::Options options;
  options.downloadBase = downloadBase;
  options.token = token;
  options.endpoint = endpoint;
  options.useBackgroundSession = useBackgroundSession;
  options.retry = retry;
  return quorvane::HubClient(options);
}

// A file name for the lock of a model: letters, digits, '.', '-' and '_' kept, anything else '_'.
std::string lockName(std::string key) {
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  return key + ".lock";
}

// Held while one process prepares a model in the download base, so that others wait and then use what
// it prepared: one lock per official checkpoint, whatever name asked for it, else one per repository
// and variant name. Lock files stay in {downloadBase}/locks; they are empty.
quorvane::FileLock lockModel(const quorvane::HubClient& hub, const std::string& variant, const std::string& repository,
                             const std::optional<std::string>& checkpoint, std::stop_token stop) {
  std::string key = checkpoint ? *checkpoint : repository + "_" + variant;
  fs::path path = hub.downloadBase() / "locks" / lockName(key);
  auto lock = quorvane::FileLock::acquire(path, stop, [&] {
    Logging::info("Waiting for another process that is preparing the model " + variant + " in " +
                  hub.downloadBase().string());
  });
  if (!lock) throw quorvane::MLCancellationError();
  return std::move(*lock);
}

// The name a repository variant folder of this model has: a repository id becomes "<owner>_<name>".
std::string variantFolderPattern(const std::string& variant) {
  return quorvane::isRepositoryId(variant) ? convertedFolderName(variant) : variant;
}

// Only builds the path. The lookup in convertedLocally and the destination in
// fetchAndConvertCheckpoint both come from here, so a later call finds what an earlier one
// converted.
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
  // A name can end several folder names: "large-v3" fits both "openai_whisper-large-v3" and
  // "distil-whisper_distil-large-v3", which makes two matches. The second pattern then keeps only
  // the folder with "openai" before the name, so the search still ends with one.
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
    if (names.size() == 1 && isCompleteModelFolder(repoFolder / *names.begin())) return repoFolder / *names.begin();
    if (!names.empty()) break;
  }
  return std::nullopt;
}

// The converted checkpoint of the name when it is complete on disk.
std::optional<fs::path> convertedLocally(const quorvane::HubClient& hub, const std::optional<std::string>& checkpoint) {
  if (!checkpoint || !isCompleteModelFolder(convertedFolder(hub, *checkpoint))) return std::nullopt;
  return convertedFolder(hub, *checkpoint);
}

// These kinds let downloadModel answer from disk. A server error counts among them because a
// complete local copy is still usable while the service fails.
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
  const fs::path variantFolder = hub.localRepoLocation(repo) / *folder;
  removeCompletionStamp(variantFolder);
  hub.snapshot(
      repo, kDefaultRevision, {*folder + "/*"},
      [&](const quorvane::Progress& progress) {
        if (Logging::shared().passes(Logging::LogLevel::debug)) Logging::debug(progress.description());
        if (progressCallback) progressCallback(progress);
      },
      stop);
  writeCompletionStamp(variantFolder);
  return variantFolder;
}

// Every fetch of a checkpoint brings its config.json, which the removal of what was fetched takes last:
// a removal cut short by a kill still shows, and the next run finishes it.
constexpr const char* kCheckpointConfig = "config.json";

// Removes the checkpoint fetched to be converted, once its folder is complete: the folder holds its
// tensors.
void removeFetchedCheckpoint(const fs::path& checkpointFolder) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(checkpointFolder, ignored))
    if (entry.path().filename() != kCheckpointConfig) fs::remove_all(entry.path(), ignored);
  fs::remove_all(checkpointFolder, ignored);
}

// Fetches the checkpoint, converts it into its folder (assembled aside and renamed into place), stamps
// the folder complete and removes the fetched checkpoint, whose tensors the folder now holds.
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
  // Not complete, or the caller would not be here: a conversion stopped before its stamp.
  fs::remove_all(destination);
  Logging::debug("Converting " + checkpoint + " into " + destination.string() + "...");
  conversion::convertCheckpoint(checkpointFolder, destination, stop);
  try {
    writeCompletionStamp(destination);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);  // never left to look like a model
    throw;
  }
  removeFetchedCheckpoint(checkpointFolder);
  report(kProgressUnits);
  return destination;
}

}  // namespace

fs::path downloadModel(const std::string& variant, const std::optional<fs::path>& downloadBase,
                       bool useBackgroundSession, const std::string& repository,
                       const std::optional<std::string>& token, const std::string& endpoint,
                       const DownloadProgressCallback& progressCallback, std::stop_token stop,
                       const quorvane::RetryPolicy& retry) {
  quorvane::HubClient hub = makeClient(downloadBase, token, endpoint, useBackgroundSession, retry);
  const std::optional<std::string> checkpoint = checkpointRepository(variant);
  auto alreadyConverted = [&] {
    auto converted = convertedLocally(hub, checkpoint);
    if (!converted) return converted;
    Logging::debug("Using " + converted->string() + ", converted from " + *checkpoint);
    // A run killed between its stamp and the checkpoint's removal left that behind.
    fs::path fetched = hub.localRepoLocation(quorvane::HubRepo{*checkpoint});
    if (fs::exists(fetched / kCheckpointConfig)) removeFetchedCheckpoint(fetched);
    return converted;
  };
  if (auto converted = alreadyConverted()) return *converted;
  quorvane::FileLock lock = lockModel(hub, variant, repository, checkpoint, stop);
  if (auto converted = alreadyConverted()) return *converted;  // another process prepared it meanwhile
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
  // The client serves only to work out local paths here, so no token is needed.
  quorvane::HubClient hub(downloadBase, std::nullopt, std::string(Constants::defaultRemoteEndpoint), false);
  if (auto converted = convertedLocally(hub, checkpointRepository(variant))) return converted;
  return localVariantFolder(hub, repository, variantFolderPattern(variant));
}

fs::path findOrDownloadModel(const std::string& variant, const std::optional<fs::path>& downloadBase,
                             const std::string& repository, const std::optional<std::string>& token,
                             const std::string& endpoint, bool allowDownload,
                             const DownloadProgressCallback& progressCallback, std::stop_token stop,
                             const quorvane::RetryPolicy& retry) {
  if (auto local = localModelFolder(variant, downloadBase, repository)) return *local;
  if (!allowDownload) {
    quorvane::HubClient hub(downloadBase, std::nullopt, endpoint, false);
    throw WhisperError::modelsUnavailable("Model \"" + variant + "\" is not on this machine (nothing in " +
                                          hub.downloadBase().string() +
                                          ") and downloads are turned off; download it once, then use it offline");
  }
  return downloadModel(variant, downloadBase, false, repository, token, endpoint, progressCallback, stop, retry);
}

fs::path existingModelFolder(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) throw WhisperError::modelsUnavailable("Model folder not found at " + path.string());
  return path;
}

}  // namespace veltran
