/*
 * Checks how HTTP header lines, JSON repository listings and failing status codes become values or
 * errors. The header tests feed lines in arrival order into one HubResponseHeaders, so they show
 * what survives from one response to the next in a redirect chain and what starts afresh. The
 * listing and status tests call free functions and compare the kind and the text of the resulting
 * HubClientError, so parts of the wording are fixed here too.
 */
#include "engine-support/hub/HubResponses.h"

#include <gtest/gtest.h>

using namespace quorvane;

namespace {

HubResponseHeaders read(const std::vector<std::string>& lines) {
  HubResponseHeaders headers;
  for (const auto& line : lines) headers.readLine(line);
  return headers;
}

TEST(HubResponsesTest, RedirectChainKeepsFirstEtagAndLinkedValuesButLastLengths) {
  // The 206 repeats the etag and linked size with other values, yet those of the 302 must win,
  // while status and lengths follow the last response. The mixed spelling of ETag and etag also
  // requires names to match whatever their case.
  auto headers = read({"HTTP/1.1 302 Found\r\n", "ETag: \"first\"\r\n", "X-Linked-Size: 1024\r\n",
                       "x-repo-commit: abc123\r\n", "Content-Length: 0\r\n", "HTTP/1.1 206 Partial Content\r\n",
                       "etag: \"second\"\r\n", "X-Linked-Size: 7\r\n", "Content-Range: bytes 100-1023/1024\r\n"});
  EXPECT_EQ(headers.status, 206);
  EXPECT_EQ(headers.etag, "\"first\"");
  EXPECT_EQ(headers.commit, "abc123");
  EXPECT_EQ(headers.linkedSize, 1024);
  EXPECT_EQ(headers.contentLength, std::nullopt);  // the 302's length belongs to the 302
  EXPECT_EQ(headers.contentRange, (HubContentRange{100, 1023, 1024}));
}

TEST(HubResponsesTest, RangesAndRequestedWaitsAreReadOrIgnoredWhenMalformed) {
  using std::chrono::seconds;
  struct Case {
    std::string line;
    std::optional<HubContentRange> range;
    std::optional<seconds> retryAfter;
  };
  // Range ends are inclusive: 0-99/100 covers all 100 bytes, while 0-100/100 runs one past the end
  // and is dropped. A total of * keeps the range but leaves its size empty.
  const Case cases[] = {
      {"Content-Range: bytes 0-99/100", HubContentRange{0, 99, 100}, std::nullopt},
      {"Content-Range: bytes 5-9/*", HubContentRange{5, 9, std::nullopt}, std::nullopt},
      {"Content-Range: bytes 9-5/100", std::nullopt, std::nullopt},
      {"Content-Range: bytes 0-100/100", std::nullopt, std::nullopt},
      {"Content-Range: bytes */100", std::nullopt, std::nullopt},
      {"Content-Range: items 0-1/2", std::nullopt, std::nullopt},
      {"Retry-After: 7", std::nullopt, seconds(7)},
      {"Retry-After: 86400", std::nullopt, seconds(300)},  // a day is cut to five minutes
      {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, seconds(0)},  // a past date: now
      {"Retry-After: soon", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Fresh headers for each case, so a value left by an earlier line cannot hide that this one
    // was ignored.
    auto headers = read({"HTTP/1.1 206 Partial Content\r\n", c.line + "\r\n"});
    EXPECT_EQ(headers.contentRange, c.range);
    EXPECT_EQ(headers.retryAfter, c.retryAfter);
  }
  auto later = read({"HTTP/1.1 503 Service Unavailable\r\n", "Retry-After: 3\r\n", "HTTP/1.1 200 OK\r\n"});
  EXPECT_EQ(later.retryAfter, std::nullopt) << "a wait belongs to its own response";
}

TEST(HubResponsesTest, MalformedSizesAndLinesAreIgnored) {
  // The linked size exceeds 64 bits and must be dropped, not wrapped or clamped. The last two
  // lines lack a colon or a name and must leave the status at 200.
  auto headers = read({"HTTP/1.1 200 OK\r\n", "Content-Length: -5\r\n", "X-Linked-Size: 99999999999999999999999\r\n",
                       "Content-Range: bytes */\r\n", "no colon here\r\n", ": nameless\r\n"});
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.contentLength, std::nullopt);
  EXPECT_EQ(headers.linkedSize, std::nullopt);
  EXPECT_EQ(headers.contentRange, std::nullopt);
}

TEST(HubResponsesTest, ListingGivesFilesInOrderWithSizesAndHashesOrAnErrorNamingTheRepository) {
  // The listing below spells this hash in capitals, so the parser has to return it in lower case.
  const std::string hash(64, 'a');
  EXPECT_EQ(parseRepositoryListing(R"({"siblings":[{"rfilename":"b.json"},{"rfilename":"a/c.bin","size":12,)"
                                   R"("lfs":{"sha256":")" + std::string(64, 'A') + R"(","size":12,"pointerSize":134}},)"
                                   R"({"rfilename":"d.txt","size":3}]})",
                                   "o/r", "http://127.0.0.1"),
            (std::vector<HubListedFile>{{"b.json", std::nullopt, std::nullopt}, {"a/c.bin", 12, hash}, {"d.txt", 3, std::nullopt}}));
  // One bad entry rejects the whole listing instead of being skipped: a negative size, a hash that
  // is too short or an lfs value that is not an object is enough.
  for (const char* body : {"", "[]", R"({"siblings":{}})", R"({"siblings":[{"rfilename":3}]})", "{\"siblings\":[",
                           R"({"siblings":[{"rfilename":"a","size":-1}]})",
                           R"({"siblings":[{"rfilename":"a","lfs":{"sha256":"abc"}}]})",
                           R"({"siblings":[{"rfilename":"a","lfs":"sha256"}]})"}) {
    try {
      parseRepositoryListing(body, "o/r", "http://127.0.0.1");
      // Records the failure without leaving the loop, so the remaining bodies are still tried.
      ADD_FAILURE() << "accepted " << body;
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), HubClientError::Kind::invalidResponse);
      EXPECT_STREQ(error.what(), "The file list of o/r from http://127.0.0.1 is not a valid repository listing");
    }
  }
}

TEST(HubResponsesTest, StatusErrorsSayWhatToDo) {
  struct Case {
    long status;
    HubClientError::Kind kind;
    const char* advice;
  };
  for (const Case& c : {Case{401, HubClientError::Kind::unauthorized, "check the token"},
                        Case{403, HubClientError::Kind::unauthorized, "check the token"},
                        Case{404, HubClientError::Kind::notFound, "check the repository and file names"},
                        Case{429, HubClientError::Kind::rateLimited, "try again later"},
                        Case{503, HubClientError::Kind::serverError, "try again later"}}) {
    HubClientError error = statusError(c.status, "config.json", "o/r", "main");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.httpStatus(), c.status);
    // Only the advice and the "(HTTP 404)" form of the status are matched; the rest of the message
    // may change freely.
    EXPECT_NE(std::string(error.what()).find(c.advice), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("(HTTP " + std::to_string(c.status) + ")"), std::string::npos);
  }
}

}  // namespace
