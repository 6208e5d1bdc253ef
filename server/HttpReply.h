#pragma once
// One whole HTTP answer as the server's handlers make it: status, content type, body and extra headers.
// A plain value.

#include <string>
#include <utility>

#include "server/ApiError.h"

namespace veltran::server {

struct HttpReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  HttpHeaders headers;

  static HttpReply json(std::string body) { return {200, "application/json", std::move(body), {}}; }
  static HttpReply text(std::string body, std::string contentType = "text/plain; charset=utf-8") {
    return {200, std::move(contentType), std::move(body), {}};
  }
  static HttpReply of(const ApiError& error) { return {error.status(), "application/json", error.body(), error.headers()}; }
};

}  // namespace veltran::server
