/*
 * Turns raw answers of the repository service into values: header lines into HubResponseHeaders, a
 * JSON body into file names, a failing status into an error. Header lines must be fed to readLine
 * in the order they arrive, because a status line clears the lengths while the first ETag, commit
 * and linked values stay across redirects. Size headers go through parseSize, which yields nothing
 * instead of throwing.
 */
#include "engine-support/hub/HubResponses.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

std::string lowercased(std::string text) {
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // for which its behaviour is undefined.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::optional<int64_t> parseSize(const std::string& text) {
  // stoll alone would accept a sign, leading blanks or trailing text, so anything but digits is
  // refused first; what is left to catch is a number too large for the type.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void HubResponseHeaders::readLine(const std::string& line) {
  if (line.rfind("HTTP/", 0) == 0) {
    std::istringstream statusLine(line);
    std::string version;
    statusLine >> version >> status;
    // A redirect with content-length 0 followed by an answer without that header must end with no
    // length, not 0.
    contentLength.reset();
    rangeTotal.reset();
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = lowercased(trimmed(line.substr(0, colon)));
  std::string value = trimmed(line.substr(colon + 1));
  // The range total is the part after the slash: "bytes 0-99/1234" gives 1234, and an unknown
  // total, "*", gives nothing.
  if (name == "etag" && !etag)
    etag = value;
  else if (name == "x-linked-etag" && !linkedEtag)
    linkedEtag = value;
  else if (name == "x-repo-commit" && !commit)
    commit = value;
  else if (name == "x-linked-size" && !linkedSize)
    linkedSize = parseSize(value);
  else if (name == "content-length")
    contentLength = parseSize(value);
  else if (name == "content-range" && value.find('/') != std::string::npos)
    rangeTotal = parseSize(value.substr(value.find('/') + 1));
}

std::vector<std::string> parseRepositoryListing(std::string_view body, const std::string& repoId,
                                                const std::string& endpoint) {
  auto invalid = [&] {
    return HubClientError(HubClientError::Kind::invalidResponse,
                          "The file list of " + repoId + " from " + endpoint + " is not a valid repository listing");
  };
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
  // object and so fails the next check.
  nlohmann::json listing = nlohmann::json::parse(body, nullptr, false);
  if (!listing.is_object() || !listing.contains("siblings") || !listing["siblings"].is_array()) throw invalid();
  std::vector<std::string> files;
  for (const auto& sibling : listing["siblings"]) {
    if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string()) throw invalid();
    files.push_back(sibling["rfilename"].get<std::string>());
  }
  return files;
}

HubClientError statusError(long status, const std::string& what, const std::string& repoId,
                           const std::string& revision) {
  std::string code = " (HTTP " + std::to_string(status) + ")";
  if (status == 401 || status == 403)
    return {HubClientError::Kind::unauthorized,
            "Access to " + repoId + " was denied while fetching " + what + code + "; check the token", status};
  if (status == 404)
    return {HubClientError::Kind::notFound,
            "Not found: " + what + " of " + repoId + " at revision " + revision + code +
                "; check the repository and file names",
            status};
  return {HubClientError::Kind::serverError,
          "The repository service failed on " + what + " of " + repoId + code + "; try again later", status};
}

}  // namespace quorvane
