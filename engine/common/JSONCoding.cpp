/*
 * Builds decoding errors whose key path grows as they pass outward, and converts floats and token
 * maps to and from JSON. An error starts with an empty path where the value is read, and each
 * enclosing level catches it and throws the copy that nestedIn returns.
 */
#include "engine/common/JSONCoding.h"

namespace veltran {
namespace {

std::string fullMessage(const std::string& codingPath, const std::string& debugDescription) {
  std::string location = codingPath.empty() ? "" : " at " + codingPath;
  return "Invalid JSON" + location + ": " + debugDescription;
}

}  // namespace

// The base class is initialised first, so fullMessage reads both strings before the members move
// them away.
JSONDecodingError::JSONDecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : std::runtime_error(fullMessage(codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

JSONDecodingError JSONDecodingError::keyNotFound(std::string_view key) {
  return {Kind::keyNotFound, "", "No value associated with key \"" + std::string(key) + "\"."};
}

JSONDecodingError JSONDecodingError::typeMismatch(std::string_view expected, const JSON& found) {
  return {Kind::typeMismatch, "", "Expected " + std::string(expected) + " but found " + found.type_name() + "."};
}

JSONDecodingError JSONDecodingError::dataCorrupted(std::string debugDescription) {
  return {Kind::dataCorrupted, "", std::move(debugDescription)};
}

// An index joins without a dot and a key with one: "start" becomes "[2].start" inside "[2]", then
// "segments[2].start" inside "segments".
JSONDecodingError JSONDecodingError::nestedIn(std::string_view component) const {
  std::string path(component);
  if (!codingPath_.empty()) path += (codingPath_.front() == '[' ? "" : ".") + codingPath_;
  return {kind_, std::move(path), debugDescription_};
}

double shortestDecimal(float value) {
  if (!std::isfinite(value)) return value;
  char digits[32];
  // to_chars without a precision writes the fewest digits that read back to the same float;
  // parsing those digits as a double gives 0.2 for 0.2f.
  auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  double widened = value;
  std::from_chars(digits, end, widened);
  return widened;
}

namespace json_coding {

void requireObject(const JSON& value) {
  if (!value.is_object()) throw JSONDecodingError::typeMismatch("an object", value);
}

std::map<int, float> decodeTokenMap(const JSON& value) {
  requireObject(value);
  std::map<int, float> map;
  for (const auto& [key, entry] : value.items()) {
    int tokenId = 0;
    auto [end, status] = std::from_chars(key.data(), key.data() + key.size(), tokenId);
    // from_chars stops at the first character it can't use, so "12a" is caught by the end check
    // and an id too large for int by the status.
    if (status != std::errc() || end != key.data() + key.size() || key.empty())
      throw JSONDecodingError::dataCorrupted("Key \"" + key + "\" is not a token id.");
    try {
      map[tokenId] = fromJSON<float>(entry);
    } catch (const JSONDecodingError& error) {
      throw error.nestedIn(key);
    }
  }
  return map;
}

JSON encodeTokenMap(const std::map<int, float>& map) {
  JSON object = JSON::object();
  // Ids are inserted in ascending numeric order, which the ordered JSON type keeps: 9 comes before
  // 10.
  for (const auto& [tokenId, value] : map) object[std::to_string(tokenId)] = toJSON(value);
  return object;
}

}  // namespace json_coding
}  // namespace veltran
