// Fuzzes what the repository service answers: the input is a raw HTTP answer (header lines, an empty
// line, the body). A failing status becomes the client's error; any other answer is read as a listing
// whose files go through the pattern matching and path checks a snapshot applies before writing.
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "engine-support/base/Utilities.h"
#include "engine-support/hub/HubResponses.h"

namespace {

const char* const kRepo = "owner/model";
const char* const kPatterns[] = {"*", "*.json", "openai_whisper-tiny/*", "*/TextDecoder.mlmodelc/*"};

void readAnswer(std::string_view answer) {
  quorvane::HubResponseHeaders headers;
  size_t lineStart = 0;
  while (lineStart < answer.size()) {
    size_t lineEnd = answer.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = answer.size();
    std::string line(answer.substr(lineStart, lineEnd - lineStart + 1));
    lineStart = lineEnd + 1;
    if (line == "\r\n" || line == "\n") break;
    headers.readLine(line);
  }
  std::string_view body = answer.substr(std::min(lineStart, answer.size()));
  if (headers.status >= 400)
    throw quorvane::statusError(headers.status, "the file list", kRepo, "main", headers.retryAfter);
  for (const auto& file : quorvane::parseRepositoryListing(body, kRepo, "http://127.0.0.1")) {
    for (const char* pattern : kPatterns) quorvane::globMatches(pattern, file.path);
    try {
      quorvane::safeDestination(fuzzsupport::scratchFolder(), file.path);
    } catch (const quorvane::HubClientError&) {
      // An unsafe name is refused, which is the point.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    readAnswer(fuzzsupport::asText(data, size));
  } catch (const quorvane::HubClientError&) {
    // A clear error is the expected answer to a failing status or a malformed listing.
  }
  return 0;
}
