#pragma once
// HubClient speaks the model repository service's HTTP protocol (the Hugging Face Hub API) over libcurl:
// it lists a repository's files, downloads the matching ones into {downloadBase}/models/{repo}, and
// answers that local folder. Downloads land in a temporary ".incomplete" file beside their destination,
// resume from it, and are renamed into place only when complete and checked against the size and the
// SHA-256 the file list gives; a small metadata sidecar per file (.cache/<path>.metadata in the
// repository folder) records the ETag and commit so an unchanged file is never fetched twice. A request
// that fails on the way (a dropped, reset or stalled transfer, HTTP 5xx, HTTP 429) is tried again by the
// options' RetryPolicy, a file resuming from the bytes it already has. The access token is sent as a
// bearer header only and never logged. Without an endpoint (or with the built-in one) HF_ENDPOINT names
// the service when set; without a token, HF_TOKEN is used when set. Every transfer and every wait ends
// soon after its stop token is requested, with MLCancellationError; what was fetched of a file stays as
// its ".incomplete" file for the next run.
// A client holds only its settings: calls may run concurrently, in one process or several. A file's
// ".incomplete" is locked (FileLock) while it is written, so a second download of the same file waits
// for the first and then finds it done.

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
#include "engine-support/hub/RetryPolicy.h"

namespace quorvane {

class PartialDownload;
struct HubListedFile;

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
    rateLimited,
    invalidResponse,
    unsafePath,
    incomplete,
    corrupted,  // a complete transfer that differs from what the file list promised
    fileSystem
  };
  HubClientError(Kind kind, const std::string& message, long httpStatus = 0)
      : HubClientError(kind, message, {}, {}, httpStatus) {}
  // A failure whose short cause (`reason`, the libcurl failure or the HTTP status) and advice are kept
  // apart, so that a retry can log the cause and the last try can add how often it was tried.
  HubClientError(Kind kind, std::string problem, std::string reason, std::string advice, long httpStatus = 0,
                 std::optional<std::chrono::seconds> retryAfter = std::nullopt);

  Kind kind() const { return kind_; }
  long httpStatus() const { return httpStatus_; }  // 0 when no HTTP status applies
  const std::string& reason() const { return reason_; }
  // The wait the service asked for (Retry-After), when it did.
  std::optional<std::chrono::seconds> retryAfter() const { return retryAfter_; }
  // True for failures another try may not meet: a dropped, reset or stalled transfer, HTTP 5xx (but 501
  // and 505, which say the request can never work) and HTTP 429.
  bool isTransient() const;
  // The same failure, saying that it ended `attempts` tries.
  HubClientError afterAttempts(int attempts) const;

 private:
  Kind kind_;
  std::string problem_, reason_, advice_;
  long httpStatus_;
  std::optional<std::chrono::seconds> retryAfter_;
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
    RetryPolicy retry;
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
  // child, never going back when a transfer starts over) from the calling thread; an exception thrown
  // by the handler stops the snapshot and reaches the caller. Throws HubClientError: at once for a
  // refused or missing file (HTTP 401, 403, 404) and for a file whose size or SHA-256 differs from the
  // file list's (its partial download is removed); after the last try for a failure on the way.
  // Completed files stay, a partial one stays as ".incomplete" and is resumed next time.
  std::filesystem::path snapshot(const HubRepo& repo, const std::string& revision,
                                 const std::vector<std::string>& patterns,
                                 const ProgressHandler& progressHandler = {}, std::stop_token stop = {}) const;

  // {downloadBase}/models/{repo id}, without network access. Throws HubClientError for an id that is
  // not one or two plain path components.
  std::filesystem::path localRepoLocation(const HubRepo& repo) const;

 private:
  struct FileMetadata;
  class Transfer;

  std::vector<HubListedFile> listFiles(const HubRepo& repo, const std::string& revision,
                                       const std::vector<std::string>& patterns, std::stop_token stop) const;
  std::string fetchListing(const HubRepo& repo, const std::string& revision, std::stop_token stop) const;
  FileMetadata fetchMetadata(const HubRepo& repo, const std::string& revision, const std::string& path,
                             std::stop_token stop) const;
  // One GET of the file's bytes from the end of `partial`, appended to it (restarting it when the server
  // ignores the range).
  void fetchInto(PartialDownload& partial, const HubRepo& repo, const std::string& revision, const std::string& path,
                 std::optional<int64_t> size, Progress& fileProgress, const std::function<void()>& reportProgress,
                 std::stop_token stop) const;
  void downloadFile(const HubRepo& repo, const std::string& revision, const HubListedFile& file,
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
