/*
 * Compares SHA-256 digests with known values, using one hasher throughout, so hexDigest() must
 * also reset it for the next text.
 */
#include "engine-support/hub/Sha256.h"

#include <gtest/gtest.h>

using quorvane::Sha256;

namespace {

TEST(Sha256Test, DigestsOfKnownTextsWhetherFedWholeOrInPieces) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256 digest;
  for (const auto& c : cases) {
    digest.update(c.text);
    EXPECT_EQ(digest.hexDigest(), c.digest);
    // 4099 is 64 × 64 + 3, so pieces end inside 64-byte blocks and buffered remainders get
    // exercised.
    for (size_t i = 0; i < c.text.size(); i += 4099) digest.update(std::string_view(c.text).substr(i, 4099));
    EXPECT_EQ(digest.hexDigest(), c.digest) << "in pieces";
  }
}

}  // namespace
