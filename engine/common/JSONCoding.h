#pragma once
// JSON reading and writing shared by the engine's records. Records write their keys in field order
// (hence the ordered JSON type) and read strictly: a missing key, a value of the wrong kind or an
// out-of-range number fails with a JSONDecodingError naming the key path at fault ("segments[2].start").
// Everything here is stateless and may run on any thread.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltran {

using JSON = nlohmann::ordered_json;

// Why reading a JSON value failed, where (a key path such as "segments[0].words[1].start", empty for the
// top level) and a debug description. what() combines path and description.
class JSONDecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

  JSONDecodingError(Kind kind, std::string codingPath, std::string debugDescription);

  static JSONDecodingError keyNotFound(std::string_view key);
  static JSONDecodingError typeMismatch(std::string_view expected, const JSON& found);
  static JSONDecodingError dataCorrupted(std::string debugDescription);

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return debugDescription_; }

  // The same error one level further down: `component` (a key or "[index]") is put in front of the path.
  JSONDecodingError nestedIn(std::string_view component) const;

 private:
  Kind kind_;
  std::string codingPath_;
  std::string debugDescription_;
};

namespace json_coding {

template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T> struct IsSharedPtr : std::false_type {};
template <typename T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Throws typeMismatch unless `value` is an object.
void requireObject(const JSON& value);

template <typename T>
T decodeInteger(const JSON& value) {
  if (!value.is_number_integer()) throw JSONDecodingError::typeMismatch("an integer", value);
  bool fits = value.is_number_unsigned()
                  ? value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                  : value.get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                        value.get<int64_t>() <= static_cast<int64_t>(std::numeric_limits<T>::max());
  if (!fits) throw JSONDecodingError::dataCorrupted("Number " + value.dump() + " does not fit in the integer type.");
  return value.is_number_unsigned() ? static_cast<T>(value.get<uint64_t>()) : static_cast<T>(value.get<int64_t>());
}

template <typename T>
T decodeFloating(const JSON& value) {
  if (!value.is_number()) throw JSONDecodingError::typeMismatch("a number", value);
  double number = value.get<double>();
  if (std::isfinite(number) && std::abs(number) > static_cast<double>(std::numeric_limits<T>::max()))
    throw JSONDecodingError::dataCorrupted("Number " + value.dump() + " does not fit in the floating-point type.");
  return static_cast<T>(number);
}

// A map written as a JSON object whose keys are token ids in decimal.
std::map<int, float> decodeTokenMap(const JSON& value);
JSON encodeTokenMap(const std::map<int, float>& map);

}  // namespace json_coding

// A 32-bit float as the double of its shortest decimal form, so that 0.2f is written 0.2 rather than
// 0.20000000298023224 and still reads back to the same float.
double shortestDecimal(float value);

// The JSON of a value: 32-bit floats in their shortest decimal form, token maps as objects keyed by
// the token id in decimal, arrays element by element, records through their to_json.
template <typename T>
JSON toJSON(const T& value) {
  if constexpr (std::is_same_v<T, float>) {
    return JSON(shortestDecimal(value));
  } else if constexpr (std::is_same_v<T, std::map<int, float>>) {
    return json_coding::encodeTokenMap(value);
  } else if constexpr (json_coding::IsVector<T>::value) {
    JSON array = JSON::array();
    for (const auto& element : value) array.push_back(toJSON(element));
    return array;
  } else {
    return JSON(value);
  }
}

// Reads `value` as T: booleans, integers, floating-point numbers, texts, arrays, maps of token id to
// float, shared pointers to records, and records with a from_json(const JSON&, T&) found by lookup.
// Throws JSONDecodingError.
template <typename T>
T fromJSON(const JSON& value) {
  using namespace json_coding;
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) throw JSONDecodingError::typeMismatch("a boolean", value);
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return decodeInteger<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return decodeFloating<T>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throw JSONDecodingError::typeMismatch("a string", value);
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::map<int, float>>) {
    return decodeTokenMap(value);
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) throw JSONDecodingError::typeMismatch("an array", value);
    T items;
    items.reserve(value.size());
    for (size_t index = 0; index < value.size(); ++index) {
      try {
        items.push_back(fromJSON<typename T::value_type>(value[index]));
      } catch (const JSONDecodingError& error) {
        throw error.nestedIn("[" + std::to_string(index) + "]");
      }
    }
    return items;
  } else if constexpr (IsSharedPtr<T>::value) {
    auto record = std::make_shared<typename T::element_type>();
    from_json(value, *record);
    return record;
  } else {
    T record;
    from_json(value, record);
    return record;
  }
}

// The value of a key that must be present (and not null). Throws JSONDecodingError.
template <typename T>
T decodeRequired(const JSON& object, std::string_view key) {
  json_coding::requireObject(object);
  auto found = object.find(key);
  if (found == object.end()) throw JSONDecodingError::keyNotFound(key);
  try {
    if (found->is_null())
      throw JSONDecodingError(JSONDecodingError::Kind::valueNotFound, "", "Expected a value but found null.");
    return fromJSON<T>(*found);
  } catch (const JSONDecodingError& error) {
    throw error.nestedIn(key);
  }
}

// The value of a key that may be absent or null. Throws JSONDecodingError for a present value of the
// wrong kind.
template <typename T>
std::optional<T> decodeIfPresent(const JSON& object, std::string_view key) {
  json_coding::requireObject(object);
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  try {
    return fromJSON<T>(*found);
  } catch (const JSONDecodingError& error) {
    throw error.nestedIn(key);
  }
}

// Writes `value` under `key`, or nothing when it is absent.
template <typename T>
void encodeIfPresent(JSON& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = toJSON(*value);
}

// Parses a JSON text and reads it as T. Malformed text fails with a dataCorrupted error carrying the
// parser's message. Throws JSONDecodingError.
template <typename T>
T decodeJSON(std::string_view text) {
  JSON value;
  try {
    value = JSON::parse(text);
  } catch (const JSON::parse_error& error) {
    throw JSONDecodingError::dataCorrupted(std::string("The given data was not valid JSON: ") + error.what());
  }
  return fromJSON<T>(value);
}

}  // namespace veltran
