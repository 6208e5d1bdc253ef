#pragma once
// A model repository server for tests: speaks the parts of the Hub HTTP protocol the client uses
// (listing, resolve with HEAD/GET and byte ranges, redirects) on 127.0.0.1, serving every folder
// root/<owner>/<name> as repository "<owner>/<name>". Switches inject failures. The server owns one
// accept thread and one thread per connection; switches and the request log may be used from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HubServer {
 public:
  // The next `count` listings and file requests (HEAD and GET) are answered with `status` instead.
  struct Failures {
    int status = 0;
    int count = 0;
    std::optional<int> retryAfterSeconds;  // sent as Retry-After
  };

  struct Switches {
    int listingStatus = 0;                     // answer listings with this HTTP status instead
    int fileStatus = 0;                        // answer resolve requests (HEAD and GET) with this status instead
    Failures failNext;
    std::optional<size_t> dropAfterBytes;      // file bodies: close the connection after this many bytes…
    bool dropOnce = true;                      // …only on the next GET (likewise a stall), or on every GET
    bool dropFirstTransfers = false;           // each file's first GET closes at a random offset of its body
    unsigned dropSeed = 0;                     // …drawn from this seed and the file's path
    bool resetConnections = false;             // dropped connections end with a TCP reset, not a close
    bool stallFiles = false;                   // file bodies: send the headers (and dropAfterBytes bytes), then nothing
    bool redirectFiles = false;                // resolve answers 302 to /cdn/..., with X-Linked-* headers
    bool ignoreRanges = false;                 // answer range requests with the whole file (200)
    bool corruptRanges = false;                // range answers (206) carry one changed byte
    bool misreportSizes = false;               // listings give every file one byte more than it has
    std::optional<size_t> chunkBytes;          // file bodies go out in pieces of this size…
    std::chrono::milliseconds chunkPause{0};   // …with this pause after each
    std::vector<std::string> extraListing;     // names added to every listing (they do not exist)
    std::optional<std::string> requiredToken;  // 401 unless "Authorization: Bearer <token>"
  };

  struct Request {
    std::string method;
    std::string target;
    std::string range;          // the Range header, "" when absent
    std::string authorization;  // the Authorization header, "" when absent
  };

  explicit HubServer(std::filesystem::path root);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // Listens on a free port of 127.0.0.1 and answers it. Throws std::runtime_error when it cannot.
  int start();
  void stop();
  std::string endpoint() const;  // "http://127.0.0.1:<port>"

  // Also forgets which files had their first transfer dropped and how many failures were answered.
  void setSwitches(Switches switches);
  std::vector<Request> requests() const;
  // How many requests had this method and a target beginning with `targetPrefix`.
  size_t countRequests(const std::string& method, const std::string& targetPrefix = "") const;
  void clearRequests();

  // The ETag the server gives a file's bytes (quoted).
  static std::string etagFor(const std::string& bytes);

 private:
  enum class Ending { close, reset };

  void acceptLoop();
  void serve(int client);
  Ending answer(int client, const Request& request);
  std::string listing(const std::string& repo, bool withBlobs, const Switches& switches) const;
  // The SHA-256 of a large file, computed again only when its size or time changes.
  std::string largeFileHash(const std::filesystem::path& file) const;
  Ending sendFile(int client, const Request& request, const std::string& relative, bool redirected);
  // Where this GET of `relative` closes early, if it does; consumes the once-only switches.
  std::optional<size_t> dropPoint(const Request& request, const std::string& relative, size_t bodySize);
  bool stopping() const { return stopping_.load(); }

  std::filesystem::path root_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::thread> connections_;
  Switches switches_;
  int failuresAnswered_ = 0;
  std::set<std::string> droppedFiles_;
  mutable std::map<std::string, std::pair<std::string, std::string>> largeFileHashes_;  // path: version, hash
  std::vector<Request> requests_;
};

// Writes `bytes` to root/<repo>/<path>, creating folders.
void writeRepositoryFile(const std::filesystem::path& root, const std::string& repo, const std::string& path,
                         const std::string& bytes);

// The lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256Hex(const std::string& bytes);

// Sample repositories for download tests (the model files hold placeholder bytes, not runnable models):
// - "quorvaneinc/veltran-coreml": variant folders openai_whisper-tiny, openai_whisper-base and
//   openai_whisper-base.en, each with MelSpectrogram, AudioEncoder, TextDecoder and
//   TextDecoderContextPrefill .mlmodelc folders (model.json and weights.safetensors), and a config.json
//   named "veltran-coreml" whose one device ("Mac14") defaults to openai_whisper-tiny;
// - "openai/whisper-base" and "openai/whisper-tiny": tokenizer.json and tokenizer_config.json.
void writeSampleRepositories(const std::filesystem::path& root);

// The bytes of a file; empty when it cannot be read.
std::string readFileBytes(const std::filesystem::path& path);

// `size` bytes of a repeating, position-dependent pattern, so misplaced bytes show.
std::string patternBytes(size_t size, unsigned seed = 0);

// A fresh empty folder under the system's temporary folder; removed by the caller.
std::filesystem::path makeTemporaryFolder(const std::string& prefix);

}  // namespace testsupport
