/*
 * Turns raw answers of the repository service into checked values. Header lines arrive one at a
 * time in readLine(), which passes sizes, ranges and waits to small parsers that give nothing for
 * malformed text, so a bad one counts as absent. The listing is stricter: one malformed entry
 * rejects the whole body with an exception. statusError() sorts a failing HTTP status into an
 * error kind and returns it for the caller to throw. HubResponseHeaders is the only state, filled
 * across the lines of a redirect chain.
 */
#include "engine-support/hub/HubResponses.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvane {
namespace {

// A wait asked for beyond this is taken as this: the client keeps trying rather than sleeping for hours.
constexpr std::chrono::seconds kLongestRetryAfter{300};

std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// Takes digits alone, because stoll by itself would also accept a sign, leading blanks or trailing
// text: "-1" and "12k" give nothing. A number beyond 64 bits makes stoll throw, which gives
// nothing too.
std::optional<int64_t> parseSize(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "bytes 100-1023/1024" or "bytes 100-1023/*".
std::optional<HubContentRange> parseContentRange(const std::string& value) {
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  std::string bytes = trimmed(value.substr(6));
  size_t dash = bytes.find('-'), slash = bytes.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
  auto first = parseSize(bytes.substr(0, dash));
  auto last = parseSize(bytes.substr(dash + 1, slash - dash - 1));
  std::string totalText = bytes.substr(slash + 1);
  auto total = parseSize(totalText);
  // The last position is inclusive, so it must stay below the total: 1023 of 1024 passes, 1024 of
  // 1024 does not.
  if (!first || !last || *last < *first || (!total && totalText != "*") || (total && *last >= *total))
    return std::nullopt;
  return HubContentRange{*first, *last, total};
}

// Seconds ("120") or an HTTP date.
std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value) {
  std::optional<int64_t> seconds = parseSize(value);
  if (!seconds) {
    time_t date = curl_getdate(value.c_str(), nullptr);
    if (date < 0) return std::nullopt;
    // A date already past becomes a wait of 0.
    seconds = std::max<int64_t>(0, static_cast<int64_t>(date - std::time(nullptr)));
  }
  return std::min(std::chrono::seconds(*seconds), kLongestRetryAfter);
}

bool isSha256(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// An absent size is fine and leaves `valid` alone; a size that is null, negative, fractional or
// text clears it. `valid` is never set back to true, so one flag can gather several checks.
std::optional<int64_t> sizeField(const nlohmann::json& object, bool& valid) {
  if (!object.contains("size")) return std::nullopt;
  const auto& size = object["size"];
  valid = valid && size.is_number_unsigned();
  return size.is_number_unsigned() ? std::optional<int64_t>(size.get<int64_t>()) : std::nullopt;
}

}  // namespace

void HubResponseHeaders::readLine(const std::string& line) {
  if (line.rfind("HTTP/", 0) == 0) {
    std::istringstream statusLine(line);
    std::string version;
    statusLine >> version >> status;
    // These three describe a single response, so a redirect's own Content-Length must not survive
    // into the answer that follows it. The ETags, commit and linked size are kept on purpose.
    contentLength.reset();
    contentRange.reset();
    retryAfter.reset();
    return;
  }
  // Splitting at the first colon keeps values that contain colons whole, such as an HTTP date. The
  // blank line that ends the headers has none and is skipped.
  size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = lowercased(trimmed(line.substr(0, colon)));
  std::string value = trimmed(line.substr(colon + 1));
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
  else if (name == "content-range")
    contentRange = parseContentRange(value);
  else if (name == "retry-after")
    retryAfter = parseRetryAfter(value);
}

std::vector<HubListedFile> parseRepositoryListing(std::string_view body, const std::string& repoId,
                                                  const std::string& endpoint) {
  auto invalid = [&] {
    return HubClientError(HubClientError::Kind::invalidResponse,
                          "The file list of " + repoId + " from " + endpoint + " is not a valid repository listing");
  };
  // With exceptions turned off, a body that is not JSON yields a discarded value, which fails the
  // is_object() test below.
  nlohmann::json listing = nlohmann::json::parse(body, nullptr, false);
  if (!listing.is_object() || !listing.contains("siblings") || !listing["siblings"].is_array()) throw invalid();
  std::vector<HubListedFile> files;
  for (const auto& sibling : listing["siblings"]) {
    // The contains() test must come before the lookup: operator[] on a const object requires the
    // key to exist.
    if (!sibling.is_object() || !sibling.contains("rfilename") || !sibling["rfilename"].is_string()) throw invalid();
    bool valid = true;
    HubListedFile file{sibling["rfilename"].get<std::string>(), sizeField(sibling, valid), std::nullopt};
    if (sibling.contains("lfs")) {
      const auto& lfs = sibling["lfs"];
      valid = valid && lfs.is_object();
      if (valid) {
        // The size given under "lfs" replaces the entry's own when both are present.
        if (auto size = sizeField(lfs, valid)) file.size = size;
        if (lfs.contains("sha256")) {
          valid = valid && lfs["sha256"].is_string() && isSha256(lfs["sha256"].get<std::string>());
          // Upper-case digits are accepted but stored in lower case, the form
          // PartialDownload::digest() gives, so the two compare as plain strings.
          if (valid) file.sha256 = lowercased(lfs["sha256"].get<std::string>());
        }
      }
    }
    if (!valid) throw invalid();
    files.push_back(std::move(file));
  }
  return files;
}

HubClientError statusError(long status, const std::string& what, const std::string& repoId,
                           const std::string& revision, std::optional<std::chrono::seconds> retryAfter) {
  std::string code = "HTTP " + std::to_string(status);
  if (status == 401 || status == 403)
    return {HubClientError::Kind::unauthorized,
            "Access to " + repoId + " was denied while fetching " + what + " (" + code + "); check the token", status};
  if (status == 404)
    return {HubClientError::Kind::notFound,
            "Not found: " + what + " of " + repoId + " at revision " + revision + " (" + code +
                "); check the repository and file names",
            status};
  if (status == 429)
    return {HubClientError::Kind::rateLimited,
            "The repository service refused more requests for " + what + " of " + repoId + " for now (" + code + ")",
            code, "try again later", status, retryAfter};
  // Takes every status not handled above, so 400 and 503 share this kind and only the status
  // passed along tells them apart.
  return {HubClientError::Kind::serverError,
          "The repository service failed on " + what + " of " + repoId + " (" + code + ")", code, "try again later",
          status, retryAfter};
}

}  // namespace quorvane
