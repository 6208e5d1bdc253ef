#pragma once
// An answer of the server's OpenAI-style API that is not a success: the HTTP status and the error object
// clients read, {"error": {"message", "type", "param", "code"}}. Thrown by the request handling and turned
// into the reply where it is caught. A plain value; safe to copy between threads.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltran::server {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message, std::string type, std::optional<std::string> param = std::nullopt,
           std::optional<std::string> code = std::nullopt, HttpHeaders headers = {});

  // 400: the request itself is wrong; `param` names the form field.
  static ApiError invalidRequest(const std::string& message, std::optional<std::string> param = std::nullopt,
                                 std::optional<std::string> code = std::nullopt);
  // 401: no key, or not the server's key.
  static ApiError unauthorized();
  // 404 for a path the server does not serve.
  static ApiError unknownPath(const std::string& method, const std::string& path);
  // 404 for a model name that is neither loaded nor loadable.
  static ApiError unknownModel(const std::string& message);
  // 405, with the Allow header.
  static ApiError methodNotAllowed(const std::string& method, const std::string& path, const std::string& allowed);
  // 413 for an upload above the limit.
  static ApiError uploadTooLarge(unsigned long long limitBytes);
  // 429 with Retry-After: the queue is full.
  static ApiError queueFull(int retryAfterSeconds);
  // 500: the transcription failed on the server's side.
  static ApiError serverError(const std::string& message);
  // 503: the server stops, or the request was cancelled by it.
  static ApiError unavailable(const std::string& message);

  int status() const { return status_; }
  const std::string& type() const { return type_; }
  const std::optional<std::string>& param() const { return param_; }
  const std::optional<std::string>& code() const { return code_; }
  // Headers the reply carries besides the content type (Retry-After, Allow).
  const HttpHeaders& headers() const { return headers_; }
  // The JSON error object.
  std::string body() const;

 private:
  int status_;
  std::string type_;
  std::optional<std::string> param_;
  std::optional<std::string> code_;
  HttpHeaders headers_;
};

}  // namespace veltran::server
