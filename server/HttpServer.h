#pragma once
// HttpServer answers HTTP/1.1 on one address, built on libmicrohttpd: the library's event loop reads
// headers and bodies on one thread without blocking, so a slow client holds no worker, and it parses the
// multipart/form-data bodies. Requests are routed by path and method: GET routes answer at once on the
// loop thread; form routes get their body streamed into an UploadForm (its file straight to disk) and
// answer later, from any thread, through a ReplyChannel: one whole reply, or server-sent events.
// With a key, every request needs "Authorization: Bearer <key>" (401 otherwise). Bodies above the upload
// limit get 413 before they are read (a body of unannounced length is cut off where it passes the limit);
// headers and bodies have time limits; a client that goes away stops its request's work through the
// channel's stop token. Routes are fixed at construction; the other operations are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "server/ApiKey.h"
#include "server/ConnectionWatch.h"
#include "server/HttpReply.h"
#include "server/Metrics.h"
#include "server/UploadForm.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace veltran::server {

// Where a request's answer goes when it is made later, possibly on another thread: one whole reply, or a
// stream of server-sent events. Each is sent once; calls after the answer ended or the client left do
// nothing. Thread-safe.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void reply(HttpReply reply) = 0;
  // Starts a 200 "text/event-stream" answer; sendEvent then adds one event's bytes, endEvents ends it.
  virtual void beginEvents() = 0;
  virtual void sendEvent(std::string bytes) = 0;
  virtual void endEvents() = 0;
  // Stops when the client hangs up or the server cancels its requests.
  virtual std::stop_token stopToken() const = 0;
};

using FormHandler = std::function<void(UploadForm form, std::shared_ptr<ReplyChannel> channel)>;

struct HttpRoutes {
  // Path → its answer, made on the loop thread: quick work only.
  std::map<std::string, std::function<HttpReply()>> get;
  // Path of a POST with a multipart/form-data body → what takes the finished form; it answers through the
  // channel, at once or later, and may throw ApiError instead.
  std::map<std::string, FormHandler> forms;
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8178;  // 0: any free port
  bool listen = true;    // false: connections come only through addConnection
  std::optional<ApiKey> apiKey;
  uint64_t maxUploadBytes = 200ull * 1024 * 1024;
  // From connecting, or the end of the previous request, to the headers' end; also the longest silence
  // of a connection at any time its request is not waiting for its answer.
  std::chrono::seconds headerTimeout{10};
  std::chrono::seconds bodyTimeout{300};  // from the headers' end to the body's end
  // How long a connection whose client stopped sending may still be read (its last request answered)
  // before it is closed.
  std::chrono::milliseconds hangupGrace{100};
  std::filesystem::path spoolFolder = std::filesystem::temp_directory_path();
  // Called with one line per finished request (method, path, status, seconds); never with headers,
  // bodies or keys.
  std::function<void(const std::string&)> accessLog;
};

class HttpServer {
 public:
  // Starts serving. Throws std::runtime_error when the address cannot be listened on.
  HttpServer(HttpServerOptions options, HttpRoutes routes, Metrics& metrics);
  // Stops the loop; connections still open are closed. Requires: no reply is awaited (cancelRequests and
  // wait for the handlers' work to end first).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on (the one chosen when 0 was asked for).
  uint16_t port() const { return port_; }
  // Serves a connected socket; the server owns it from now on.
  void addConnection(int socket);
  // Accepts no new connections; requests already received go on.
  void stopAccepting();
  // Requests the stop of every request in progress, and of every later one.
  void cancelRequests();
  // Waits until no request is in progress, or the time passed; true when none is.
  bool waitForRequests(std::chrono::milliseconds patience);

  class Exchange;

 private:
  friend class Exchange;
  struct Callbacks;

  void registerExchange(const std::shared_ptr<Exchange>& exchange);
  void forgetExchange(const Exchange* exchange);

  const HttpServerOptions options_;
  const HttpRoutes routes_;
  Metrics& metrics_;
  ConnectionWatch watch_;
  int listenSocket_ = -1;
  uint16_t port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  std::mutex exchangesMutex_;
  std::condition_variable exchangesDone_;
  std::map<const Exchange*, std::weak_ptr<Exchange>> exchanges_;
  bool cancelled_ = false;
};

}  // namespace veltran::server
