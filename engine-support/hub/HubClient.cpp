#include "engine-support/hub/HubClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubResponses.h"
#include "engine-support/runtime/MLModel.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxListingBytes = 32 << 20;
constexpr long kMaxRedirects = 10;
constexpr const char* kIncompleteSuffix = ".incomplete";

void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(path);
  while (std::getline(stream, part, '/')) parts.push_back(part);
  if (!path.empty() && path.back() == '/') parts.emplace_back();
  return parts;
}

// Lexical checks on a path from the server: relative, forward slashes, no empty, "." or ".." parts.
void checkRelativePath(const std::string& path, const std::string& repoId) {
  bool unsafe = path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
                path.find('\0') != std::string::npos;
  for (const auto& part : splitPath(path)) unsafe = unsafe || part.empty() || part == "." || part == "..";
  if (unsafe)
    throw HubClientError(HubClientError::Kind::unsafePath, "Refusing the file name \"" + path + "\" listed by " +
                                                               repoId +
                                                               ": it would be stored outside the repository folder");
}

bool isInside(const fs::path& folder, const fs::path& candidate) {
  auto [folderEnd, candidateEnd] = std::mismatch(folder.begin(), folder.end(), candidate.begin(), candidate.end());
  return folderEnd == folder.end();
}

std::string escapeSegments(const std::string& path) {
  std::string escaped;
  bool first = true;
  for (const auto& part : splitPath(path)) {
    char* encoded = curl_easy_escape(nullptr, part.c_str(), static_cast<int>(part.size()));
    escaped += (first ? "" : "/") + std::string(encoded ? encoded : "");
    curl_free(encoded);
    first = false;
  }
  return escaped;
}

// FNV-1a, to give each server version of a file its own partial-download name.
std::string shortHash(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

void writeFileAtomically(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw HubClientError(HubClientError::Kind::fileSystem, "Could not write " + temporary.string());
  }
  fs::rename(temporary, path);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const HubRepo& repo) {
  return out << "Repo(id: " << repo.id << ", type: models)";
}

// What the service says about one file version.
struct HubClient::FileMetadata {
  std::optional<std::string> etag;
  std::optional<std::string> commit;
  std::optional<int64_t> size;
};

// One HTTP request: libcurl handle, collected response headers, body delivered to a sink.
class HubClient::Transfer {
 public:
  using Headers = HubResponseHeaders;
  using BodySink = std::function<bool(const char* data, size_t size, const Headers& headers)>;

  Transfer(const Options& options, const std::string& url, bool headOnly, std::stop_token stop)
      : handle_(curl_easy_init()), stop_(std::move(stop)) {
    if (!handle_) throw HubClientError(HubClientError::Kind::network, "Could not start an HTTP transfer");
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
    curl_easy_setopt(handle_, CURLOPT_USERAGENT, "veltran/1.0");
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    // libcurl calls this at least once a second, even while the server sends nothing.
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &Transfer::onTransferInfo);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    if (headOnly) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    // libcurl sends custom headers only to the first host, so the token does not follow a redirect to
    // another server.
    if (options.token)
      requestHeaders_ = curl_slist_append(requestHeaders_, ("Authorization: Bearer " + *options.token).c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, requestHeaders_);
  }
  ~Transfer() {
    curl_slist_free_all(requestHeaders_);
    curl_easy_cleanup(handle_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  void setBodySink(BodySink sink) { sink_ = std::move(sink); }
  void setRangeStart(int64_t offset) {
    curl_easy_setopt(handle_, CURLOPT_RANGE, (std::to_string(offset) + "-").c_str());
  }

  // Runs the request; an exception thrown by the body sink (a progress handler, say) is rethrown here,
  // after libcurl has unwound. Throws MLCancellationError when the stop token ended the transfer.
  CURLcode perform() {
    if (stop_.stop_requested()) throw MLCancellationError();
    CURLcode code = curl_easy_perform(handle_);
    if (sinkFailure_) std::rethrow_exception(sinkFailure_);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) throw MLCancellationError();
    return code;
  }
  const Headers& headers() const { return headers_; }
  std::string failureText(CURLcode code) const {
    return errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* context) {
    static_cast<Transfer*>(context)->headers_.readLine(std::string(data, size * count));
    return size * count;
  }
  static int onTransferInfo(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->stop_.stop_requested() ? 1 : 0;
  }
  static size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    if (!transfer->sink_) return size * count;
    try {
      return transfer->sink_(data, size * count, transfer->headers_) ? size * count : 0;
    } catch (...) {
      transfer->sinkFailure_ = std::current_exception();
      return 0;
    }
  }

  CURL* handle_;
  curl_slist* requestHeaders_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  Headers headers_;
  BodySink sink_;
  std::exception_ptr sinkFailure_;
  std::stop_token stop_;
};

namespace {

// The error for a transfer that libcurl could not complete.
HubClientError transferError(CURLcode code, const std::string& failure, const std::string& what,
                             const std::string& repoId, const std::string& endpoint) {
  if (code == CURLE_OPERATION_TIMEDOUT)
    return {HubClientError::Kind::timedOut, "Fetching " + what + " of " + repoId + " from " + endpoint +
                                                " timed out (" + failure + "); check the connection and try again"};
  if (code == CURLE_WRITE_ERROR)
    return {HubClientError::Kind::fileSystem, "Could not write " + what + " of " + repoId + " to disk"};
  if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)
    return {HubClientError::Kind::incomplete, "The connection closed while fetching " + what + " of " + repoId + " (" +
                                                  failure + "); run the download again to resume"};
  return {HubClientError::Kind::network,
          "Could not reach " + endpoint + " to fetch " + what + " of " + repoId + ": " + failure};
}

}  // namespace

HubClient::HubClient(Options options)
    : options_(std::move(options)), downloadBase_(options_.downloadBase.value_or(defaultDownloadBase())) {
  ensureCurlInitialised();
  if (options_.endpoint.empty() || options_.endpoint == kDefaultEndpoint) options_.endpoint = environmentEndpoint();
  if (!options_.token || options_.token->empty()) options_.token = environmentToken();
  while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
}

std::string HubClient::environmentEndpoint() {
  const char* endpoint = std::getenv("HF_ENDPOINT");
  return endpoint && *endpoint ? endpoint : kDefaultEndpoint;
}

std::optional<std::string> HubClient::environmentToken() {
  const char* token = std::getenv("HF_TOKEN");
  if (!token || !*token) return std::nullopt;
  return std::string(token);
}

HubClient::HubClient(std::optional<fs::path> downloadBase, std::optional<std::string> token, std::string endpoint,
                     bool useBackgroundSession)
    : HubClient(Options{.downloadBase = std::move(downloadBase),
                        .token = std::move(token),
                        .endpoint = std::move(endpoint),
                        .useBackgroundSession = useBackgroundSession,
                        .connectTimeout = Options{}.connectTimeout,
                        .stallTimeout = Options{}.stallTimeout}) {}

fs::path HubClient::defaultDownloadBase() { return userCacheFolder(); }

fs::path HubClient::localRepoLocation(const HubRepo& repo) const {
  checkRelativePath(repo.id, repo.id);
  if (splitPath(repo.id).size() > 2)
    throw HubClientError(HubClientError::Kind::unsafePath,
                         "The repository id \"" + repo.id + "\" is not of the form owner/name");
  return downloadBase_ / "models" / repo.id;
}

std::string HubClient::resolveURL(const HubRepo& repo, const std::string& revision, const std::string& path) const {
  return options_.endpoint + "/" + escapeSegments(repo.id) + "/resolve/" + escapeSegments(revision) + "/" +
         escapeSegments(path);
}

std::vector<std::string> HubClient::getFilenames(const HubRepo& repo, const std::string& revision,
                                                 const std::vector<std::string>& patterns,
                                                 std::stop_token stop) const {
  localRepoLocation(repo);  // rejects a malformed id before it reaches a URL
  std::string url =
      options_.endpoint + "/api/models/" + escapeSegments(repo.id) + "/revision/" + escapeSegments(revision);
  Logging::debug("[HubClient] Listing", repo.id, "at revision", revision);
  Transfer transfer(options_, url, false, stop);
  std::string body;
  transfer.setBodySink([&](const char* data, size_t size, const Transfer::Headers&) {
    body.append(data, size);
    return body.size() <= kMaxListingBytes;
  });
  CURLcode code = transfer.perform();
  if (code != CURLE_OK)
    throw transferError(code, transfer.failureText(code), "the file list", repo.id, options_.endpoint);
  if (transfer.headers().status >= 400)
    throw statusError(transfer.headers().status, "the file list", repo.id, revision);

  std::vector<std::string> matches;
  for (const auto& file : parseRepositoryListing(body, repo.id, options_.endpoint)) {
    bool matched =
        std::any_of(patterns.begin(), patterns.end(), [&](const auto& glob) { return globMatches(glob, file); });
    if (!matched) continue;
    checkRelativePath(file, repo.id);
    matches.push_back(file);
  }
  return matches;
}

HubClient::FileMetadata HubClient::fetchMetadata(const HubRepo& repo, const std::string& revision,
                                                 const std::string& path, std::stop_token stop) const {
  Transfer transfer(options_, resolveURL(repo, revision, path), true, stop);
  CURLcode code = transfer.perform();
  if (code != CURLE_OK) throw transferError(code, transfer.failureText(code), path, repo.id, options_.endpoint);
  const auto& headers = transfer.headers();
  if (headers.status >= 400) throw statusError(headers.status, path, repo.id, revision);
  return {headers.linkedEtag ? headers.linkedEtag : headers.etag, headers.commit,
          headers.linkedSize ? headers.linkedSize : headers.contentLength};
}

namespace {

bool isIdPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

bool isRepositoryId(std::string_view text) {
  size_t slash = text.find('/');
  return slash != std::string_view::npos && isIdPart(text.substr(0, slash)) && isIdPart(text.substr(slash + 1));
}

fs::path safeDestination(const fs::path& repoFolder, const std::string& path) {
  checkRelativePath(path, repoFolder.string());
  fs::path destination = repoFolder / path;
  std::error_code error;
  fs::path resolvedFolder = fs::weakly_canonical(repoFolder, error);
  fs::path resolvedDestination = error ? fs::path() : fs::weakly_canonical(destination, error);
  if (error || !isInside(resolvedFolder, resolvedDestination))
    throw HubClientError(
        HubClientError::Kind::unsafePath,
        "Refusing to write " + destination.string() + ": a symbolic link leads it outside " + repoFolder.string());
  return destination;
}

namespace {

std::optional<std::string> readMetadataEtag(const fs::path& metadataPath) {
  std::ifstream in(metadataPath);
  if (!in) return std::nullopt;
  try {
    auto json = nlohmann::json::parse(in);
    return json.at("etag").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

int64_t fileSize(const fs::path& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

}  // namespace

bool HubClient::isUpToDate(const fs::path& destination, const fs::path& metadataPath, const FileMetadata& remote) {
  return fs::is_regular_file(destination) && remote.etag && readMetadataEtag(metadataPath) == remote.etag &&
         (!remote.size || fileSize(destination) == *remote.size);
}

int64_t HubClient::fetchToPartial(const HubRepo& repo, const std::string& revision, const std::string& path,
                                  const fs::path& partial, int64_t offset, Progress& fileProgress,
                                  const std::function<void()>& reportProgress, std::stop_token stop) const {
  Logging::debug("[HubClient] Downloading " + path + " from " + repo.id + (offset > 0 ? " (resuming)" : ""));
  Transfer transfer(options_, resolveURL(repo, revision, path), false, stop);
  if (offset > 0) transfer.setRangeStart(offset);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(nullptr, &std::fclose);
  int64_t written = offset;
  transfer.setBodySink([&](const char* data, size_t size, const Transfer::Headers& headers) {
    if (headers.status < 200 || headers.status >= 300) return true;  // an error page, not file content
    if (!out) {
      // A server that ignores the range sends the whole file again.
      bool appending = headers.status == 206;
      out.reset(std::fopen(partial.c_str(), appending ? "ab" : "wb"));
      if (!appending) written = 0;
      if (!out) return false;
      // Unbuffered: each chunk reaches the file as it arrives, so a killed process loses none of it.
      std::setvbuf(out.get(), nullptr, _IONBF, 0);
    }
    if (std::fwrite(data, 1, size, out.get()) != size) return false;
    written += static_cast<int64_t>(size);
    fileProgress.setCompletedUnitCount(std::min(written, fileProgress.totalUnitCount() - 1));
    reportProgress();
    return true;
  });
  CURLcode code = transfer.perform();
  bool opened = out != nullptr;
  bool closed = !opened || std::fclose(out.release()) == 0;
  if (code != CURLE_OK) throw transferError(code, transfer.failureText(code), path, repo.id, options_.endpoint);
  if (transfer.headers().status >= 400) throw statusError(transfer.headers().status, path, repo.id, revision);
  if (!closed) throw HubClientError(HubClientError::Kind::fileSystem, "Could not write " + partial.string());
  if (!opened) std::ofstream(partial, std::ios::binary | std::ios::app).flush();  // an empty file
  return transfer.headers().rangeTotal.value_or(written);
}

void HubClient::downloadFile(const HubRepo& repo, const std::string& revision, const std::string& path,
                             const fs::path& repoFolder, Progress& fileProgress,
                             const std::function<void()>& reportProgress, std::stop_token stop) const {
  fs::path destination = safeDestination(repoFolder, path);
  fs::path metadataPath = safeDestination(repoFolder, ".cache/" + path + ".metadata");
  FileMetadata remote = fetchMetadata(repo, revision, path, stop);
  fileProgress.setTotalUnitCount(std::max<int64_t>(remote.size.value_or(1), 1));
  if (isUpToDate(destination, metadataPath, remote)) {
    Logging::debug("[HubClient] Up to date: " + path);
    fileProgress.setCompletedUnitCount(fileProgress.totalUnitCount());
    reportProgress();
    return;
  }

  // Each server version of the file has its own partial file, so a resumed download never mixes versions.
  fs::path partial = destination;
  partial += "." + shortHash(remote.etag.value_or(remote.commit.value_or(revision))) + kIncompleteSuffix;
  fs::create_directories(destination.parent_path());
  int64_t offset = fileSize(partial);
  // Without a known size a partial file cannot be checked, so it is fetched again from the start.
  if (!remote.size || offset > *remote.size) {
    fs::remove(partial);
    offset = 0;
  }
  if (!remote.size || offset < *remote.size) {
    int64_t total = fetchToPartial(repo, revision, path, partial, offset, fileProgress, reportProgress, stop);
    remote.size = remote.size.value_or(total);
  }

  int64_t received = fileSize(partial);
  if (received != *remote.size) {
    if (received > *remote.size) fs::remove(partial);
    throw HubClientError(HubClientError::Kind::incomplete, "Received " + std::to_string(received) + " of " +
                                                               std::to_string(*remote.size) + " bytes of " + path +
                                                               " from " + repo.id + "; run the download again");
  }
  fs::rename(partial, destination);
  nlohmann::json metadata = {
      {"etag", remote.etag.value_or("")}, {"commit", remote.commit.value_or("")}, {"size", *remote.size}};
  writeFileAtomically(metadataPath, metadata.dump());
  fileProgress.setCompletedUnitCount(fileProgress.totalUnitCount());
  reportProgress();
}

fs::path HubClient::snapshot(const HubRepo& repo, const std::string& revision, const std::vector<std::string>& patterns,
                             const ProgressHandler& progressHandler, std::stop_token stop) const {
  fs::path folder = localRepoLocation(repo);
  std::vector<std::string> files = getFilenames(repo, revision, patterns, stop);
  for (const auto& file : files) safeDestination(folder, file);  // refuse before writing anything

  auto progress = std::make_shared<Progress>(static_cast<int64_t>(std::max<size_t>(files.size(), 1)));
  if (files.empty()) progress->setCompletedUnitCount(1);
  auto report = [&] {
    if (progressHandler) progressHandler(*progress);
  };
  try {
    for (const auto& file : files) {
      auto fileProgress = std::make_shared<Progress>(1);
      progress->addChild(fileProgress, 1);
      downloadFile(repo, revision, file, folder, *fileProgress, report, stop);
    }
  } catch (const fs::filesystem_error& error) {
    throw HubClientError(HubClientError::Kind::fileSystem,
                         "Could not store files of " + repo.id + " in " + folder.string() + ": " + error.what());
  }
  report();
  return folder;
}

}  // namespace quorvane
