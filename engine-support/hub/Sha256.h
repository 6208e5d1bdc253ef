#pragma once
// The SHA-256 digest of a byte stream fed in pieces, as the repository service gives it for large
// files, to check what a download wrote. Computed by OpenSSL. One object per stream; not shared between
// threads.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed since construction or the last reset, as 64 lowercase hexadecimal
  // digits; the stream then starts over.
  std::string hexDigest();
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace quorvane
