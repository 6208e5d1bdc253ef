/*
 * Reads the server's key and checks requests against it. fromFile() trims the first line and keeps
 * a copy; accepts() trims the header's value, checks the scheme in any letter case, then compares
 * what follows with the stored key.
 */
#include "server/ApiKey.h"

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace veltran::server {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Equal texts; the time taken depends on the length of `presented` only, never on the key or on where the
// two differ.
bool equalInConstantTime(std::string_view presented, std::string_view key) {
  // Different lengths set a bit here that the loop's ORs cannot clear: "abab" against the key "ab"
  // matches byte for byte as the index wraps, yet 4 ^ 2 = 6 refuses it. The modulo needs a key
  // that is not empty.
  size_t difference = presented.size() ^ key.size();
  for (size_t i = 0; i < presented.size(); ++i)
    difference |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(key[i % key.size()]);
  return difference == 0;
}

}  // namespace

ApiKey::ApiKey(std::string key) : key_(std::move(key)) {}

ApiKey ApiKey::fromFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("Cannot read the API key file " + file.string());
  std::string line;
  std::getline(in, line);
  std::string_view key = trimmed(line);
  if (key.empty()) throw std::runtime_error("The API key file " + file.string() + " holds no key on its first line");
  // `key` is a view into the local `line`, so it is copied before the function returns.
  return ApiKey(std::string(key));
}

bool ApiKey::accepts(std::string_view authorization) const {
  constexpr std::string_view kScheme = "bearer";
  std::string_view value = trimmed(authorization);
  // Covers a missing header too, and guarantees that a character follows the scheme: "Bearer"
  // alone has 6 characters and is refused.
  if (value.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != kScheme[i]) return false;
  if (!std::isspace(static_cast<unsigned char>(value[kScheme.size()]))) return false;
  return equalInConstantTime(trimmed(value.substr(kScheme.size())), key_);
}

}  // namespace veltran::server
