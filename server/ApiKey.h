#pragma once
// The key every request must present when the server has one (--api-key-file, or VELTRAN_API_KEY): a
// request's "Authorization: Bearer <key>" is compared with it in constant time, so that how long the
// answer takes tells nothing of how much of a guess was right. The key is never printed. Immutable; any
// thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace veltran::server {

class ApiKey {
 public:
  // Requires: key is not empty.
  explicit ApiKey(std::string key);
  // The file's first line, without surrounding white space. Throws std::runtime_error naming the file when
  // it cannot be read or holds no key.
  static ApiKey fromFile(const std::filesystem::path& file);

  // Whether `authorization` (the header's value; empty when the request has none) is "Bearer <key>".
  bool accepts(std::string_view authorization) const;

 private:
  std::string key_;
};

}  // namespace veltran::server
