#pragma once
// HubClient speaks the model repository service's HTTP protocol (the Hugging Face Hub API) over libcurl:
// it lists a repository's files, downloads the matching ones into {downloadBase}/models/{repo}, and
// answers that local folder. Downloads land in a temporary ".incomplete" file beside their destination,
// resume from it, and are renamed into place only when complete; a small metadata sidecar per file
// (.cache/<path>.metadata in the repository folder) records the ETag and commit so an unchanged file is
// never fetched twice. The access token is sent as a bearer header only and never logged. Without an
// endpoint (or with the built-in one) HF_ENDPOINT names the service when set; without a token, HF_TOKEN
// is used when set. Every transfer ends soon after its stop token is requested, with
// MLCancellationError; what was fetched of a file stays as its ".incomplete" file for the next run.
// A client holds only its settings: calls may run concurrently, but two downloads into the same folder
// are not coordinated.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine-support/base/Progress.h"

namespace quorvane {

// A failure of the repository service or of the local folder; the message names the repository and
// file and says what to do.
class HubClientError : public std::runtime_error {
 public:
  enum class Kind {
    network,
    timedOut,
    unauthorized,
    notFound,
    serverError,
    invalidResponse,
    unsafePath,
    incomplete,
    fileSystem
  };
  HubClientError(Kind kind, const std::string& message, long httpStatus = 0)
      : std::runtime_error(message), kind_(kind), httpStatus_(httpStatus) {}
  Kind kind() const { return kind_; }
  long httpStatus() const { return httpStatus_; }  // 0 when no HTTP status applies

 private:
  Kind kind_;
  long httpStatus_;
};

// A repository of kind "models", printed as "Repo(id: <id>, type: models)".
struct HubRepo {
  std::string id;
};
std::ostream& operator<<(std::ostream& out, const HubRepo& repo);

class HubClient {
 public:
  static constexpr const char* kDefaultEndpoint = "https://huggingface.co";

  struct Options {
    std::optional<std::filesystem::path> downloadBase;  // absent: defaultDownloadBase()
    std::optional<std::string> token;                   // sent as "Authorization: Bearer <token>"
    std::string endpoint = kDefaultEndpoint;
    bool useBackgroundSession = false;  // accepted; transfers run in the calling thread
    std::chrono::seconds connectTimeout{30};
    // A transfer that moves no byte for this long fails with a time-out.
    std::chrono::seconds stallTimeout{30};
  };

  using ProgressHandler = std::function<void(const Progress&)>;

  explicit HubClient(Options options);
  // The default time-outs with the given location, token, service and background flag.
  HubClient(std::optional<std::filesystem::path> downloadBase, std::optional<std::string> token, std::string endpoint,
            bool useBackgroundSession);

  // $XDG_CACHE_HOME/veltran, else ~/.cache/veltran.
  static std::filesystem::path defaultDownloadBase();
  // $HF_ENDPOINT when set, else kDefaultEndpoint.
  static std::string environmentEndpoint();
  // $HF_TOKEN when set.
  static std::optional<std::string> environmentToken();

  const std::filesystem::path& downloadBase() const { return downloadBase_; }
  const Options& options() const { return options_; }

  // Paths, relative to the repository root, of the repository's files at `revision` that match any of
  // the glob patterns (globMatches). Throws HubClientError on any service or network failure, and when a
  // matching path would leave the repository folder.
  std::vector<std::string> getFilenames(const HubRepo& repo, const std::string& revision,
                                        const std::vector<std::string>& patterns, std::stop_token stop = {}) const;

  // Downloads every matching file that is missing or out of date locally and answers the repository's
  // local folder. The handler sees the snapshot's progress (one unit per file, each file's bytes as a
  // child) from the calling thread; an exception thrown by the handler stops the snapshot and reaches
  // the caller. Throws HubClientError; completed files stay, a partial one stays as ".incomplete" and
  // is resumed next time.
  std::filesystem::path snapshot(const HubRepo& repo, const std::string& revision,
                                 const std::vector<std::string>& patterns,
                                 const ProgressHandler& progressHandler = {}, std::stop_token stop = {}) const;

  // {downloadBase}/models/{repo id}, without network access. Throws HubClientError for an id that is
  // not one or two plain path components.
  std::filesystem::path localRepoLocation(const HubRepo& repo) const;

 private:
  struct FileMetadata;
  class Transfer;

  static bool isUpToDate(const std::filesystem::path& destination, const std::filesystem::path& metadataPath,
                         const FileMetadata& remote);
  // Appends the file's bytes from `offset` to `partial` (restarting it when the server ignores the
  // range); answers the file's full size as the server reported it.
  int64_t fetchToPartial(const HubRepo& repo, const std::string& revision, const std::string& path,
                         const std::filesystem::path& partial, int64_t offset, Progress& fileProgress,
                         const std::function<void()>& reportProgress, std::stop_token stop) const;
  FileMetadata fetchMetadata(const HubRepo& repo, const std::string& revision, const std::string& path,
                             std::stop_token stop) const;
  void downloadFile(const HubRepo& repo, const std::string& revision, const std::string& path,
                    const std::filesystem::path& repoFolder, Progress& fileProgress,
                    const std::function<void()>& reportProgress, std::stop_token stop) const;
  std::string resolveURL(const HubRepo& repo, const std::string& revision, const std::string& path) const;

  Options options_;
  std::filesystem::path downloadBase_;
};

// True for a well-formed repository id "owner/name": each part of letters, digits, '-', '_' and '.',
// and neither part "." or "..".
bool isRepositoryId(std::string_view text);

// The local destination of a server-given path inside `repoFolder`. Throws HubClientError (unsafePath)
// for an empty or absolute path, a backslash, a "." or ".." component, or a destination that an
// existing symbolic link would move outside the folder.
std::filesystem::path safeDestination(const std::filesystem::path& repoFolder, const std::string& path);

}  // namespace quorvane
