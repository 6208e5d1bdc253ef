// The server's API key: which Authorization headers carry it, and how the key file is read.
#include <gtest/gtest.h>

#include <fstream>

#include "server/ApiKey.h"
#include "support/TestProcess.h"

namespace {

using veltran::server::ApiKey;

// The scheme matches in either case and spaces around the key are ignored, but the key must match
// in full. One character short, one character more, a different last character and the key written
// twice are each refused.
TEST(ApiKeyTest, AcceptsOnlyABearerOfTheWholeKey) {
  const ApiKey key("sk-local-123");
  struct Case {
    std::string header;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Bearer sk-local-123", true},   {"bearer sk-local-123", true},  {"Bearer   sk-local-123  ", true},
      {"", false},                     {"Bearer", false},              {"Bearer ", false},
      {"Bearer sk-local-12", false},   {"Bearer sk-local-1234", false}, {"Bearer sk-local-124", false},
      {"Basic sk-local-123", false},   {"Bearersk-local-123", false},  {"sk-local-123", false},
      {"Bearer sk-local-123sk-local-123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key.accepts(c.header), c.accepted) << "\"" << c.header << "\"";
}

TEST(ApiKeyTest, ReadsTheFirstLineOfItsFile) {
  testsupport::TemporaryFolder folder;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before fromFile reads it.
  std::ofstream(folder.file("key")) << "  sk-from-file \nsecond line\n";
  EXPECT_TRUE(ApiKey::fromFile(folder.file("key")).accepts("Bearer sk-from-file"));
  std::ofstream(folder.file("empty")) << "\n";
  // One file has a blank first line and the other is never created. Both must throw, with the path
  // in the message.
  for (const std::string& file : {folder.file("empty"), folder.file("missing")}) {
    try {
      ApiKey::fromFile(file);
      ADD_FAILURE() << file << " gave a key";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(file), std::string::npos) << error.what();
    }
  }
}

}  // namespace
