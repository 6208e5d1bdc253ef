#pragma once
// ModelDownloader resolves model files of one repository: it looks in a given model folder, then in the
// local cache of the repository, and only then downloads through the HubClient. ModelInfo names one
// model inside the repository (name/version/variant folders). Both keep no state between calls; the
// local folder is the cache. A downloader may be used from several threads and processes; downloads
// into the same folder take turns file by file (HubClient).

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine-support/hub/HubClient.h"
#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/ModelState.h"

namespace quorvane {

struct ModelInfo {
  std::optional<std::string> version;
  std::optional<std::string> variant;
  std::string name;  // the model's folder name in the repository
  MLComputeUnits computeUnits = MLComputeUnits::all;

  // name/(version or *)/(variant or *)/*
  std::string downloadPattern() const;
  // The present parts among name, version and variant, joined with "/".
  std::string description() const;
  // "ModelInfo(name: m, version: nil, variant: nil, computeUnits: all)".
  std::string debugDescription() const;
  // baseURL/name[/version][/variant].
  std::filesystem::path modelURL(const std::filesystem::path& baseURL) const;
  // The parent of the nearest path component, walking up from `path`, that equals `name`; nothing when
  // fewer than two components remain.
  std::optional<std::filesystem::path> findBaseFolder(const std::filesystem::path& path) const;
};

class ModelDownloaderError : public std::runtime_error {
 public:
  static ModelDownloaderError modelUnavailable(const std::string& message) { return ModelDownloaderError(message); }
  std::string description() const { return what(); }

 private:
  explicit ModelDownloaderError(const std::string& message) : std::runtime_error(message) {}
};

class ModelDownloader {
 public:
  using ProgressCallback = std::function<void(const Progress&)>;
  using ModelStateCallback = std::function<void(ModelState)>;
  using DownloadBase = std::optional<std::filesystem::path>;

  ModelDownloader(std::string endpoint, std::string repoName, std::optional<std::string> modelToken,
                  std::string revision, bool useBackgroundSession);
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& repoName() const { return repoName_; }
  const std::optional<std::string>& modelToken() const { return modelToken_; }
  const std::string& revision() const { return revision_; }
  bool useBackgroundSession() const { return useBackgroundSession_; }

  // Downloads every file of the model's download pattern; answers the repository's local folder.
  // Throws ModelDownloaderError when nothing matches, HubClientError on service failures.
  std::filesystem::path downloadModel(const ModelInfo& modelInfo, const DownloadBase& downloadBase) const;
  std::filesystem::path localRepoLocation(const DownloadBase& downloadBase) const;
  // Throws HubClientError.
  std::vector<std::string> fetchFilenames(const std::vector<std::string>& patterns,
                                          const DownloadBase& downloadBase) const;
  // The repository's local folder, downloaded first unless every pattern is already present locally.
  // Throws ModelDownloaderError when something is missing and `download` is false.
  std::filesystem::path resolveRepo(const std::vector<std::string>& patterns, const DownloadBase& downloadBase,
                                    bool download, const ProgressCallback& progressCallback = {}) const;
  // The model file `name` of `info`: from `modelFolder`, else from the cache, else downloaded (reporting
  // downloading/downloaded to the callback). Throws ModelDownloaderError or HubClientError.
  std::filesystem::path resolveModel(const std::string& name, const ModelInfo& info,
                                     const std::optional<std::filesystem::path>& modelFolder,
                                     const DownloadBase& downloadBase, bool download,
                                     const ModelStateCallback& modelStateCallback = {}) const;

  // The path ModelUtilities::detectModelURL(inFolder, named) gives, when something exists there.
  static std::optional<std::filesystem::path> modelURLIfExists(const std::filesystem::path& inFolder,
                                                               const std::string& named);

 private:
  HubClient client(const DownloadBase& downloadBase) const;
  bool existsLocally(const std::filesystem::path& repoFolder, const std::string& pattern) const;

  std::string endpoint_;
  std::string repoName_;
  std::optional<std::string> modelToken_;
  std::string revision_;
  bool useBackgroundSession_;
};

}  // namespace quorvane
