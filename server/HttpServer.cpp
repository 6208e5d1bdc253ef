#include "server/HttpServer.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine-support/base/Logging.h"

namespace veltran::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFormParserBuffer = 64 * 1024;
constexpr size_t kEventBlock = 16 * 1024;
constexpr int kListenBacklog = 128;

bool startsWithIgnoringCase(const char* text, std::string_view prefix) {
  if (!text || std::strlen(text) < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// `text` with control characters as '?': a client's path ("/a%0Afake line") cannot add lines to the log.
std::string printable(std::string text) {
  std::replace_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  return text;
}

// A listening TCP socket on host:port (a numeric address or a name), for the library to accept on.
int listenOn(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string address = host + ":" + std::to_string(port);
  if (int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); code != 0)
    throw std::runtime_error("Cannot listen on " + address + ": " + ::gai_strerror(code));
  int error = 0;
  int listening = -1;
  for (addrinfo* candidate = found; candidate && listening < 0; candidate = candidate->ai_next) {
    int socket = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol);
    if (socket < 0) {
      error = errno;
      continue;
    }
    int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(socket, kListenBacklog) == 0) {
      listening = socket;
    } else {
      error = errno;
      ::close(socket);
    }
  }
  ::freeaddrinfo(found);
  if (listening < 0) throw std::runtime_error("Cannot listen on " + address + ": " + std::strerror(error));
  return listening;
}

uint16_t boundPort(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

}  // namespace

// One request, from its headers to the end of its answer. The loop thread drives it through the
// library's callbacks; the handler's work answers through the ReplyChannel side from any thread. While
// the work runs the connection is suspended (the loop neither reads nor times it out), and each answer
// from the work resumes it.
class HttpServer::Exchange final : public ReplyChannel, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(HttpServer& server, MHD_Connection* connection, std::string method, std::string path)
      : server_(server), connection_(connection), method_(std::move(method)), path_(std::move(path)) {}
  ~Exchange() override {
    if (parser_) MHD_destroy_post_processor(parser_);
  }

  // ---- The loop thread ----

  // The headers are in: routes and authorizes, then makes a GET route's answer or starts reading the
  // form. Answers made now are sent once the request has been read whole (the library closes a
  // connection answered earlier): a refusal's body is read and dropped, since a client still sending
  // when the connection closed would see it reset and lose the answer. Only an upload above the limit
  // is refused at once, unread.
  MHD_Result begin() {
    server_.watch_.setDeadline(connection_, Clock::now() + server_.options_.bodyTimeout);
    try {
      const char* authorization = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, "Authorization");
      if (server_.options_.apiKey && !server_.options_.apiKey->accepts(authorization ? authorization : ""))
        throw ApiError::unauthorized();
      if (auto route = server_.routes_.get.find(path_); route != server_.routes_.get.end()) {
        if (method_ != MHD_HTTP_METHOD_GET && method_ != MHD_HTTP_METHOD_HEAD)
          throw ApiError::methodNotAllowed(method_, path_, "GET, HEAD");
        answer_ = route->second();
        return MHD_YES;
      }
      if (auto route = server_.routes_.forms.find(path_); route != server_.routes_.forms.end()) {
        if (method_ != MHD_HTTP_METHOD_POST) throw ApiError::methodNotAllowed(method_, path_, "POST");
        return startForm(route->second);
      }
      throw ApiError::unknownPath(method_, path_);
    } catch (const ApiError& error) {
      if (error.status() == MHD_HTTP_CONTENT_TOO_LARGE) return queue(HttpReply::of(error));
      answer_ = HttpReply::of(error);
      return MHD_YES;
    }
  }

  // A piece of the body; false cuts the connection (a body of unannounced length grew past the limit).
  bool receive(const char* data, size_t size) {
    received_ += size;
    if (received_ > server_.options_.maxUploadBytes) return false;
    if (!parser_ || formError_) return true;  // a body that is not a form's is read and dropped
    if (MHD_post_process(parser_, data, size) != MHD_YES && !formError_) formError_ = malformedForm();
    return true;
  }

  // The body has ended, or the connection was resumed: answers what there is to answer, else parks the
  // connection until the work answers.
  MHD_Result complete() {
    if (answer_) return queue(*answer_);
    if (parser_) handOverForm();
    std::unique_lock lock(mutex_);
    if (pendingReply_) {
      HttpReply reply = std::move(*pendingReply_);
      pendingReply_.reset();
      lock.unlock();
      return queue(reply);
    }
    if (eventsBegun_ && !eventsQueued_) {
      eventsQueued_ = true;
      lock.unlock();
      return queueEvents();
    }
    if (!waiting_) {
      waiting_ = true;
      server_.watch_.awaitHangup(connection_, stop_);
    }
    suspended_ = true;
    MHD_suspend_connection(connection_);
    return MHD_YES;
  }

  // The event stream's next bytes; parks the connection while the work has none.
  ssize_t readEvents(char* buffer, size_t capacity) {
    std::lock_guard lock(mutex_);
    if (!events_.empty()) {
      size_t count = std::min(capacity, events_.size());
      std::memcpy(buffer, events_.data(), count);
      events_.erase(0, count);
      return static_cast<ssize_t>(count);
    }
    if (eventsEnded_) return MHD_CONTENT_READER_END_OF_STREAM;
    suspended_ = true;
    MHD_suspend_connection(connection_);
    return 0;
  }

  // The request is over: answered, or the client left.
  void finished() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
      suspended_ = false;
    }
    stop_.request_stop();
    if (server_.options_.accessLog) {
      char line[512];
      std::snprintf(line, sizeof line, "%s %s %s %.3f s", printable(method_).c_str(), printable(path_).c_str(),
                    status_ ? std::to_string(status_).c_str() : "-",
                    std::chrono::duration<double>(Clock::now() - started_).count());
      server_.options_.accessLog(line);
    }
  }

  // ---- ReplyChannel: any thread ----

  void reply(HttpReply reply) override {
    std::unique_lock lock(mutex_);
    if (gone_ || answered_) return;
    answered_ = true;
    pendingReply_ = std::move(reply);
    wake(lock);
  }
  void beginEvents() override {
    std::unique_lock lock(mutex_);
    if (gone_ || answered_) return;
    answered_ = eventsBegun_ = true;
    wake(lock);
  }
  void sendEvent(std::string bytes) override {
    std::unique_lock lock(mutex_);
    if (gone_ || !eventsBegun_ || eventsEnded_) return;
    events_ += bytes;
    wake(lock);
  }
  void endEvents() override {
    std::unique_lock lock(mutex_);
    if (gone_ || !eventsBegun_ || eventsEnded_) return;
    eventsEnded_ = true;
    wake(lock);
  }
  std::stop_token stopToken() const override { return stop_.get_token(); }

  void cancel() { stop_.request_stop(); }

 private:
  static MHD_Result onFormData(void* context, MHD_ValueKind, const char* name, const char* filename, const char*,
                               const char*, const char* data, uint64_t offset, size_t size) {
    return static_cast<Exchange*>(context)->formData(name, filename, std::string_view(data ? data : "", size), offset);
  }
  static ssize_t onReadEvents(void* context, uint64_t, char* buffer, size_t capacity) {
    return static_cast<Exchange*>(context)->readEvents(buffer, capacity);
  }

  static ApiError malformedForm() {
    return ApiError::invalidRequest("The multipart/form-data body is malformed or cut short");
  }

  MHD_Result startForm(const FormHandler& handler) {
    const char* type = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (!startsWithIgnoringCase(type, "multipart/form-data"))
      throw ApiError::invalidRequest("The request body must be multipart/form-data");
    const char* length = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && std::strtoull(length, nullptr, 10) > server_.options_.maxUploadBytes)
      throw ApiError::uploadTooLarge(server_.options_.maxUploadBytes);
    form_.emplace(server_.options_.spoolFolder);
    parser_ = MHD_create_post_processor(connection_, kFormParserBuffer, &Exchange::onFormData, this);
    if (!parser_) throw ApiError::invalidRequest("The multipart/form-data Content-Type names no boundary");
    handler_ = &handler;
    return MHD_YES;
  }

  MHD_Result formData(const char* name, const char* filename, std::string_view data, uint64_t offset) {
    try {
      form_->receive(name ? name : "", filename, data, offset);
      return MHD_YES;
    } catch (const ApiError& error) {
      formError_ = error;
    } catch (const std::exception& error) {
      formError_ = ApiError::serverError(error.what());
    }
    return MHD_NO;
  }

  // Ends the form's parsing and gives the form to the route's handler, or its error to the answer.
  void handOverForm() {
    const bool whole = MHD_destroy_post_processor(parser_) == MHD_YES;
    parser_ = nullptr;
    if (!whole && !formError_) formError_ = malformedForm();
    std::optional<HttpReply> refusal;
    if (formError_) {
      refusal = HttpReply::of(*formError_);
    } else {
      try {
        (*handler_)(std::move(*form_), shared_from_this());
      } catch (const ApiError& error) {
        refusal = HttpReply::of(error);
      } catch (const std::exception& error) {
        refusal = HttpReply::of(ApiError::serverError(error.what()));
      }
    }
    form_.reset();
    if (refusal) reply(std::move(*refusal));
  }

  MHD_Result queue(const HttpReply& reply) {
    MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType.c_str());
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    return queueResponse(reply.status, response);
  }

  MHD_Result queueEvents() {
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kEventBlock, &Exchange::onReadEvents, this, nullptr);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    return queueResponse(MHD_HTTP_OK, response);
  }

  MHD_Result queueResponse(int status, MHD_Response* response) {
    // Clients that keep the connection for another request know when the server will close it.
    const std::string keepAlive = "timeout=" + std::to_string(server_.options_.headerTimeout.count());
    MHD_add_response_header(response, "Keep-Alive", keepAlive.c_str());
    MHD_Result queued = MHD_queue_response(connection_, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    status_ = status;
    server_.metrics_.countReply(status);
    return queued;
  }

  // Resumes a parked connection so that the loop sends what the work gave. Releases the lock first: the
  // library's resume takes locks of its own.
  void wake(std::unique_lock<std::mutex>& lock) {
    const bool resume = suspended_;
    suspended_ = false;
    lock.unlock();
    if (resume) MHD_resume_connection(connection_);
  }

  HttpServer& server_;
  MHD_Connection* const connection_;
  const std::string method_;
  const std::string path_;
  const Clock::time_point started_ = Clock::now();
  std::stop_source stop_;

  // Loop thread only.
  const FormHandler* handler_ = nullptr;
  std::optional<UploadForm> form_;
  MHD_PostProcessor* parser_ = nullptr;
  uint64_t received_ = 0;
  std::optional<ApiError> formError_;
  std::optional<HttpReply> answer_;  // made from the headers alone; sent once the request is read whole
  bool waiting_ = false;
  bool eventsQueued_ = false;
  int status_ = 0;

  std::mutex mutex_;  // guards what follows, shared with the work's threads
  bool suspended_ = false;
  bool gone_ = false;
  bool answered_ = false;
  std::optional<HttpReply> pendingReply_;
  bool eventsBegun_ = false;
  bool eventsEnded_ = false;
  std::string events_;
};

// The library's callbacks, which reach the server's private parts.
struct HttpServer::Callbacks {
  static MHD_Result access(void* context, MHD_Connection* connection, const char* url, const char* method,
                           const char*, const char* uploadData, size_t* uploadSize, void** requestContext) {
    auto& server = *static_cast<HttpServer*>(context);
    if (!*requestContext) {
      auto exchange = std::make_shared<Exchange>(server, connection, method, url);
      *requestContext = new std::shared_ptr<Exchange>(exchange);
      server.registerExchange(exchange);
      return exchange->begin();
    }
    Exchange& exchange = **static_cast<std::shared_ptr<Exchange>*>(*requestContext);
    if (*uploadSize > 0) {
      const size_t size = *uploadSize;
      *uploadSize = 0;
      return exchange.receive(uploadData, size) ? MHD_YES : MHD_NO;
    }
    return exchange.complete();
  }

  static void completed(void* context, MHD_Connection* connection, void** requestContext, MHD_RequestTerminationCode) {
    auto& server = *static_cast<HttpServer*>(context);
    auto* exchange = static_cast<std::shared_ptr<Exchange>*>(*requestContext);
    if (!exchange) return;
    *requestContext = nullptr;
    (*exchange)->finished();
    server.forgetExchange(exchange->get());
    delete exchange;
    // A kept-alive connection's next request has the time limit of a first one.
    server.watch_.setDeadline(connection, Clock::now() + server.options_.headerTimeout);
  }

  static void connection(void* context, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<HttpServer*>(context);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      server.watch_.closed(connection);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) server.watch_.opened(connection, info->connect_fd, Clock::now() + server.options_.headerTimeout);
  }

  static void log(void*, const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    quorvane::Logging::debug("HTTP server:", std::string_view(line));
  }
};

HttpServer::HttpServer(HttpServerOptions options, HttpRoutes routes, Metrics& metrics)
    : options_(std::move(options)), routes_(std::move(routes)), metrics_(metrics), watch_(options_.hangupGrace) {
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> items;
  if (options_.listen) {
    listenSocket_ = listenOn(options_.host, options_.port);
    port_ = boundPort(listenSocket_);
    items.push_back({MHD_OPTION_LISTEN_SOCKET, listenSocket_, nullptr});
  } else {
    flags |= MHD_USE_NO_LISTEN_SOCKET;
  }
  items.push_back({MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::completed), this});
  items.push_back({MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::connection), this});
  // The library's own time-out is one of silence; it also ends connections shut down by the watch that the
  // library does not give up itself (it waits for the rest of a request after the client's end of stream).
  items.push_back({MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.headerTimeout.count()), nullptr});
  items.push_back({MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Callbacks::log), nullptr});
  items.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::access, this, MHD_OPTION_ARRAY, items.data(),
                             MHD_OPTION_END);
  if (!daemon_) {
    if (listenSocket_ >= 0) ::close(listenSocket_);
    throw std::runtime_error("Cannot start the HTTP server on " + options_.host + ":" + std::to_string(port_));
  }
}

HttpServer::~HttpServer() {
  stopAccepting();
  MHD_stop_daemon(daemon_);
}

void HttpServer::addConnection(int socket) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_add_connection(daemon_, socket, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
}

void HttpServer::stopAccepting() {
  int listening = -1;
  {
    std::lock_guard lock(exchangesMutex_);
    listening = std::exchange(listenSocket_, -1);
  }
  if (listening < 0) return;
  MHD_quiesce_daemon(daemon_);
  ::close(listening);
}

void HttpServer::registerExchange(const std::shared_ptr<Exchange>& exchange) {
  std::lock_guard lock(exchangesMutex_);
  exchanges_.emplace(exchange.get(), exchange);
  if (cancelled_) exchange->cancel();
}

void HttpServer::forgetExchange(const Exchange* exchange) {
  std::lock_guard lock(exchangesMutex_);
  exchanges_.erase(exchange);
  if (exchanges_.empty()) exchangesDone_.notify_all();
}

void HttpServer::cancelRequests() {
  std::vector<std::shared_ptr<Exchange>> live;
  {
    std::lock_guard lock(exchangesMutex_);
    cancelled_ = true;
    for (const auto& [key, exchange] : exchanges_)
      if (auto held = exchange.lock()) live.push_back(held);
  }
  for (const auto& exchange : live) exchange->cancel();
}

bool HttpServer::waitForRequests(std::chrono::milliseconds patience) {
  std::unique_lock lock(exchangesMutex_);
  return exchangesDone_.wait_for(lock, patience, [this] { return exchanges_.empty(); });
}

}  // namespace veltran::server
