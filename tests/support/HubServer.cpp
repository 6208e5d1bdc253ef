/*
 * Answers HTTP requests on a loopback port with the listings and files of a folder laid out as
 * owner/name repositories, and misbehaves on demand. One thread accepts connections and gives each
 * its own thread, which reads one request, records it, answers and closes. The switches decide
 * what goes wrong: refusals, redirects, cut, stalled or reset transfers, wrong sizes or bytes. One
 * mutex guards the switches, the recorded requests, the thread list and the hash cache; answers
 * work from copies of the switches, so sending does not hold it. The free functions at the end
 * fill such a folder with repeatable content.
 */
#include "support/HubServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "engine-support/hub/Sha256.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// The one commit reported for every repository, both in listings and in file headers, so that the
// two agree.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
// Ends the reading of a request whose header block does not finish; what came by then is parsed as
// it is.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// The longest wait between two looks at the stop flag, in the accept loop and in stalled
// transfers.
constexpr int kPollMilliseconds = 20;

std::string statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// The socket may take only part of the bytes, so this goes on from where the last call ended.
// MSG_NOSIGNAL turns a client that has left into a false result; without it SIGPIPE would end the
// whole test process.
bool sendAll(int client, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Every answer announces that the connection closes, because serve handles one request per
// connection.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "Connection: close\r\n\r\n";
}

// Without a body of its own the answer is a small JSON error with the status text, such as
// {"error":"Not Found"} for 404.
void sendStatus(int client, int status, const std::string& body = "", std::optional<int> retryAfterSeconds = {}) {
  std::string text = body.empty() ? "{\"error\":\"" + statusText(status) + "\"}" : body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"Content-Length", std::to_string(text.size())}};
  if (retryAfterSeconds) headers.emplace_back("Retry-After", std::to_string(*retryAfterSeconds));
  sendAll(client, head(status, headers) + text);
}

// Files a Hub repository keeps in large-file storage, whose listing entries carry a SHA-256.
bool isLargeFile(const fs::path& file) {
  return file.extension() == ".safetensors" || file.extension() == ".bin";
}

// Turns "%2F" into "/". A percent sign with fewer than two characters after it is copied as it
// stands.
std::string percentDecoded(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Escapes quotes and backslashes only, so the text must hold no control characters.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Refuses an empty path, an absolute one and one with ".." anywhere in it, so even "a..b" is
// refused. The callers check this before they look below the root.
bool safeInside(const std::string& relative) {
  return !relative.empty() && relative.front() != '/' && relative.find("..") == std::string::npos;
}

// Reads up to the blank line that ends the headers and ignores any body. Gives nothing when the
// client closes or fails before that. Only the range and authorization headers are kept, the ones
// that change an answer.
std::optional<HubServer::Request> readRequest(int client) {
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\n") == std::string::npos && data.size() < kMaxRequestBytes) {
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::istringstream lines(data);
  HubServer::Request request;
  std::string line;
  std::getline(lines, line);
  std::istringstream requestLine(line);
  requestLine >> request.method >> request.target;
  while (std::getline(lines, line) && line != "\r") {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are case-insensitive in HTTP, so they are compared in lower case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // getline splits at the line feed and leaves the carriage return on the value, where it would
    // break the token comparison in answer.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    if (name == "range") request.range = value;
    if (name == "authorization") request.authorization = value;
  }
  return request;
}

}  // namespace

HubServer::HubServer(fs::path root) : root_(std::move(root)) {}

HubServer::~HubServer() { stop(); }

// Returns the port once the socket is listening, so a client can connect at once, even before the
// accept thread runs.
int HubServer::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("HubServer: cannot create a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    listener_ = -1;
    throw std::runtime_error("HubServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Cleared before the thread starts, so that a server that was stopped can be started again.
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void HubServer::stop() {
  // A server that was not started, or was already stopped, has no listener; this lets the
  // destructor call stop after an explicit one.
  if (listener_ < 0) return;
  stopping_ = true;
  // The accept thread goes first: once it has ended, nothing adds to the list of connections.
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock but joined without it, because a connection still
    // being served needs the mutex to finish.
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(listener_);
  listener_ = -1;
}

std::string HubServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HubServer::setSwitches(Switches switches) {
  std::lock_guard lock(mutex_);
  switches_ = std::move(switches);
  // New switches start afresh: the failures are counted from zero and each file may be dropped
  // once more. The recorded requests stay.
  failuresAnswered_ = 0;
  droppedFiles_.clear();
}

std::vector<HubServer::Request> HubServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the target as it was sent, with its query and percent escapes.
size_t HubServer::countRequests(const std::string& method, const std::string& targetPrefix) const {
  std::lock_guard lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(),
                       [&](const Request& r) { return r.method == method && r.target.rfind(targetPrefix, 0) == 0; });
}

void HubServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// The tag depends on the bytes alone: equal content gives the same 16 hex digits in quotes, and a
// changed file normally a new tag.
std::string HubServer::etagFor(const std::string& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return "\"" + std::string(text) + "\"";
}

void HubServer::acceptLoop() {
  while (!stopping()) {
    pollfd waiting{listener_, POLLIN, 0};
    // A timeout or an error leads back to the stop flag; a plain accept would block until the next
    // client came.
    if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until stop joins them.
    connections_.emplace_back([this, client] {
      serve(client);
      ::close(client);
    });
  }
}

void HubServer::serve(int client) {
  auto request = readRequest(client);
  if (!request) return;
  {
    std::lock_guard lock(mutex_);
    // Recorded before anything is sent, so a test that has its answer also finds the request in
    // requests().
    requests_.push_back(*request);
  }
  if (answer(client, *request) == Ending::reset) {
    // Zero linger makes the close in the connection's thread discard unsent data and send a reset.
    // It returns before the shutdown below, which would end the stream in the normal way first.
    linger abrupt{1, 0};  // closing now sends a reset
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    return;
  }
  ::shutdown(client, SHUT_WR);
}

// The order of the checks decides which answer wins: the token, then the planned failures, then
// the listing or the file with their own switches.
HubServer::Ending HubServer::answer(int client, const Request& request) {
  Switches switches;
  bool failing = false;
  {
    std::lock_guard lock(mutex_);
    switches = switches_;
    // Only requests outside /cdn/ use up the planned failures, and one refused with 401 below uses
    // one up too. With a count of 2, the first two get the failure status and the third is
    // answered normally.
    failing = failuresAnswered_ < switches_.failNext.count && request.target.rfind("/cdn/", 0) != 0;
    if (failing) ++failuresAnswered_;
  }
  auto status = [client](int code, const std::string& body = "", std::optional<int> retryAfter = {}) {
    sendStatus(client, code, body, retryAfter);
    return Ending::close;
  };
  std::string target = percentDecoded(request.target.substr(0, request.target.find('?')));
  bool cdn = target.rfind("/cdn/", 0) == 0;
  // Files under /cdn/ need no token, so a client can follow the redirect without sending it on.
  if (!cdn && switches.requiredToken && request.authorization != "Bearer " + *switches.requiredToken)
    return status(401);
  if (failing) return status(switches.failNext.status, "", switches.failNext.retryAfterSeconds);

  const std::string listingPrefix = "/api/models/";
  if (target.rfind(listingPrefix, 0) == 0) {
    // A target without "/revision/" leaves the repository name empty, which ends in the 404 below
    // unless listingStatus is set.
    size_t revision = target.rfind("/revision/");
    std::string repo =
        target.substr(listingPrefix.size(), revision == std::string::npos ? 0 : revision - listingPrefix.size());
    if (switches.listingStatus) return status(switches.listingStatus);
    if (!safeInside(repo) || !fs::is_directory(root_ / repo))
      return status(404, "{\"error\":\"Repository not found\"}");
    bool withBlobs = request.target.find("blobs=true") != std::string::npos;
    return status(200, listing(repo, withBlobs, switches));
  }

  // /cdn/<owner>/<name>/<path> or /<owner>/<name>/resolve/<revision>/<path>
  std::string relative;
  if (cdn) {
    relative = target.substr(5);
  } else {
    size_t resolve = target.find("/resolve/");
    // For "/openai/whisper-tiny/resolve/main/tokenizer.json", "/resolve/" is at 20, the revision
    // starts at 29 and the next slash is at 33, which gives "openai/whisper-tiny/tokenizer.json".
    // The revision itself is not checked: any of them leads to the same files.
    size_t pathStart = resolve == std::string::npos ? std::string::npos : target.find('/', resolve + 9);
    if (pathStart == std::string::npos) return status(404);
    relative = target.substr(1, resolve - 1) + "/" + target.substr(pathStart + 1);
  }
  if (switches.fileStatus && !cdn) return status(switches.fileStatus);
  if (!safeInside(relative) || !fs::is_regular_file(root_ / relative)) return status(404);
  if (switches.redirectFiles && !cdn) {
    std::string bytes = readFileBytes(root_ / relative);
    // The linked headers describe the file itself, since the redirect has no body and the CDN
    // answers with a different ETag.
    sendAll(client, head(302, {{"Location", "/cdn/" + relative},
                               {"X-Linked-Etag", etagFor(bytes)},
                               {"X-Linked-Size", std::to_string(bytes.size())},
                               {"X-Repo-Commit", kCommit},
                               {"Content-Length", "0"}}));
    return Ending::close;
  }
  return sendFile(client, request, relative, cdn);
}

std::string HubServer::listing(const std::string& repo, bool withBlobs, const Switches& switches) const {
  // The extra names need not exist in the folder; those that don't are listed without a size or
  // hash.
  std::vector<std::string> names = switches.extraListing;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / repo))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root_ / repo).generic_string());
  // Directory iteration has no fixed order; sorting makes the listing the same on each run.
  std::sort(names.begin(), names.end());
  std::string body = "{\"id\":" + jsonString(repo) + ",\"sha\":\"" + kCommit + "\",\"siblings\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    body += (i ? ",{\"rfilename\":" : "{\"rfilename\":") + jsonString(names[i]);
    fs::path file = root_ / repo / names[i];
    if (withBlobs && fs::is_regular_file(file)) {
      // Misreporting adds one byte to both sizes, while the hash stays that of the real content.
      std::string size = std::to_string(fs::file_size(file) + (switches.misreportSizes ? 1 : 0));
      body += ",\"size\":" + size;
      if (isLargeFile(file))
        body += ",\"lfs\":{\"sha256\":\"" + largeFileHash(file) + "\",\"size\":" + size +
                ",\"pointerSize\":134}";
    }
    body += "}";
  }
  return body + "]}";
}

std::string HubServer::largeFileHash(const fs::path& file) const {
  // Size and modification time stand for the content, so a large file is hashed again only after
  // one of them changes. A new cache entry has an empty version, which never matches, so the first
  // call computes the hash.
  std::string version = std::to_string(fs::file_size(file)) + "@" +
                        std::to_string(fs::last_write_time(file).time_since_epoch().count());
  std::lock_guard lock(mutex_);
  auto& [hashedVersion, hash] = largeFileHashes_[file.string()];
  if (hashedVersion != version) {
    hashedVersion = version;
    hash = sha256Hex(readFileBytes(file));
  }
  return hash;
}

// Decides after how many body bytes a transfer is cut; nothing means it is sent whole. It holds
// the lock throughout because it also uses up one-time switches.
std::optional<size_t> HubServer::dropPoint(const Request& request, const std::string& relative, size_t bodySize) {
  std::lock_guard lock(mutex_);
  if (request.method != "GET") return std::nullopt;
  // insert succeeds only for the first GET of a file, so a retry gets past this branch. A one-byte
  // body is left alone, as no cut would leave both a sent and a missing part.
  if (switches_.dropFirstTransfers && bodySize > 1 && droppedFiles_.insert(relative).second) {
    // Seeding with the file's name as well gives each file its own cut, which does not depend on
    // the order in which parallel downloads arrive.
    std::seed_seq seed{switches_.dropSeed, static_cast<unsigned>(std::hash<std::string>{}(relative))};
    std::mt19937 random(seed);
    return std::uniform_int_distribution<size_t>(1, bodySize - 1)(random);
  }
  std::optional<size_t> drop = switches_.dropAfterBytes;
  // Clears the switches for later transfers only: the caller took its copy before this call, so
  // the current one still stalls if it was meant to.
  if (switches_.dropOnce) {
    switches_.dropAfterBytes.reset();
    switches_.stallFiles = false;
  }
  return drop;
}

HubServer::Ending HubServer::sendFile(int client, const Request& request, const std::string& relative,
                                      bool redirected) {
  Switches switches;
  {
    std::lock_guard lock(mutex_);
    switches = switches_;
  }
  std::string bytes = readFileBytes(root_ / relative);
  size_t offset = 0;
  int status = 200;
  if (request.range.rfind("bytes=", 0) == 0 && !switches.ignoreRanges) {
    // Only the start of the range counts; the rest of the file follows whatever end was asked for.
    // For a 4096-byte file, "bytes=1000-" gives status 206, 3096 bytes and "bytes 1000-4095/4096".
    offset = std::strtoull(request.range.c_str() + 6, nullptr, 10);
    // This also catches each range of an empty file, so a 206 has at least one byte for
    // corruptRanges to change.
    if (offset >= bytes.size()) {
      sendStatus(client, 416);
      return Ending::close;
    }
    status = 206;
  }
  std::string body = bytes.substr(offset);
  if (status == 206 && switches.corruptRanges) body[0] = static_cast<char>(body[0] ^ 0x55);
  // The length is that of the whole body, taken before any cut, so the client can notice that
  // bytes are missing.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"ETag", redirected ? "\"cdn-" + etagFor(bytes).substr(1) : etagFor(bytes)},
      {"X-Repo-Commit", kCommit},
      {"Content-Length", std::to_string(body.size())}};
  if (status == 206)
    headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(bytes.size() - 1) +
                                              "/" + std::to_string(bytes.size()));
  // A HEAD request ends here, before dropPoint, and so does not use up a drop meant for a
  // download.
  if (!sendAll(client, head(status, headers)) || request.method == "HEAD") return Ending::close;
  std::optional<size_t> drop = dropPoint(request, relative, body.size());
  if (switches.stallFiles) {
    // Send the first dropAfterBytes bytes when set, then hold the connection open without sending until
    // the client gives up or the server stops.
    if (drop) sendAll(client, body.substr(0, std::min(body.size(), *drop)));
    char scratch[256];
    while (!stopping()) {
      pollfd waiting{client, POLLIN, 0};
      // Whatever the client still sends is thrown away; a result of 0 or less means that it has
      // gone.
      if (::poll(&waiting, 1, kPollMilliseconds) > 0 && ::recv(client, scratch, sizeof scratch, 0) <= 0) break;
    }
    return Ending::close;
  }
  if (drop) body.resize(std::min(body.size(), *drop));
  // Without a chunk size the body goes out in one piece. With one, the pauses make a slow
  // transfer, and the stop flag is checked between pieces.
  size_t piece = switches.chunkBytes.value_or(body.size());
  for (size_t sent = 0; sent < body.size() && !stopping(); sent += piece) {
    if (!sendAll(client, body.substr(sent, piece))) return Ending::close;
    if (switches.chunkPause.count() > 0) std::this_thread::sleep_for(switches.chunkPause);
  }
  // The reset needs a drop point: a transfer that was not cut closes normally even with
  // resetConnections set.
  return drop && switches.resetConnections ? Ending::reset : Ending::close;
}

void writeRepositoryFile(const fs::path& root, const std::string& repo, const std::string& path,
                         const std::string& bytes) {
  fs::path file = root / repo / path;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Writes three variants with four model folders each, plus the config and two tokenizer
// repositories. The config lists only tiny and base as supported, so base.en is present in the
// repository but not listed there.
void writeSampleRepositories(const fs::path& root) {
  const std::string repo = "quorvaneinc/veltran-coreml";
  unsigned seed = 0;
  for (const char* variant : {"openai_whisper-tiny", "openai_whisper-base", "openai_whisper-base.en"})
    for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"}) {
      std::string folder = std::string(variant) + "/" + model + ".mlmodelc/";
      writeRepositoryFile(root, repo, folder + "model.json", "{\"placeholder\": \"" + folder + "\"}");
      // The seed rises with each folder, from 1 to 12, so no two weight files have the same bytes
      // or hash.
      writeRepositoryFile(root, repo, folder + "weights.safetensors", patternBytes(4096, ++seed));
    }
  writeRepositoryFile(root, repo, "config.json",
                      R"({"name": "veltran-coreml", "version": "test", "device_support": [)"
                      R"({"chips": "Test", "identifiers": ["Mac14"], "models": )"
                      R"({"default": "openai_whisper-tiny", "supported": )"
                      R"(["openai_whisper-tiny", "openai_whisper-base"]}}]})");
  for (const char* tokenizerRepo : {"openai/whisper-base", "openai/whisper-tiny"}) {
    writeRepositoryFile(root, tokenizerRepo, "tokenizer.json",
                        R"({"model": {"type": "BPE", "vocab": {}, "merges": []}})");
    writeRepositoryFile(root, tokenizerRepo, "tokenizer_config.json", R"({"tokenizer_class": "WhisperTokenizer"})");
  }
}

std::string sha256Hex(const std::string& bytes) {
  quorvane::Sha256 digest;
  digest.update(bytes);
  return digest.hexDigest();
}

// A file that cannot be opened reads as empty, so callers check that it exists first where that
// matters.
std::string readFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The same size and seed give the same bytes. The i / 251 term keeps the pattern from repeating
// every 256 bytes: with seed 1, byte 0 is 7 and byte 256 is 8, so data joined at the wrong offset
// shows.
std::string patternBytes(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251 + seed * 7) & 0xFF);
  return bytes;
}

// mkdtemp creates the folder and writes its final name over the X's, so the pattern is the path
// afterwards. Removing the folder is left to the caller.
fs::path makeTemporaryFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a temporary folder");
  return pattern;
}

}  // namespace testsupport
