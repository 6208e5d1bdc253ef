/*
 * Feeds hand-written header lines, listing bodies and status codes to the hub response parsing and
 * checks the extracted values or the error raised, with no server involved. Header lines go one by
 * one into a single object, so their order matters: a later status line opens a new response that
 * replaces part of what the earlier one left. Malformed headers are dropped quietly, whereas a
 * malformed listing raises an error.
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
  // The second response offers a linked size of 7 and another etag, yet 1024 and "first" stay,
  // because the first value seen wins for these. The Content-Length of 0 is discarded once the 206
  // line arrives.
  auto headers = read({"HTTP/1.1 302 Found\r\n", "ETag: \"first\"\r\n", "X-Linked-Size: 1024\r\n",
                       "x-repo-commit: abc123\r\n", "Content-Length: 0\r\n", "HTTP/1.1 206 Partial Content\r\n",
                       "etag: \"second\"\r\n", "X-Linked-Size: 7\r\n", "Content-Range: bytes 100-1023/1024\r\n"});
  EXPECT_EQ(headers.status, 206);
  EXPECT_EQ(headers.etag, "\"first\"");
  EXPECT_EQ(headers.commit, "abc123");
  EXPECT_EQ(headers.linkedSize, 1024);
  EXPECT_EQ(headers.contentLength, std::nullopt);  // the 302's length belongs to the 302
  EXPECT_EQ(headers.rangeTotal, 1024);
}

TEST(HubResponsesTest, MalformedSizesAndLinesAreIgnored) {
  // A negative length, a number too large for 64 bits and a range with nothing after the slash
  // leave their fields empty rather than 0.
  auto headers = read({"HTTP/1.1 200 OK\r\n", "Content-Length: -5\r\n", "X-Linked-Size: 99999999999999999999999\r\n",
                       "Content-Range: bytes */\r\n", "no colon here\r\n", ": nameless\r\n"});
  EXPECT_EQ(headers.status, 200);
  EXPECT_EQ(headers.contentLength, std::nullopt);
  EXPECT_EQ(headers.linkedSize, std::nullopt);
  EXPECT_EQ(headers.rangeTotal, std::nullopt);
}

TEST(HubResponsesTest, ListingGivesFilesInOrderOrAnErrorNamingTheRepository) {
  EXPECT_EQ(parseRepositoryListing(R"({"siblings":[{"rfilename":"b.json"},{"rfilename":"a/c.bin"}]})", "o/r",
                                   "http://127.0.0.1"),
            (std::vector<std::string>{"b.json", "a/c.bin"}));
  // In turn: no body, an array at the top, siblings as an object, a name that is a number, and
  // JSON cut off midway.
  for (const char* body : {"", "[]", R"({"siblings":{}})", R"({"siblings":[{"rfilename":3}]})", "{\"siblings\":["}) {
    try {
      parseRepositoryListing(body, "o/r", "http://127.0.0.1");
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
                        Case{503, HubClientError::Kind::serverError, "try again later"}}) {
    // 401 and 403 share one kind, so the exact code has to stay readable through httpStatus().
    HubClientError error = statusError(c.status, "config.json", "o/r", "main");
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.httpStatus(), c.status);
    EXPECT_NE(std::string(error.what()).find(c.advice), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("(HTTP " + std::to_string(c.status) + ")"), std::string::npos);
  }
}

}  // namespace
