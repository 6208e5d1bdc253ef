// The compact form of a BPETokenizer's tables: little-endian integers and length-prefixed strings, in
// the order compactForm writes them, then a digest of all of them. Reading checks the digest, then every
// count and id against the bytes and tables it has, so a damaged file is refused, never misread.
#include <cstring>
#include <optional>

#include "engine-support/base/Utilities.h"
#include "engine/text/BPETokenizer.h"

namespace veltran {
namespace {

// Marks the layout. The identity depends only on the tokenizer.json, so a change in what
// compactForm writes needs a new value here; otherwise files in the old layout would still be
// accepted for reading.
constexpr std::string_view kMagic = "VTOKCMP1";
constexpr size_t kDigestBytes = 8;

// Collects the bytes of the compact form; Reader must make the matching calls in the same order,
// as nothing in the output tells what type comes next.
class Writer {
 public:
  void u8(uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u32(uint32_t value) { raw(&value, sizeof value); }
  void u64(uint64_t value) { raw(&value, sizeof value); }
  void text(std::string_view value) {
    // The length goes first, so the text may hold any bytes: "ab" takes 4 + 2 = 6.
    u32(static_cast<uint32_t>(value.size()));
    bytes_.append(value);
  }
  std::string take() { return std::move(bytes_); }

 private:
  void raw(const void* value, size_t size) { bytes_.append(static_cast<const char*>(value), size); }
  std::string bytes_;
};

// Reads what Writer wrote; once a read runs past the end, every later read gives zeros and ok() is false.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && position_ == bytes_.size(); }
  // The call to take comes first and sets take_, which is only indexed when it is not empty.
  uint8_t u8() { return static_cast<uint8_t>(take(1).empty() ? 0 : take_[0]); }
  uint32_t u32() { return number<uint32_t>(); }
  uint64_t u64() { return number<uint64_t>(); }
  std::string text() { return std::string(take(u32())); }
  // A count of items of at least `itemBytes` each, refused when the bytes left cannot hold them.
  uint32_t count(size_t itemBytes) {
    const uint32_t items = u32();
    // Multiplying in 64 bits avoids overflow, and position_ never exceeds the size, so the
    // subtraction cannot wrap. The check comes before callers allocate: a count of 1000 items of 9
    // bytes with 100 bytes left gives 0 and a failed reader.
    if (static_cast<uint64_t>(items) * itemBytes > bytes_.size() - position_) ok_ = false;
    return ok_ ? items : 0;
  }

 private:
  template <typename T>
  T number() {
    T value = 0;
    // memcpy because the number may lie at any offset, without the alignment its type needs.
    if (take(sizeof value).size() == sizeof value) std::memcpy(&value, take_.data(), sizeof value);
    return value;
  }
  std::string_view take(size_t size) {
    if (!ok_ || size > bytes_.size() - position_) {
      ok_ = false;
      return take_ = {};
    }
    take_ = bytes_.substr(position_, size);
    position_ += size;
    return take_;
  }
  std::string_view bytes_, take_;
  size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace

std::string BPETokenizer::compactForm(const std::string& identity) const {
  Writer out;
  for (char c : kMagic) out.u8(static_cast<uint8_t>(c));
  out.text(identity);
  out.u8(addPrefixSpace_);
  out.u32(static_cast<uint32_t>(idToToken_.size()));
  // The id is not written, since the position in the list gives it. Gaps are therefore written
  // too, with a zero flag and empty strings.
  for (size_t id = 0; id < idToToken_.size(); ++id) {
    out.u8(idKnown_[id]);
    out.text(idToToken_[id]);
    out.text(idToBytes_[id]);
  }
  // Hash map order is arbitrary, which does no harm as the maps are rebuilt for look-up.
  for (const TokenMap* map : {&tokenToId_, &addedTokens_}) {
    out.u32(static_cast<uint32_t>(map->size()));
    for (const auto& [token, id] : *map) {
      out.text(token);
      out.u32(static_cast<uint32_t>(id));
    }
  }
  out.u32(static_cast<uint32_t>(addedTokenLengths_.size()));
  for (size_t length : addedTokenLengths_) out.u32(static_cast<uint32_t>(length));
  for (bool first : addedTokenFirstByte_) out.u8(first);
  // A missing byte symbol, -1, is stored as the largest 32-bit value, which fromCompact turns
  // back.
  for (int symbol : byteSymbol_) out.u32(static_cast<uint32_t>(symbol));
  out.u32(static_cast<uint32_t>(merges_.size()));
  for (const auto& [pair, merge] : merges_) {
    out.u64(pair);
    out.u32(static_cast<uint32_t>(merge.rank));
    out.u32(static_cast<uint32_t>(merge.result));
  }
  std::string bytes = out.take();
  // Taken over everything before it, including the mark and the identity.
  const uint64_t digest = quorvane::fnv1a(bytes);
  bytes.append(reinterpret_cast<const char*>(&digest), kDigestBytes);
  return bytes;
}

std::shared_ptr<BPETokenizer> BPETokenizer::fromCompact(std::string_view bytes, const std::string& identity) {
  if (bytes.size() < kDigestBytes) return nullptr;
  uint64_t digest = 0;
  std::memcpy(&digest, bytes.data() + bytes.size() - kDigestBytes, kDigestBytes);
  bytes.remove_suffix(kDigestBytes);
  // Checked before anything is parsed or allocated from the contents.
  if (quorvane::fnv1a(bytes) != digest) return nullptr;
  Reader in(bytes);
  for (char c : kMagic)
    if (in.u8() != static_cast<uint8_t>(c)) return nullptr;
  // A compact form made from other contents ends here, and fromFile then looks further or reads
  // the JSON.
  if (in.text() != identity) return nullptr;
  std::shared_ptr<BPETokenizer> t(new BPETokenizer());
  t->addPrefixSpace_ = in.u8() != 0;
  // Each entry takes at least 9 bytes: a flag and two empty strings of 4 bytes each.
  const uint32_t ids = in.count(9);
  t->idToToken_.resize(ids);
  t->idToBytes_.resize(ids);
  t->idKnown_.resize(ids);
  for (uint32_t id = 0; id < ids; ++id) {
    t->idKnown_[id] = in.u8() != 0;
    t->idToToken_[id] = in.text();
    t->idToBytes_[id] = in.text();
  }
  bool valid = true;
  // Checks an id against the length of the id tables. A bad id only clears valid and reading goes
  // on; the loops are bounded by their counts, and the last line discards the result.
  auto knownId = [&](uint32_t id) {
    valid = valid && id < ids;
    return static_cast<int>(id);
  };
  for (TokenMap* map : {&t->tokenToId_, &t->addedTokens_}) {
    // At least 8 bytes each: the length of the text and the id.
    const uint32_t entries = in.count(8);
    map->reserve(entries);
    for (uint32_t i = 0; i < entries; ++i) {
      std::string token = in.text();
      (*map)[std::move(token)] = knownId(in.u32());
    }
  }
  const uint32_t lengths = in.count(4);
  for (uint32_t i = 0; i < lengths; ++i) t->addedTokenLengths_.push_back(in.u32());
  for (bool& first : t->addedTokenFirstByte_) first = in.u8() != 0;
  for (int& symbol : t->byteSymbol_) {
    const uint32_t id = in.u32();
    // The mark for a missing symbol must be tested first, as knownId would refuse it.
    symbol = id == static_cast<uint32_t>(-1) ? -1 : knownId(id);
  }
  // Exactly 16 bytes each: 8 for the pair, 4 for the rank and 4 for the result.
  const uint32_t merges = in.count(16);
  t->merges_.reserve(merges);
  for (uint32_t i = 0; i < merges; ++i) {
    const uint64_t pair = in.u64();
    // Called for the check alone; the pair stays packed as pairKey made it, left id in the upper
    // half.
    knownId(static_cast<uint32_t>(pair >> 32));
    knownId(static_cast<uint32_t>(pair));
    const int rank = static_cast<int>(in.u32());
    t->merges_.emplace(pair, Merge{rank, knownId(in.u32())});
  }
  // Left-over bytes count as damage just as missing ones do.
  return valid && in.atEnd() ? t : nullptr;
}

}  // namespace veltran
