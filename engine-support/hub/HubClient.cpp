/*
 * Fetches the files of a model repository over HTTP with libcurl and keeps them in a local folder.
 * snapshot lists the files that match the patterns, checks their paths, and passes them one by one
 * to downloadFile, which asks for the current version, skips a file already in place, streams the
 * rest into a partial file, checks it and moves it to its destination. Requests go through
 * retrying, which repeats them only while the HubClientError they raise is transient. A file's
 * metadata record is written after the file itself, since later runs rely on that record to skip
 * the download.
 */
#include "engine-support/hub/HubClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine-support/base/AtomicFile.h"
#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubResponses.h"
#include "engine-support/hub/PartialDownload.h"
#include "engine-support/runtime/MLModel.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// 32 << 20 is 33,554,432 bytes. A file list that grows beyond this is cut off by its body sink,
// which keeps memory use bounded.
constexpr size_t kMaxListingBytes = 32 << 20;
constexpr long kMaxRedirects = 10;
constexpr const char* kIncompleteSuffix = ".incomplete";

// libcurl's global set-up has to happen before handles are used, and older libcurl builds do not
// make it thread-safe, so call_once guards it however many clients are constructed.
void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(path);
  while (std::getline(stream, part, '/')) parts.push_back(part);
  // getline reports no empty part after a final slash, so it is added here: "a/b/" gives "a", "b"
  // and "". checkRelativePath depends on that empty part to reject a trailing slash.
  if (!path.empty() && path.back() == '/') parts.emplace_back();
  return parts;
}

// Lexical checks on a path from the server: relative, forward slashes, no empty, "." or ".." parts.
void checkRelativePath(const std::string& path, const std::string& repoId) {
  // A NUL would end the name early in C interfaces, so the name checked and the name used could
  // differ. A backslash is refused because some platforms treat it as a separator.
  bool unsafe = path.empty() || path.front() == '/' || path.find('\\') != std::string::npos ||
                path.find('\0') != std::string::npos;
  // The comparison is by whole part: "a/../b" and "a//b" are refused, while "a..b" passes.
  for (const auto& part : splitPath(path)) unsafe = unsafe || part.empty() || part == "." || part == "..";
  if (unsafe)
    throw HubClientError(HubClientError::Kind::unsafePath, "Refusing the file name \"" + path + "\" listed by " +
                                                               repoId +
                                                               ": it would be stored outside the repository folder");
}

// Compares path components rather than characters, so "/a/bc" is not inside "/a/b". The folder
// counts as inside itself. Both paths must already be resolved, because ".." and links are not
// interpreted here.
bool isInside(const fs::path& folder, const fs::path& candidate) {
  auto [folderEnd, candidateEnd] = std::mismatch(folder.begin(), folder.end(), candidate.begin(), candidate.end());
  return folderEnd == folder.end();
}

// Encodes the parts separately so that the slashes between them survive: "my dir/a#b" becomes
// "my%20dir/a%23b".
std::string escapeSegments(const std::string& path) {
  std::string escaped;
  bool first = true;
  for (const auto& part : splitPath(path)) {
    char* encoded = curl_easy_escape(nullptr, part.c_str(), static_cast<int>(part.size()));
    escaped += (first ? "" : "/") + std::string(encoded ? encoded : "");
    // The encoded text is allocated by libcurl and must be released with curl_free, which also
    // accepts null.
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

}  // namespace

std::ostream& operator<<(std::ostream& out, const HubRepo& repo) {
  return out << "Repo(id: " << repo.id << ", type: models)";
}

// The base class is initialised before the members, so what() is built from the problem and advice
// before they are moved away.
HubClientError::HubClientError(Kind kind, std::string problem, std::string reason, std::string advice, long httpStatus,
                               std::optional<std::chrono::seconds> retryAfter)
    : std::runtime_error(advice.empty() ? problem : problem + "; " + advice),
      kind_(kind),
      problem_(std::move(problem)),
      reason_(std::move(reason)),
      advice_(std::move(advice)),
      httpStatus_(httpStatus),
      retryAfter_(retryAfter) {}

bool HubClientError::isTransient() const {
  switch (kind_) {
    case Kind::timedOut:
    case Kind::incomplete:
    case Kind::rateLimited: return true;
    // 501 and 505 say that the server does not support the request, which repeating it would not
    // change; a 503, by contrast, is tried again.
    case Kind::serverError: return httpStatus_ >= 500 && httpStatus_ != 501 && httpStatus_ != 505;
    default: return false;
  }
}

// Puts the attempt count into the problem text and keeps the kind, status and retry time, so
// callers can still tell errors apart by kind. The constructor appends the advice after it.
HubClientError HubClientError::afterAttempts(int attempts) const {
  return {kind_,       problem_ + "; gave up after " + std::to_string(attempts) + " attempts",
          reason_,     advice_,
          httpStatus_, retryAfter_};
}

// What the service says about one file version.
struct HubClient::FileMetadata {
  // The fields are optional because a server may leave out the headers they come from;
  // downloadFile has a fallback for each.
  std::optional<std::string> etag;
  std::optional<std::string> commit;
  std::optional<int64_t> size;
};

// One HTTP request: libcurl handle, collected response headers, body delivered to a sink.
class HubClient::Transfer {
 public:
  using Headers = HubResponseHeaders;
  using BodySink = std::function<bool(const char* data, size_t size, const Headers& headers)>;

  // Sets up the whole request except the range and the body sink, which callers add before
  // perform. libcurl copies the string options, so temporaries are fine there, but it keeps the
  // raw pointers to this object, its error buffer and the header list; that is why the class
  // cannot be copied.
  Transfer(const Options& options, const std::string& url, bool headOnly, std::stop_token stop)
      : handle_(curl_easy_init()), stop_(std::move(stop)) {
    if (!handle_) throw HubClientError(HubClientError::Kind::network, "Could not start an HTTP transfer");
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    // Without this, libcurl may use signals for name lookup time-outs, which does not work well in
    // a program with several threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    // Together with the next option, this ends a transfer that stays below 1 byte per second for
    // the stall time-out. No limit is set on the total time, so a slow but steady large download
    // can finish.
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
    // Progress callbacks are off by default; without this line onTransferInfo would not run and a
    // stop request would go unnoticed during a transfer.
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    if (headOnly) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    // libcurl sends custom headers only to the first host, so the token does not follow a redirect to
    // another server.
    if (options.token)
      requestHeaders_ = curl_slist_append(requestHeaders_, ("Authorization: Bearer " + *options.token).c_str());
    // libcurl does not copy this list, so it has to stay alive until the transfer is over; the
    // destructor frees it.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, requestHeaders_);
  }
  ~Transfer() {
    curl_slist_free_all(requestHeaders_);
    curl_easy_cleanup(handle_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The sink answers false to abort the transfer, which perform then reports as CURLE_WRITE_ERROR.
  // Without a sink the body is read and thrown away.
  void setBodySink(BodySink sink) { sink_ = std::move(sink); }
  // Asks for everything from the offset to the end: 100 becomes the range "100-". The server may
  // ignore it, so the sink has to look at the status.
  void setRangeStart(int64_t offset) {
    curl_easy_setopt(handle_, CURLOPT_RANGE, (std::to_string(offset) + "-").c_str());
  }

  // Runs the request; an exception thrown by the body sink (a progress handler, say) is rethrown here,
  // after libcurl has unwound. Throws MLCancellationError when the stop token ended the transfer.
  CURLcode perform() {
    if (stop_.stop_requested()) throw MLCancellationError();
    CURLcode code = curl_easy_perform(handle_);
    // This comes before the code is looked at, because a throwing sink also makes libcurl report a
    // write error, and transferError would present that as a disk problem.
    if (sinkFailure_) std::rethrow_exception(sinkFailure_);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop_.stop_requested()) throw MLCancellationError();
    return code;
  }
  const Headers& headers() const { return headers_; }
  // libcurl fills the buffer only for some failures; otherwise the general text for the code is
  // used.
  std::string failureText(CURLcode code) const {
    return errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(code));
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* context) {
    static_cast<Transfer*>(context)->headers_.readLine(std::string(data, size * count));
    // Returning a count other than the one received would make libcurl abort the transfer.
    return size * count;
  }
  static int onTransferInfo(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero answer ends the transfer with CURLE_ABORTED_BY_CALLBACK, which perform turns into
    // a cancellation.
    return static_cast<Transfer*>(context)->stop_.stop_requested() ? 1 : 0;
  }
  static size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    if (!transfer->sink_) return size * count;
    // An exception must not travel through libcurl's C frames, so it is stored here and the 0
    // returned below makes libcurl stop.
    try {
      return transfer->sink_(data, size * count, transfer->headers_) ? size * count : 0;
    } catch (...) {
      transfer->sinkFailure_ = std::current_exception();
      return 0;
    }
  }

  CURL* handle_;
  curl_slist* requestHeaders_ = nullptr;
  // libcurl writes here during the transfer, so the buffer has to live as long as the handle. It
  // starts out empty, which failureText relies on.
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
  using Kind = HubClientError::Kind;
  // The kind chosen here decides whether retrying goes on: time-outs and dropped connections are
  // transient, while write errors and the remaining codes, such as a failed name lookup, end the
  // download at once.
  if (code == CURLE_OPERATION_TIMEDOUT)
    return {Kind::timedOut, "Fetching " + what + " of " + repoId + " from " + endpoint + " timed out (" + failure + ")",
            failure, "check the connection and try again"};
  if (code == CURLE_WRITE_ERROR)
    return {Kind::fileSystem, "Could not write " + what + " of " + repoId + " to disk"};
  if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING)
    return {Kind::incomplete, "The connection closed while fetching " + what + " of " + repoId + " (" + failure + ")",
            failure, "run the download again to resume"};
  return {Kind::network, "Could not reach " + endpoint + " to fetch " + what + " of " + repoId + ": " + failure};
}

// Shows one decimal, so 1500 ms reads "1.5 s".
std::string secondsText(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(wait.count()) / 1000);
  return text;
}

// Runs `attempt` (one request) until it succeeds, fails for good, or has been tried policy.attempts
// times, waiting between tries as the policy (or the service's Retry-After) says.
template <typename Attempt>
auto retrying(const RetryPolicy& policy, const std::string& what, const std::string& repoId, std::stop_token stop,
              Attempt&& attempt) -> decltype(attempt()) {
  // One generator per thread needs no lock, and separate seeds spread out the waits of clients
  // that failed at the same moment.
  thread_local std::mt19937 random{std::random_device{}()};
  // Counts from 1, so a policy of 3 attempts makes at most three requests with two waits between
  // them.
  for (int tried = 1;; ++tried) {
    try {
      return attempt();
    } catch (const HubClientError& error) {
      // Only HubClientError is caught here; exceptions of other types leave the loop directly.
      if (!error.isTransient()) throw;
      if (tried >= policy.attempts) {
        // After a single attempt the error is passed on unchanged, since an attempt count would
        // tell the user nothing.
        if (tried > 1) throw error.afterAttempts(tried);
        throw;
      }
      // The longer wait wins: if the policy says 2 s and the service asks for 30 s, the wait is 30
      // s. A missing Retry-After counts as 0.
      auto wait = std::max<std::chrono::milliseconds>(
          policy.delayBefore(tried + 1, std::uniform_real_distribution<double>(0, 1)(random)),
          error.retryAfter().value_or(std::chrono::seconds(0)));
      Logging::info("[HubClient] Fetching " + what + " of " + repoId + " failed (" + error.reason() +
                    "); trying again in " + secondsText(wait) + ", attempt " + std::to_string(tried + 1) + " of " +
                    std::to_string(policy.attempts));
      // sleep answers false when the stop request arrived, so a cancelled download does not sit
      // out the remaining wait.
      if (!ConcurrencyUtilities::sleep(wait, stop)) throw MLCancellationError();
    }
  }
}

}  // namespace

HubClient::HubClient(Options options)
    : options_(std::move(options)), downloadBase_(options_.downloadBase.value_or(defaultDownloadBase())) {
  ensureCurlInitialised();
  // An endpoint other than the default wins over HF_ENDPOINT; an empty or default one gives way to
  // it. Trailing slashes are removed afterwards, whatever the source, because the address builders
  // add their own.
  if (options_.endpoint.empty() || options_.endpoint == kDefaultEndpoint) options_.endpoint = environmentEndpoint();
  // An empty token counts as none, so that no empty Authorization header is sent.
  if (!options_.token || options_.token->empty()) options_.token = environmentToken();
  while (!options_.endpoint.empty() && options_.endpoint.back() == '/') options_.endpoint.pop_back();
}

std::string HubClient::environmentEndpoint() {
  const char* endpoint = std::getenv("HF_ENDPOINT");
  // A variable that is set but empty is treated like one that is not set.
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
                        .stallTimeout = Options{}.stallTimeout,
                        .retry = {}}) {}

fs::path HubClient::defaultDownloadBase() { return userCacheFolder(); }

// The id becomes part of a path on disk, so it gets the same lexical check as file names and may
// have one or two parts. "owner/name" is stored under models/owner/name in the download base.
fs::path HubClient::localRepoLocation(const HubRepo& repo) const {
  checkRelativePath(repo.id, repo.id);
  if (splitPath(repo.id).size() > 2)
    throw HubClientError(HubClientError::Kind::unsafePath,
                         "The repository id \"" + repo.id + "\" is not of the form owner/name");
  return downloadBase_ / "models" / repo.id;
}

// For revision "main" and path "a b.json" of owner/name this gives the endpoint followed by
// "/owner/name/resolve/main/a%20b.json".
std::string HubClient::resolveURL(const HubRepo& repo, const std::string& revision, const std::string& path) const {
  return options_.endpoint + "/" + escapeSegments(repo.id) + "/resolve/" + escapeSegments(revision) + "/" +
         escapeSegments(path);
}

// Makes one request only; listFiles wraps it in retrying, and a new body is collected on each try.
std::string HubClient::fetchListing(const HubRepo& repo, const std::string& revision, std::stop_token stop) const {
  // blobs=true adds each file's size, and the SHA-256 of large files, to check downloads against.
  std::string url = options_.endpoint + "/api/models/" + escapeSegments(repo.id) + "/revision/" +
                    escapeSegments(revision) + "?blobs=true";
  Transfer transfer(options_, url, false, stop);
  std::string body;
  transfer.setBodySink([&](const char* data, size_t size, const Transfer::Headers&) {
    body.append(data, size);
    // Answering false once the limit is passed aborts the transfer, so a longer list ends in an
    // error rather than being cut short unnoticed.
    return body.size() <= kMaxListingBytes;
  });
  CURLcode code = transfer.perform();
  if (code != CURLE_OK)
    throw transferError(code, transfer.failureText(code), "the file list", repo.id, options_.endpoint);
  const auto& headers = transfer.headers();
  // libcurl counts an HTTP error page as a completed transfer, so the status has to be checked
  // separately.
  if (headers.status >= 400) throw statusError(headers.status, "the file list", repo.id, revision, headers.retryAfter);
  return body;
}

std::vector<HubListedFile> HubClient::listFiles(const HubRepo& repo, const std::string& revision,
                                                const std::vector<std::string>& patterns,
                                                std::stop_token stop) const {
  localRepoLocation(repo);  // rejects a malformed id before it reaches a URL
  Logging::debug("[HubClient] Listing", repo.id, "at revision", revision);
  std::string body =
      retrying(options_.retry, "the file list", repo.id, stop, [&] { return fetchListing(repo, revision, stop); });
  std::vector<HubListedFile> matches;
  for (auto& file : parseRepositoryListing(body, repo.id, options_.endpoint)) {
    // With no patterns nothing matches, so the result is empty rather than the whole repository.
    bool matched =
        std::any_of(patterns.begin(), patterns.end(), [&](const auto& glob) { return globMatches(glob, file.path); });
    if (!matched) continue;
    // Checked only for files that were asked for: an unacceptable name elsewhere in the repository
    // does not block the download, but one among the matches fails the whole list.
    checkRelativePath(file.path, repo.id);
    matches.push_back(std::move(file));
  }
  return matches;
}

std::vector<std::string> HubClient::getFilenames(const HubRepo& repo, const std::string& revision,
                                                 const std::vector<std::string>& patterns,
                                                 std::stop_token stop) const {
  std::vector<std::string> paths;
  for (auto& file : listFiles(repo, revision, patterns, stop)) paths.push_back(std::move(file.path));
  return paths;
}

// Sends a HEAD request, so the version and size are learnt without transferring the content.
HubClient::FileMetadata HubClient::fetchMetadata(const HubRepo& repo, const std::string& revision,
                                                 const std::string& path, std::stop_token stop) const {
  Transfer transfer(options_, resolveURL(repo, revision, path), true, stop);
  CURLcode code = transfer.perform();
  if (code != CURLE_OK) throw transferError(code, transfer.failureText(code), path, repo.id, options_.endpoint);
  const auto& headers = transfer.headers();
  if (headers.status >= 400) throw statusError(headers.status, path, repo.id, revision, headers.retryAfter);
  // The linked values take precedence over the plain etag and content length. The two choices are
  // independent, so a linked etag can be paired with a plain length.
  return {headers.linkedEtag ? headers.linkedEtag : headers.etag, headers.commit,
          headers.linkedSize ? headers.linkedSize : headers.contentLength};
}

namespace {

bool isIdPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  // The parameter is unsigned because isalnum is undefined for negative values, which a plain char
  // above 0x7F could produce.
  return std::all_of(part.begin(), part.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

// Accepts exactly one slash: in "a/b/c" the text after the first slash still contains one, which
// isIdPart refuses. A bare "name" is refused too, although localRepoLocation accepts it.
bool isRepositoryId(std::string_view text) {
  size_t slash = text.find('/');
  return slash != std::string_view::npos && isIdPart(text.substr(0, slash)) && isIdPart(text.substr(slash + 1));
}

// Checks the path twice, first as text and then with symbolic links resolved. If "data" in the
// repository folder links to /tmp, "data/x" passes the first check but resolves to /tmp/x and is
// refused by the second. The weak form is needed because the file usually does not exist yet. The
// caller gets the unresolved path.
fs::path safeDestination(const fs::path& repoFolder, const std::string& path) {
  checkRelativePath(path, repoFolder.string());
  fs::path destination = repoFolder / path;
  std::error_code error;
  fs::path resolvedFolder = fs::weakly_canonical(repoFolder, error);
  // The second call would clear the error of the first, so it runs only when the first succeeded.
  fs::path resolvedDestination = error ? fs::path() : fs::weakly_canonical(destination, error);
  if (error || !isInside(resolvedFolder, resolvedDestination))
    throw HubClientError(
        HubClientError::Kind::unsafePath,
        "Refusing to write " + destination.string() + ": a symbolic link leads it outside " + repoFolder.string());
  return destination;
}

namespace {

// A missing file, damaged JSON or an etag that is not text all give nothing, which isUpToDate
// takes as out of date, so the file is fetched again.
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

// Needs an etag from the service; without one the file does not count as current. When the size is
// unknown, the matching etag is enough.
bool isUpToDate(const fs::path& destination, const fs::path& metadataPath, const std::optional<std::string>& etag,
                std::optional<int64_t> size) {
  return fs::is_regular_file(destination) && etag && readMetadataEtag(metadataPath) == etag &&
         (!size || fileSize(destination) == *size);
}

// Raises the file's completed count to `bytes`, short of the total until the file is in place, and
// never lowers it: a transfer that starts over keeps the bar where it was.
void advance(Progress& fileProgress, int64_t bytes) {
  // With a total of 100, receiving all 100 bytes shows 99 until downloadFile's finish sets the
  // last unit. When the size is unknown the total is 1, so nothing is shown before the end.
  int64_t shown = std::min(bytes, fileProgress.totalUnitCount() - 1);
  if (shown > fileProgress.completedUnitCount()) fileProgress.setCompletedUnitCount(shown);
}

// The error for an answer whose range is not the one asked for; the partial file is restarted.
HubClientError unexpectedRange(const std::string& path, const std::string& repoId, int64_t offset) {
  // The incomplete kind is transient, so retrying asks again, this time without a range because
  // the partial file is empty.
  return {HubClientError::Kind::incomplete,
          "The answer for " + path + " of " + repoId + " did not start at byte " + std::to_string(offset),
          "unexpected Content-Range", "run the download again"};
}

}  // namespace

// Makes one request that continues where the partial file ends. Bytes received before a failure
// stay in it, so the next try asks only for the rest.
void HubClient::fetchInto(PartialDownload& partial, const HubRepo& repo, const std::string& revision,
                          const std::string& path, std::optional<int64_t> size, Progress& fileProgress,
                          const std::function<void()>& reportProgress, std::stop_token stop) const {
  const int64_t offset = partial.size();
  Logging::debug("[HubClient] Downloading " + path + " from " + repo.id + (offset > 0 ? " (resuming)" : ""));
  Transfer transfer(options_, resolveURL(repo, revision, path), false, stop);
  if (offset > 0) transfer.setRangeStart(offset);
  bool started = false;
  transfer.setBodySink([&](const char* data, size_t count, const Transfer::Headers& headers) {
    if (headers.status < 200 || headers.status >= 300) return true;  // an error page, not file content
    // The answer is judged once, at its first piece of content and before anything is appended, so
    // bytes from the wrong position do not get into the partial file.
    if (!started) {
      started = true;
      if (headers.status != 206) {
        partial.restart();  // a server that ignores the range sends the whole file again
      } else if (!headers.contentRange || headers.contentRange->first != offset ||
                 (size && headers.contentRange->total && *headers.contentRange->total != *size)) {
        // Emptying the file before throwing matters: the next try then starts at offset 0 instead
        // of repeating the same range.
        partial.restart();
        throw unexpectedRange(path, repo.id, offset);
      }
    }
    partial.append({data, count});
    advance(fileProgress, partial.size());
    reportProgress();
    return true;
  });
  CURLcode code = transfer.perform();
  if (code != CURLE_OK) throw transferError(code, transfer.failureText(code), path, repo.id, options_.endpoint);
  const auto& headers = transfer.headers();
  // The sink skipped the body of an error page, so the partial file is unchanged when this throws.
  if (headers.status >= 400) throw statusError(headers.status, path, repo.id, revision, headers.retryAfter);
}

namespace {

// Throws, removing the partial file, when the complete transfer is not the file the list promised.
void checkAgainstListing(PartialDownload& partial, const HubListedFile& file, std::optional<int64_t> size,
                         const std::string& repoId) {
  // Discards the partial file before building the error; otherwise the next run would find the
  // damaged bytes and try to continue from them.
  auto mismatch = [&](const std::string& problem) {
    partial.discard();
    return HubClientError(HubClientError::Kind::corrupted,
                          problem + "; the download was discarded, run it again (if this repeats, the service is "
                                    "sending damaged data)");
  };
  // The size is compared first because it costs nothing, while the digest may depend on the whole
  // content.
  if (size && partial.size() != *size)
    throw mismatch("Received " + std::to_string(partial.size()) + " bytes of " + file.path + " from " + repoId +
                   " instead of the " + std::to_string(*size) + " its file list promised");
  if (file.sha256) {
    std::string digest = partial.digest();
    if (digest != *file.sha256)
      throw mismatch("The bytes received of " + file.path + " from " + repoId + " have the SHA-256 " + digest +
                     ", not the " + *file.sha256 + " of its file list");
  }
}

}  // namespace

// Brings one file up to date. The order matters: learn the remote version, return early if the
// local copy matches, gain the partial file, fetch, check, move into place, and write the metadata
// last.
void HubClient::downloadFile(const HubRepo& repo, const std::string& revision, const HubListedFile& file,
                             const fs::path& repoFolder, Progress& fileProgress,
                             const std::function<void()>& reportProgress, std::stop_token stop) const {
  const std::string& path = file.path;
  fs::path destination = safeDestination(repoFolder, path);
  // For "a/b.json" this is ".cache/a/b.json.metadata" in the repository folder. It goes through
  // the same check as the file because links could lead this folder elsewhere too.
  fs::path metadataPath = safeDestination(repoFolder, ".cache/" + path + ".metadata");
  FileMetadata remote =
      retrying(options_.retry, path, repo.id, stop, [&] { return fetchMetadata(repo, revision, path, stop); });
  const std::optional<int64_t> size = file.size ? file.size : remote.size;
  // The total is at least 1, so an empty file or one of unknown size still has a unit to complete.
  fileProgress.setTotalUnitCount(std::max<int64_t>(size.value_or(1), 1));
  auto finish = [&] {
    fileProgress.setCompletedUnitCount(fileProgress.totalUnitCount());
    reportProgress();
  };
  if (isUpToDate(destination, metadataPath, remote.etag, size)) {
    Logging::debug("[HubClient] Up to date: " + path);
    return finish();
  }

  // Each server version of the file has its own partial file, so a resumed download never mixes versions.
  fs::path partialPath = destination;
  // The name ends in 16 hex digits and the suffix. They come from the etag, or else the commit, or
  // else the revision as requested.
  partialPath += "." + shortHash(remote.etag.value_or(remote.commit.value_or(revision))) + kIncompleteSuffix;
  fs::create_directories(destination.parent_path());
  std::optional<PartialDownload> partial = PartialDownload::open(partialPath, stop, [&] {
    Logging::info("[HubClient] Waiting for another download of " + path + " of " + repo.id + " to finish");
  });
  // An open that yields no partial file is treated as a stop request made during the wait.
  if (!partial) throw MLCancellationError();
  // Checked again because the files on disk may have changed since the first check, while this
  // call was waiting.
  if (isUpToDate(destination, metadataPath, remote.etag, size)) {  // the other download brought it
    partial->discard();
    return finish();
  }
  // Without a known size a partial file cannot be checked, so it is fetched again from the start.
  if (!size || partial->size() > *size) partial->restart();
  if (file.sha256) partial->keepDigest();
  // Shows the bytes kept from an earlier run before the first request is made.
  advance(fileProgress, partial->size());
  // The size is read again on every try, so a retry resumes after the bytes already stored. A
  // partial file that is already complete, or a file of size 0, needs no request.
  retrying(options_.retry, path, repo.id, stop, [&] {
    if (!size || partial->size() < *size)
      fetchInto(*partial, repo, revision, path, size, fileProgress, reportProgress, stop);
  });
  // Has to come before the move, so that content failing the check does not replace the existing
  // file.
  checkAgainstListing(*partial, file, size, repo.id);
  partial->moveTo(destination);
  nlohmann::json metadata = {
      {"etag", remote.etag.value_or("")}, {"commit", remote.commit.value_or("")}, {"size", partial->size()}};
  fs::create_directories(metadataPath.parent_path());
  // Written after the move: if the program ends in between, the record is missing or holds the old
  // etag, and the next run fetches the file again instead of trusting a record without its file.
  writeFileAtomically(metadataPath, metadata.dump());
  finish();
}

fs::path HubClient::snapshot(const HubRepo& repo, const std::string& revision, const std::vector<std::string>& patterns,
                             const ProgressHandler& progressHandler, std::stop_token stop) const {
  fs::path folder = localRepoLocation(repo);
  std::vector<HubListedFile> files = listFiles(repo, revision, patterns, stop);
  for (const auto& file : files) safeDestination(folder, file.path);  // refuse before writing anything

  // One unit per file, whatever its size: with 4 files, a finished file adds a quarter. An empty
  // list gets one unit, completed at once, so the total is not 0.
  auto progress = std::make_shared<Progress>(static_cast<int64_t>(std::max<size_t>(files.size(), 1)));
  if (files.empty()) progress->setCompletedUnitCount(1);
  auto report = [&] {
    if (progressHandler) progressHandler(*progress);
  };
  try {
    for (const auto& file : files) {
      auto fileProgress = std::make_shared<Progress>(1);
      // Attached before the download starts, so the reports made during it already include this
      // file's share.
      progress->addChild(fileProgress, 1);
      downloadFile(repo, revision, file, folder, *fileProgress, report, stop);
    }
  } catch (const fs::filesystem_error& error) {
    // Only file system errors are translated; HubClientError and cancellation pass through
    // unchanged. Files finished earlier stay in place, and the next run can skip them.
    throw HubClientError(HubClientError::Kind::fileSystem,
                         "Could not store files of " + repo.id + " in " + folder.string() + ": " + error.what());
  }
  // When no file matched, this is the only report the handler receives.
  report();
  return folder;
}

}  // namespace quorvane
