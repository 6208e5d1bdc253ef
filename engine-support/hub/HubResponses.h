#pragma once
// What the repository service answers, read without the network: the response headers the client keeps
// (status, ETags, commit, sizes), the file listing of a revision, and the error for a failing status.
// HubClient feeds them from its transfers; they are separate so that they can be checked on any bytes.
// Plain values and stateless functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine-support/hub/HubClient.h"

namespace quorvane {

struct HubResponseHeaders {
  long status = 0;
  std::optional<std::string> etag, linkedEtag, commit;
  std::optional<int64_t> contentLength, linkedSize, rangeTotal;

  // Reads one raw header line (a status line starts a new response). Every response of a redirect chain
  // passes here: the linked values and the commit may come from any of them, the ETag from the first
  // that has one, lengths from the last. Lines it does not know, and malformed sizes, are ignored.
  void readLine(const std::string& line);
};

// The repository's file paths in the body of a listing answer ({"siblings": [{"rfilename": …}, …]}), in
// order and unchecked. Throws HubClientError (invalidResponse) naming the repository and the service
// when the body is not such a listing.
std::vector<std::string> parseRepositoryListing(std::string_view body, const std::string& repoId,
                                                const std::string& endpoint);

// The error for an answer with HTTP status 400 or more while fetching `what` (a file, "the file list").
HubClientError statusError(long status, const std::string& what, const std::string& repoId,
                           const std::string& revision);

}  // namespace quorvane
