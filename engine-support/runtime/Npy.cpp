/*
 * Converts between .npy bytes and multi-arrays, in memory or through files. Reading goes from
 * read() to parse(), which checks the magic and version, hands the dict to HeaderParser, looks up
 * the element type in kTypeCodes, and compares the byte count with the shape before allocating and
 * copying. Writing goes from write() to serialize(), which uses the same table in the other
 * direction and pads the header. Element bytes are copied without swapping, so both directions
 * rely on a little-endian machine.
 */
#include "engine-support/runtime/Npy.h"

#include "engine-support/base/AtomicFile.h"

#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quorvane::Npy {
namespace {

// Six bytes long; parse() counts on that when it reads the version at offset 6 and the header
// length at offset 8.
constexpr std::string_view kMagic = "\x93NUMPY";
constexpr size_t kHeaderAlignment = 64;
constexpr size_t kMaxVersion1HeaderLength = 65535;

struct TypeCode {
  MLMultiArrayDataType dataType;
  std::string_view descr;
};
// Serves both directions, so a type absent here can be neither read nor written. '<' marks
// little-endian data, '|' data without a byte order.
constexpr std::array<TypeCode, 5> kTypeCodes{{
    {MLMultiArrayDataType::float32, "<f4"},
    {MLMultiArrayDataType::float16, "<f2"},
    {MLMultiArrayDataType::float64, "<f8"},
    {MLMultiArrayDataType::int32, "<i4"},
    {MLMultiArrayDataType::int8, "|i1"},
}};

struct Header {
  std::string descr;
  bool fortranOrder = false;
  std::vector<int> shape;
};

// Being noreturn lets functions with a result, such as dataTypeOfDescr(), end in a call to it.
[[noreturn]] void fail(const std::string& origin, const std::string& what) {
  throw std::runtime_error("Not a readable .npy array: " + origin + ": " + what);
}

// Reads the Python dict literal NumPy writes as the header, e.g. {'descr': '<f4', 'fortran_order': False,
// 'shape': (3, 4), }. Only the literals that can appear there are understood.
class HeaderParser {
 public:
  // Keeps a view of the text and a reference to the origin, so both must outlive the parser.
  HeaderParser(std::string_view text, const std::string& origin) : text_(text), origin_(origin) {}

  Header parse() {
    Header header;
    bool sawDescr = false, sawOrder = false, sawShape = false;
    expect('{');
    // Keys may come in any order, and the comma before the closing brace is optional. When the
    // text runs out, peekIs() stays false and quoted() fails, so the loop ends on truncated input.
    while (!peekIs('}')) {
      std::string key = quoted();
      expect(':');
      if (key == "descr") header.descr = quoted(), sawDescr = true;
      else if (key == "fortran_order") header.fortranOrder = boolean(), sawOrder = true;
      else if (key == "shape") header.shape = tuple(), sawShape = true;
      else fail(origin_, "unexpected header key '" + key + "'");
      if (!peekIs('}')) expect(',');
    }
    expect('}');
    // The flags are needed because the defaults look like real values: an empty shape is a valid
    // scalar, and false is a valid order.
    if (!sawDescr || !sawOrder || !sawShape) fail(origin_, "header lacks descr, fortran_order or shape");
    return header;
  }

 private:
  void skipSpace() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }
  // Skips white space for good but leaves the character itself unread; expect() is what consumes
  // it.
  bool peekIs(char c) {
    skipSpace();
    return position_ < text_.size() && text_[position_] == c;
  }
  void expect(char c) {
    if (!peekIs(c)) fail(origin_, std::string("malformed header, expected '") + c + "'");
    ++position_;
  }
  std::string quoted() {
    skipSpace();
    if (position_ >= text_.size() || (text_[position_] != '\'' && text_[position_] != '"'))
      fail(origin_, "malformed header, expected a quoted string");
    char quote = text_[position_++];
    // Ends at the next quote of the same kind; backslash escapes are not interpreted.
    size_t end = text_.find(quote, position_);
    if (end == std::string_view::npos) fail(origin_, "malformed header, unterminated string");
    std::string value(text_.substr(position_, end - position_));
    position_ = end + 1;
    return value;
  }
  bool boolean() {
    skipSpace();
    for (auto [word, value] : {std::pair{std::string_view("True"), true}, std::pair{std::string_view("False"), false}}) {
      if (text_.substr(position_, word.size()) == word) {
        position_ += word.size();
        return value;
      }
    }
    fail(origin_, "malformed header, fortran_order is not True or False");
  }
  // Reads () as an empty shape, (3,) as {3} and (3, 4) as {3, 4}.
  std::vector<int> tuple() {
    std::vector<int> values;
    expect('(');
    while (!peekIs(')')) {
      values.push_back(integer());
      if (!peekIs(')')) expect(',');
    }
    expect(')');
    return values;
  }
  int integer() {
    skipSpace();
    long long value = 0;
    size_t start = position_;
    while (position_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[position_]))) {
      value = value * 10 + (text_[position_++] - '0');
      // Tested after each digit, so value is at most 2147483647 before the next multiplication and
      // long long cannot overflow.
      if (value > INT_MAX) fail(origin_, "shape dimension too large");
    }
    // No digit was consumed, which is also how a minus sign is rejected.
    if (position_ == start) fail(origin_, "malformed header, shape holds a non-integer");
    return static_cast<int>(value);
  }

  std::string_view text_;
  const std::string& origin_;
  size_t position_ = 0;
};

// The first byte is the lowest: 0x76 0x00 with width 2 gives 118. The caller must have checked
// that offset + width lies within the bytes.
uint32_t littleEndian(std::string_view bytes, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return value;
}

MLMultiArrayDataType dataTypeOfDescr(const std::string& descr, const std::string& origin) {
  for (const auto& code : kTypeCodes) {
    if (code.descr == descr) return code.dataType;
    // Single-byte types carry no byte order; NumPy may write them with '<' as well as '|'.
    if (code.descr[0] == '|' && descr.size() == code.descr.size() && descr.substr(1) == code.descr.substr(1) &&
        (descr[0] == '<' || descr[0] == '='))
      return code.dataType;
  }
  if (!descr.empty() && descr[0] == '>') fail(origin, "big-endian data ('" + descr + "') is not supported");
  fail(origin, "element type '" + descr + "' is not supported (float32, float16, float64, int32, int8)");
}

// The shape's element count; fails when it exceeds what a multi-array can hold (2^31 − 1 elements).
size_t elementCount(const std::vector<int>& shape, const std::string& origin) {
  // An empty shape gives 1, a scalar, and a zero dimension gives 0. Dividing the limit before
  // multiplying detects an excess without overflowing.
  size_t count = 1;
  for (int dimension : shape) {
    if (dimension != 0 && count > static_cast<size_t>(INT_MAX) / static_cast<size_t>(dimension))
      fail(origin, "shape has too many elements");
    count *= static_cast<size_t>(dimension);
  }
  return count;
}

std::string_view descrOf(MLMultiArrayDataType dataType) {
  for (const auto& code : kTypeCodes)
    if (code.dataType == dataType) return code.descr;
  throw std::logic_error("no .npy type code for " + std::string(dataTypeName(dataType)));
}

std::string shapeLiteral(const std::vector<int>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += std::to_string(shape[i]) + (i + 1 < shape.size() ? ", " : "");
  // Python reads (3) as a number; a one-element tuple must be written (3,).
  if (shape.size() == 1) text += ",";
  return text + ")";
}

}  // namespace

MLMultiArray parse(std::string_view bytes, const std::string& origin) {
  // The two extra bytes are the major and minor version; the minor is not examined.
  if (bytes.size() < kMagic.size() + 2 || bytes.substr(0, kMagic.size()) != kMagic)
    fail(origin, "missing the NumPy magic string");
  int major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) fail(origin, "unsupported format version " + std::to_string(major));
  // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4, so the dict starts at
  // offset 10 or 12.
  size_t lengthWidth = major == 1 ? 2 : 4;
  size_t headerStart = 8 + lengthWidth;
  if (bytes.size() < headerStart) fail(origin, "truncated header");
  size_t headerLength = littleEndian(bytes, 8, lengthWidth);
  if (bytes.size() - headerStart < headerLength) fail(origin, "truncated header");

  Header header = HeaderParser(bytes.substr(headerStart, headerLength), origin).parse();
  if (header.fortranOrder) fail(origin, "Fortran-order arrays are not supported");
  const MLMultiArrayDataType dataType = dataTypeOfDescr(header.descr, origin);

  // Checked before anything is allocated: a header may claim any shape.
  const size_t dataBytes = elementCount(header.shape, origin) * elementSize(dataType);
  const size_t available = bytes.size() - headerStart - headerLength;
  // The match must be exact: float32 with shape (3, 4) needs 12 * 4 = 48 bytes, and trailing bytes
  // are refused like missing ones.
  if (available != dataBytes)
    fail(origin, "holds " + std::to_string(available) + " data bytes, its shape needs " + std::to_string(dataBytes));
  MLMultiArray array(header.shape, dataType);
  if (dataBytes > 0) std::memcpy(array.dataPointer(), bytes.data() + headerStart + headerLength, dataBytes);
  return array;
}

MLMultiArray read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Cannot open .npy file " + path.string());
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) throw std::runtime_error("Cannot read .npy file " + path.string());
  // The view avoids a second copy of the file; parse() copies the elements out before contents is
  // destroyed.
  return parse(contents.view(), path.string());
}

std::string serialize(const MLMultiArray& array) {
  std::string dict = "{'descr': '" + std::string(descrOf(array.dataType())) +
                     "', 'fortran_order': False, 'shape': " + shapeLiteral(array.shape()) + ", }";
  // Pad with spaces and end with a newline so the data starts on an aligned offset.
  bool version1 = dict.size() + 1 + 10 <= kMaxVersion1HeaderLength;
  // Magic, version and length field: 6 + 2 + 2 bytes, or 6 + 2 + 4. The version 1 test ignores
  // padding, yet the length still fits: the total is at most 65536, less the 10-byte prefix.
  size_t prefix = version1 ? 10 : 12;
  // Rounds up to a multiple of 64. A float32 array of shape (3, 4) has a 59-character dict: 10 +
  // 59 + 1 = 70 becomes 128, so 58 spaces are added.
  size_t total = (prefix + dict.size() + 1 + kHeaderAlignment - 1) / kHeaderAlignment * kHeaderAlignment;
  dict.append(total - prefix - dict.size() - 1, ' ');
  dict += '\n';

  std::string out(kMagic);
  out += static_cast<char>(version1 ? 1 : 2);
  out += '\0';
  // Must follow the padding, since the stored length covers the spaces and newline: 118 in the
  // example above, written low byte first.
  for (size_t i = 0; i < prefix - 8; ++i) out += static_cast<char>((dict.size() >> (8 * i)) & 0xff);
  out += dict;
  out.append(static_cast<const char*>(array.dataPointer()), array.count() * elementSize(array.dataType()));
  return out;
}

void write(const std::filesystem::path& path, const MLMultiArray& array) {
  writeFileAtomically(path, serialize(array));
}

}  // namespace quorvane::Npy
