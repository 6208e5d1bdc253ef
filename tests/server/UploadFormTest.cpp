// The server's form: parts as the form parser hands them over (in pieces, a part perhaps announced by an
// empty piece first), the file spooled to a nameless file, and the limits that keep a body from growing
// anything in memory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "server/ApiError.h"
#include "server/UploadForm.h"
#include "support/TestProcess.h"

namespace {

using veltran::server::ApiError;
using veltran::server::UploadForm;

// Opens the file anew by its path, so it sees what was really written; a path that cannot be
// opened gives an empty string.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers 0 when nothing is thrown, which no expected status equals. Exceptions other than
// ApiError pass through and fail the test.
int statusOfFailure(const std::function<void()>& work) {
  try {
    work();
  } catch (const ApiError& error) {
    return error.status();
  }
  return 0;
}

TEST(UploadFormTest, JoinsThePiecesOfEachPart) {
  testsupport::TemporaryFolder spool;
  UploadForm form(spool.path());
  // The last argument is the piece's offset within its part. This empty piece and the next both
  // have offset 0, yet must end up as one value; "per-1" follows at 4, after the four bytes of
  // "whis".
  form.receive("model", nullptr, "", 0);  // announced before its bytes
  form.receive("model", nullptr, "whis", 0);
  form.receive("model", nullptr, "per-1", 4);
  form.receive("file", "talk.wav", "RIFF", 0);
  form.receive("file", "talk.wav", "data", 4);
  // Here a second piece at offset 0 starts a new part, because the first already has bytes, so the
  // name gets two values in the order sent.
  form.receive("timestamp_granularities[]", nullptr, "word", 0);
  form.receive("timestamp_granularities[]", nullptr, "segment", 0);
  // A part that stays empty still counts as sent: its value is "", while the unsent "language" has
  // none.
  form.receive("prompt", nullptr, "", 0);

  EXPECT_EQ(form.field("model"), "whisper-1");
  EXPECT_EQ(form.fieldValues("timestamp_granularities[]"), (std::vector<std::string>{"word", "segment"}));
  EXPECT_EQ(form.field("prompt"), "");
  EXPECT_EQ(form.field("language"), std::nullopt);
  ASSERT_NE(form.file(), nullptr);
  EXPECT_EQ(form.fileName(), "talk.wav");
  EXPECT_EQ(form.file()->size(), 8u);
  EXPECT_EQ(contentOf(form.file()->path()), "RIFFdata");
  // The form is still alive here, so the folder is empty while the file is in use, not because it
  // was cleaned up.
  EXPECT_TRUE(std::filesystem::is_empty(spool.path())) << "the spooled file has no name";
}

TEST(UploadFormTest, RefusesWhatWouldGrowWithoutBound) {
  testsupport::TemporaryFolder spool;
  struct Case {
    std::string what;
    std::function<void(UploadForm&)> feed;
  };
  const std::vector<Case> cases = {
      {"a second file",
       [](UploadForm& form) {
         form.receive("file", "a.wav", "a", 0);
         form.receive("file", "b.wav", "b", 0);
       }},
      {"a field above the limit",
       [](UploadForm& form) {
         // Either piece fits alone and only their sum is too large: with a limit of 1000, each
         // would be 501 bytes and both together 1002.
         std::string piece(UploadForm::kMaxFieldBytes / 2 + 1, 'x');
         form.receive("prompt", nullptr, piece, 0);
         form.receive("prompt", nullptr, piece, piece.size());
       }},
      {"too many parts",
       [](UploadForm& form) {
         // The loop includes its upper bound, so it sends one part more than allowed, each under
         // its own name.
         for (size_t i = 0; i <= UploadForm::kMaxParts; ++i) form.receive("field" + std::to_string(i), nullptr, "v", 0);
       }},
      {"a piece out of order", [](UploadForm& form) { form.receive("model", nullptr, "tiny", 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh form for each case keeps the parts and sizes of one from counting towards the next.
    UploadForm form(spool.path());
    EXPECT_EQ(statusOfFailure([&] { c.feed(form); }), 400);
  }
}

}  // namespace
