/*
 * Builds the API's error answers. Each named factory fixes an HTTP status and an error type, adds
 * a param, a code or extra headers where they apply, and hands them to the one constructor. The
 * message lives in the std::runtime_error base, from which body() takes it back when it writes the
 * JSON. HttpReply::of then copies status, body and headers into the answer.
 */
#include "server/ApiError.h"

#include <nlohmann/json.hpp>

namespace veltran::server {

namespace {

constexpr const char* kInvalidRequest = "invalid_request_error";

// An absent value becomes JSON null, so that body() writes the param and code keys even when there
// is nothing to put in them.
nlohmann::json nullable(const std::optional<std::string>& value) { return value ? nlohmann::json(*value) : nullptr; }

}  // namespace

ApiError::ApiError(int status, const std::string& message, std::string type, std::optional<std::string> param,
                   std::optional<std::string> code, HttpHeaders headers)
    : std::runtime_error(message),
      status_(status),
      type_(std::move(type)),
      param_(std::move(param)),
      code_(std::move(code)),
      headers_(std::move(headers)) {}

ApiError ApiError::invalidRequest(const std::string& message, std::optional<std::string> param,
                                  std::optional<std::string> code) {
  return {400, message, kInvalidRequest, std::move(param), std::move(code)};
}

ApiError ApiError::unauthorized() {
  return {401, "A valid API key is needed: send it as \"Authorization: Bearer <key>\"", "authentication_error",
          std::nullopt, "invalid_api_key", {{"WWW-Authenticate", "Bearer"}}};
}

ApiError ApiError::unknownPath(const std::string& method, const std::string& path) {
  return {404, "Invalid URL (" + method + " " + path + ")", kInvalidRequest, std::nullopt, "unknown_url"};
}

ApiError ApiError::unknownModel(const std::string& message) {
  return {404, message, kInvalidRequest, "model", "model_not_found"};
}

ApiError ApiError::methodNotAllowed(const std::string& method, const std::string& path, const std::string& allowed) {
  return {405, method + " is not allowed on " + path + "; use " + allowed, kInvalidRequest, std::nullopt,
          "method_not_allowed", {{"Allow", allowed}}};
}

// HttpServer's begin() looks for this status: a 413 is queued at once, while its other refusals
// wait until the body has been read.
ApiError ApiError::uploadTooLarge(unsigned long long limitBytes) {
  return {413, "The upload is larger than the server's limit of " + std::to_string(limitBytes) + " bytes",
          kInvalidRequest, "file", "file_too_large"};
}

ApiError ApiError::queueFull(int retryAfterSeconds) {
  return {429, "The server is busy: its transcription queue is full; retry later", "rate_limit_error", std::nullopt,
          "rate_limit_exceeded", {{"Retry-After", std::to_string(retryAfterSeconds)}}};
}

ApiError ApiError::serverError(const std::string& message) {
  return {500, message, "server_error", std::nullopt, std::nullopt};
}

// Shares its type with serverError(); a client tells the two apart by the status and the code.
ApiError ApiError::unavailable(const std::string& message) {
  return {503, message, "server_error", std::nullopt, "unavailable"};
}

std::string ApiError::body() const {
  nlohmann::json error = {{"message", what()}, {"type", type_}, {"param", nullable(param_)}, {"code", nullable(code_)}};
  // Bytes that are not valid UTF-8, which a message may carry from a client's path, are replaced
  // with U+FFFD; the default handler would throw in the middle of answering an error.
  return nlohmann::json{{"error", error}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace veltran::server
