// Fuzzes the server's request path: the input is what a client sends on one connection (request lines,
// headers, bodies, perhaps several requests). The HTTP library reads it, its multipart parser feeds the
// transcription route's body into the server's own form handling (the spooled upload, the fields, the
// request's options and model name), and the route answers at once instead of queueing work. Every input
// must end in answers and a closed connection: no crash, no leak, no hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "FuzzSupport.h"
#include "server/HttpServer.h"
#include "server/ModelPool.h"
#include "server/TranscriptionRequest.h"

namespace {

using namespace veltran::server;

struct Harness {
  Metrics metrics;
  ModelPool models{"model", nullptr, [](const std::string&, std::stop_token) { return nullptr; }, 1};
  HttpServer server{options(), routes(), metrics};

  static HttpServerOptions options() {
    HttpServerOptions options;
    options.listen = false;
    options.maxUploadBytes = 64 * 1024;
    // Every input ends with the client's hangup: close at once what the loop has read, and what the
    // library still holds open within a second.
    options.hangupGrace = std::chrono::milliseconds(0);
    options.headerTimeout = std::chrono::seconds(1);
    options.spoolFolder = fuzzsupport::scratchFolder();
    return options;
  }

  HttpRoutes routes() {
    HttpRoutes routes;
    routes.get["/health"] = [] { return HttpReply::json(R"({"status":"ok"})"); };
    routes.forms["/v1/audio/transcriptions"] = [this](UploadForm form, std::shared_ptr<ReplyChannel> channel) {
      TranscriptionRequest request = readTranscriptionRequest(form, false, {});
      models.resolve(request.model);
      channel->reply(HttpReply::json("{}"));
    };
    return routes;
  }
};

// Sends the bytes on a fresh connection, ends the sending side, and reads until the server closes.
void converse(Harness& harness, std::string_view bytes) {
  int sides[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sides) != 0) std::abort();
  harness.server.addConnection(sides[1]);
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t count = ::send(sides[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;  // the server answered and closed before reading everything
    sent += static_cast<size_t>(count);
  }
  ::shutdown(sides[0], SHUT_WR);
  // A server that never closes shows as libFuzzer's time-out of the input.
  char answer[4096];
  while (::recv(sides[0], answer, sizeof answer, 0) > 0) {
  }
  ::close(sides[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  converse(harness, fuzzsupport::asText(data, size));
  return 0;
}
