#pragma once
// What the repository service answers, read without the network: the response headers the client keeps
// (status, ETags, commit, sizes, the range of a partial answer, a requested wait), the file listing of a
// revision, and the error for a failing status. HubClient feeds them from its transfers; they are
// separate so that they can be checked on any bytes. Plain values and stateless functions; safe from
// any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine-support/hub/HubClient.h"

namespace quorvane {

// "Content-Range: bytes <first>-<last>/<total>"; the total is absent when the server gives "*".
struct HubContentRange {
  int64_t first = 0;
  int64_t last = 0;
  std::optional<int64_t> total;
  bool operator==(const HubContentRange&) const = default;
};

struct HubResponseHeaders {
  long status = 0;
  std::optional<std::string> etag, linkedEtag, commit;
  std::optional<int64_t> contentLength, linkedSize;
  std::optional<HubContentRange> contentRange;
  std::optional<std::chrono::seconds> retryAfter;  // in seconds or as a date, never negative

  // Reads one raw header line (a status line starts a new response). Every response of a redirect chain
  // passes here: the linked values and the commit may come from any of them, the ETag from the first
  // that has one, lengths, ranges and waits from the last. Lines it does not know, and malformed values,
  // are ignored.
  void readLine(const std::string& line);
};

// One file of a listing: its path, and what the service says of its bytes when it says it (asked with
// "blobs=true"; the SHA-256 comes with files stored as large files).
struct HubListedFile {
  std::string path;
  std::optional<int64_t> size;
  std::optional<std::string> sha256;  // 64 lowercase hexadecimal digits
  bool operator==(const HubListedFile&) const = default;
};

// The repository's files in the body of a listing answer ({"siblings": [{"rfilename": …, "size": …,
// "lfs": {"sha256": …, "size": …}}, …]}), in order, their paths unchecked. Throws HubClientError
// (invalidResponse) naming the repository and the service when the body is not such a listing.
std::vector<HubListedFile> parseRepositoryListing(std::string_view body, const std::string& repoId,
                                                  const std::string& endpoint);

// The error for an answer with HTTP status 400 or more while fetching `what` (a file, "the file list");
// `retryAfter` is the wait the answer asked for.
HubClientError statusError(long status, const std::string& what, const std::string& repoId,
                           const std::string& revision,
                           std::optional<std::chrono::seconds> retryAfter = std::nullopt);

}  // namespace quorvane
