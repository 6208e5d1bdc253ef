/*
 * Turns UTF-8 text into token ids and back, and builds the lookup tables for this from
 * tokenizer.json. Loading goes through fromFile, which prefers a compact copy of the tables and
 * otherwise has the JSON parsed and read by BPETokenizerBuilder. To encode, the text is cut at
 * added tokens, PreTokenizer splits the stretches between them, and the ids of each piece come
 * from byteSymbol_, the piece cache or mergePiece. Decoding joins the bytes stored per id. The
 * tables are filled before a tokenizer is handed out and only read afterwards, so the piece cache
 * is the one member that needs a lock.
 */
#include "engine/text/BPETokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>

#include "engine-support/base/AtomicFile.h"
#include "engine-support/base/Logging.h"
#include "engine-support/base/Utilities.h"
#include "engine/common/WhisperError.h"

namespace veltran {

namespace {

using nlohmann::json;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr int kMaxTokenId = 1 << 24;         // far above any real vocabulary; guards against absurd ids
constexpr size_t kMaxCachedPieceBytes = 64;  // longer pieces are rare and would bloat the cache
// On reaching this many pieces the cache is emptied and starts again; see encodePiece.
constexpr size_t kMaxCachedPieces = 1 << 16;
constexpr size_t kReservedAddedTokens = 2048;  // Whisper adds about 1 600 special tokens
// Ids index tables, so they must stay near the number of tokens defined: a few entries with huge ids
// would otherwise allocate tables of gigabytes. Real vocabularies are dense; this leaves room for gaps.
constexpr int64_t kIdsBeyondEntries = 1 << 16;

// ---- UTF-8 ----

// Calls visit(c, offset, length) for each character of the text: its code point (negative for an
// ill-formed sequence, one per maximal subpart, the Unicode and WHATWG practice that U8_NEXT follows)
// and its bytes' place.
template <typename Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
  int32_t position = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (position < length) {
    // U8_NEXT moves position past the character, so its start has to be kept first.
    int32_t start = position;
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    visit(c, start, position - start);
  }
}

// The text with every ill-formed sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view text) {
  std::string result;
  // A guess rather than a bound: one bad byte becomes three, so "a", 0xFF, "b" grows from 3 bytes
  // to 5.
  result.reserve(text.size());
  forEachCharacter(text, [&](UChar32 c, int32_t offset, int32_t length) {
    if (c < 0) result += kReplacementCharacter;
    else result.append(text.substr(offset, length));
  });
  return result;
}

// Stops at the first ill-formed sequence, so callers can skip the copy toValidUTF8 makes when the
// text is already well formed. Empty text is valid.
bool isValidUTF8(std::string_view text) {
  int32_t position = 0;
  const auto length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (position < length) {
    // A byte below 0x80 is a whole character by itself, so plain ASCII never reaches the decoding
    // macro.
    if (bytes[position] < 0x80) { ++position; continue; }
    UChar32 c;
    U8_NEXT(bytes, position, length, c);
    if (c < 0) return false;
  }
  return true;
}

void appendUTF8(std::string& out, UChar32 c) {
  // U8_APPEND_UNSAFE does no bounds check; the buffer has room for the longest encoding of one
  // code point.
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buffer), length, c);  // c is a valid scalar
  out.append(buffer, length);
}

// ---- Byte-level alphabet: every byte has a printable stand-in character ----

struct ByteAlphabet {
  std::string byteToText[256];
  // 68 bytes are not printable by the test in the constructor: 0 to 32, 127 to 160, and 173. They
  // take the code points 256 to 323, so 324 is one past the last.
  static constexpr UChar32 kMaxCodePoint = 256 + 68;
  int codePointToByte[kMaxCodePoint] = {};

  ByteAlphabet() {
    // -1 marks code points that stand for no byte. Zero could not serve, since it is a real byte
    // value.
    std::fill(std::begin(codePointToByte), std::end(codePointToByte), -1);
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Printable bytes keep their value as code point; the others are numbered from 256 in byte
      // order. The space, byte 32, is the 33rd of those and becomes 256 + 32 = 288, the "Ġ" seen
      // in vocabulary spellings.
      UChar32 c = printable ? b : 256 + shifted++;
      appendUTF8(byteToText[b], c);
      codePointToByte[c] = b;
    }
  }

  // The bytes a vocabulary spelling stands for; characters outside the alphabet stand for themselves.
  std::string bytesOf(std::string_view token) const {
    std::string bytes;
    forEachCharacter(token, [&](UChar32 c, int32_t offset, int32_t length) {
      // For "Ġhi" this gives a space followed by "hi". The range test comes first because
      // codePointToByte has no entry for larger or negative code points.
      if (c >= 0 && c < kMaxCodePoint && codePointToByte[c] >= 0) bytes += static_cast<char>(codePointToByte[c]);
      else bytes.append(token.substr(offset, length));
    });
    return bytes;
  }
};

const ByteAlphabet& byteAlphabet() {
  // Built on first use; C++ makes the initialization of a local static run once even when several
  // threads arrive together.
  static const ByteAlphabet alphabet;
  return alphabet;
}

// ---- GPT-2 pre-tokenizer ----
// The pattern 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+ written out by hand
// over code points; \s is JavaScript's white space (the reference encoder runs the pattern there).

enum class CharClass : uint8_t { letter, number, space, other };

CharClass classify(UChar32 c) {
  // A negative code point also enters this branch and falls through to other.
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return CharClass::letter;
    if (c >= '0' && c <= '9') return CharClass::number;
    if (c == ' ' || (c >= '\t' && c <= '\r')) return CharClass::space;
    return CharClass::other;
  }
  // These three are white space in JavaScript but lie outside the Unicode category Zs tested
  // below, so they need naming. The no-break space U+00A0 is in Zs and is caught there.
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return CharClass::space;
  uint32_t category = U_GET_GC_MASK(c);
  if (category & U_GC_L_MASK) return CharClass::letter;
  if (category & U_GC_N_MASK) return CharClass::number;
  if (category & U_GC_ZS_MASK) return CharClass::space;
  return CharClass::other;
}

// The length in bytes of an English contraction suffix ('s, 't, 're, 've, 'm, 'll, 'd) at the start of
// `text`, else 0.
size_t contractionLength(std::string_view text) {
  // Only the ASCII apostrophe and lower-case suffixes count. What follows the suffix is not looked
  // at, so "'salt" gives 2 and is split into "'s" and "alt". No suffix is the beginning of
  // another, so their order in the list does not matter.
  if (text.size() < 2 || text[0] != '\'') return 0;
  for (std::string_view suffix : {"s", "t", "re", "ve", "m", "ll", "d"})
    if (text.substr(1, suffix.size()) == suffix) return 1 + suffix.size();
  return 0;
}

// Splits a text into pieces using two parallel tables indexed by code point: where each character
// starts and its class. It keeps only a view, so the text must outlive the object and the pieces
// it hands out.
class PreTokenizer {
 public:
  explicit PreTokenizer(std::string_view text) : text_(text) {
    forEachCharacter(text, [&](UChar32 c, int32_t offset, int32_t) {
      offsets_.push_back(offset);
      classes_.push_back(classify(c));
    });
    // One extra offset marks the end of the text, so offsets_[end] is also valid for a match that
    // reaches the last character.
    offsets_.push_back(static_cast<int32_t>(text.size()));
  }

  // Calls visit(piece) for every match of the pattern, in order; together they cover the text.
  template <typename Visit>
  void forEachPiece(Visit&& visit) const {
    // matchEnd returns an index above k in each of its branches, which is what makes this loop
    // finish.
    for (size_t k = 0, count = classes_.size(); k < count;) {
      size_t end = matchEnd(k);
      visit(text_.substr(offsets_[k], offsets_[end] - offsets_[k]));
      k = end;
    }
  }

 private:
  // The code point index where the match starting at k ends.
  size_t matchEnd(size_t k) const {
    const size_t count = classes_.size();
    // Tried first, as in the pattern; otherwise the apostrophe would join a run of other
    // characters. "don't" gives "don" and then "'t".
    if (size_t contraction = contractionLength(text_.substr(offsets_[k], 3)))
      return k + contraction;  // ASCII: one byte per code point
    size_t start = k;
    // Only a plain space can lead a word, not a tab or line break. The class of the character
    // after it then decides how far the piece runs.
    if (text_[offsets_[k]] == ' ' && k + 1 < count && classes_[k + 1] != CharClass::space) start = k + 1;
    CharClass kind = classes_[start];
    size_t end = start + 1;
    while (end < count && classes_[end] == kind) ++end;
    if (kind != CharClass::space) return end;
    // White space: the whole run at the end of the text; otherwise all but its last character, which
    // may lead the next word; a lone white space character stands alone.
    if (end == count) return end;
    // In "a  b" the run of two spaces starts at 1 and ends at 3, so the first piece is one space
    // and the next match is " b". In "a\nb" the run is one long and is returned whole.
    return end - k >= 2 ? end - 1 : end;
  }

  std::string_view text_;
  std::vector<int32_t> offsets_;
  std::vector<CharClass> classes_;
};

// ---- Reading tokenizer.json ----

[[noreturn]] void failInvalid(const std::string& source, const std::string& problem) {
  throw WhisperError::tokenizerUnavailable("Invalid tokenizer file " + source + ": " + problem);
}

// Packs both ids into one map key, left in the upper half, so (1, 2) and (2, 1) differ. Going
// through uint32_t keeps the sign bits of a negative right id out of the left half.
uint64_t pairKey(int left, int right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

}  // namespace

// Fills a tokenizer from parsed tokenizer.json; every structural problem becomes a WhisperError.
class BPETokenizerBuilder {
 public:
  BPETokenizerBuilder(BPETokenizer& tokenizer, std::string source) : t_(tokenizer), source_(std::move(source)) {}

  // The order matters: idLimit_ must be set before any id is checked, merges look up tokens that
  // must already be defined, and byteSymbol_ is filled from the finished tokenToId_.
  void build(const json& root) {
    if (!root.is_object()) failInvalid(source_, "the top level is not a JSON object");
    const json& model = member(root, "model", json::value_t::object);
    if (model.contains("type") && model["type"] != "BPE")
      failInvalid(source_, "model.type is " + model["type"].dump() + ", only \"BPE\" is supported");
    const json& vocab = member(model, "vocab", json::value_t::object);
    // A null added_tokens counts as absent; member would refuse it for its type.
    const bool hasAddedTokens = root.contains("added_tokens") && !root["added_tokens"].is_null();
    const json* added = hasAddedTokens ? &member(root, "added_tokens", json::value_t::array) : nullptr;
    // With 1000 vocabulary entries and 10 added tokens the limit is 1010 + 65536 = 66546, so the
    // highest accepted id is 66545. kMaxTokenId caps this for huge files.
    idLimit_ = std::min<int64_t>(kMaxTokenId, static_cast<int64_t>(vocab.size() + (added ? added->size() : 0)) +
                                                  kIdsBeyondEntries);
    readVocabulary(vocab);
    if (added) readAddedTokens(*added);
    readMerges(member(model, "merges", json::value_t::array));
    readPreTokenizer(root);
    for (int b = 0; b < 256; ++b) {
      auto found = t_.tokenToId_.find(byteAlphabet().byteToText[b]);
      t_.byteSymbol_[b] = found == t_.tokenToId_.end() ? -1 : found->second;
    }
  }

 private:
  // The returned reference points into the parsed document, which must stay alive while it is
  // used.
  const json& member(const json& object, const char* key, json::value_t type) {
    auto found = object.find(key);
    if (found == object.end()) failInvalid(source_, std::string("missing \"") + key + "\"");
    if (found->type() != type) failInvalid(source_, std::string("\"") + key + "\" has the wrong type");
    return *found;
  }

  // `kind` and `token` name the entry in error messages.
  int checkedId(const json& value, const char* kind, const std::string& token) {
    // A number written as 3.0 is a float to the JSON library and is refused here.
    if (!value.is_number_integer())
      failInvalid(source_, std::string("the id of ") + kind + " \"" + token + "\" is not an integer");
    // An unsigned value beyond the int64_t range turns negative in this conversion and fails the
    // next test.
    auto id = value.get<int64_t>();
    if (id < 0 || id >= idLimit_)
      failInvalid(source_, std::string("the id of ") + kind + " \"" + token + "\" is out of range (0 to " +
                               std::to_string(idLimit_ - 1) + " for this many tokens)");
    return static_cast<int>(id);
  }

  void define(int id, const std::string& token, std::string bytes) {
    // The three per-id tables grow together and keep the same length. Ids may come in any order;
    // the gaps stay marked unknown until something defines them.
    if (static_cast<size_t>(id) >= t_.idKnown_.size()) {
      t_.idToToken_.resize(id + 1);
      t_.idToBytes_.resize(id + 1);
      t_.idKnown_.resize(id + 1, false);
    }
    t_.idToToken_[id] = token;
    t_.idToBytes_[id] = std::move(bytes);
    t_.idKnown_[id] = true;
    // For a token spelled twice the later id wins here.
    t_.tokenToId_[token] = id;
  }

  void readVocabulary(const json& vocab) {
    t_.tokenToId_.reserve(vocab.size() + kReservedAddedTokens);
    for (const auto& [token, id] : vocab.items())
      define(checkedId(id, "vocabulary entry", token), token, byteAlphabet().bytesOf(token));
  }

  void readAddedTokens(const json& added) {
    for (const json& entry : added) {
      if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string() || !entry.contains("id"))
        failInvalid(source_, "an added_tokens entry lacks \"id\" or \"content\"");
      std::string content = entry["content"].get<std::string>();
      if (content.empty()) failInvalid(source_, "an added token has empty content");
      // The content is passed as both spelling and bytes, because added tokens are plain text and
      // not in the byte alphabet. Since this runs after readVocabulary, it replaces the bytes
      // computed there for the same id.
      define(checkedId(entry["id"], "added token", content), content, content);
      t_.addedTokens_[content] = t_.tokenToId_[content];
      // Lets encode pass over a position with one table look-up when no added token starts with
      // that byte.
      t_.addedTokenFirstByte_[static_cast<uint8_t>(content[0])] = true;
      if (std::find(t_.addedTokenLengths_.begin(), t_.addedTokenLengths_.end(), content.size()) ==
          t_.addedTokenLengths_.end())
        t_.addedTokenLengths_.push_back(content.size());
    }
    // addedTokenAt returns its first hit, so this order is what makes the longest token win.
    std::sort(t_.addedTokenLengths_.begin(), t_.addedTokenLengths_.end(), std::greater<>());
  }

  // A merge is spelled "left right" or ["left", "right"].
  std::pair<std::string, std::string> mergeParts(const json& merge, size_t rank) {
    if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string())
      return {merge[0].get<std::string>(), merge[1].get<std::string>()};
    if (merge.is_string()) {
      const auto& text = merge.get_ref<const std::string&>();
      // Exactly one space is required. Byte-level spellings write a space byte as "Ġ", so a real
      // space can serve as the separator.
      size_t space = text.find(' ');
      if (space != std::string::npos && text.find(' ', space + 1) == std::string::npos)
        return {text.substr(0, space), text.substr(space + 1)};
    }
    failInvalid(source_, "merge " + std::to_string(rank) + " is neither \"left right\" nor [\"left\", \"right\"]");
  }

  int vocabularyId(const std::string& token, size_t rank) {
    auto found = t_.tokenToId_.find(token);
    if (found == t_.tokenToId_.end())
      failInvalid(source_, "merge " + std::to_string(rank) + " uses \"" + token + "\", which model.vocab lacks");
    return found->second;
  }

  // The position in the list is the rank, and a lower rank merges earlier. Both parts and their
  // concatenation must have ids: the merge "t h" needs "t", "h" and "th".
  void readMerges(const json& merges) {
    t_.merges_.reserve(merges.size());
    for (size_t rank = 0; rank < merges.size(); ++rank) {
      auto [left, right] = mergeParts(merges[rank], rank);
      int leftId = vocabularyId(left, rank);
      int rightId = vocabularyId(right, rank);
      int resultId = vocabularyId(left + right, rank);
      // try_emplace leaves an existing entry alone, so a repeated pair keeps its first and
      // therefore lowest rank.
      t_.merges_.try_emplace(pairKey(leftId, rightId), BPETokenizer::Merge{static_cast<int>(rank), resultId});
    }
  }

  void readPreTokenizer(const json& root) {
    auto found = root.find("pre_tokenizer");
    // A missing or null pre_tokenizer leaves addPrefixSpace_ false.
    if (found == root.end() || !found->is_object()) return;
    if (found->value("type", "") == "ByteLevel") t_.addPrefixSpace_ = found->value("add_prefix_space", false);
  }

  BPETokenizer& t_;
  std::string source_;
  int64_t idLimit_ = kMaxTokenId;
};

std::shared_ptr<BPETokenizer> BPETokenizer::fromJSON(std::string_view text, const std::string& source) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& error) {
    failInvalid(source, std::string("not valid JSON (") + error.what() + ")");
  }
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<BPETokenizer> tokenizer(new BPETokenizer());
  try {
    BPETokenizerBuilder(*tokenizer, source).build(root);
  } catch (const json::exception& error) {
    // Catches what the JSON library throws during building, such as a non-boolean
    // add_prefix_space, so that callers see one kind of error naming the source.
    failInvalid(source, error.what());
  }
  return tokenizer;
}

std::shared_ptr<BPETokenizer> BPETokenizer::fromFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    throw WhisperError::tokenizerUnavailable("Tokenizer file not found at " + path.string());
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  if (!file.good() && !file.eof())
    throw WhisperError::tokenizerUnavailable("Unable to read tokenizer file " + path.string());
  // Hash and length of the contents together identify the file, so an edited tokenizer.json no
  // longer matches its old compact form.
  const std::string identity = quorvane::hexDigits(quorvane::fnv1a(content.view())) + "-" +
                               std::to_string(content.view().size());
  // For tokenizer.json the derived name is tokenizer.prepared.
  const auto places = quorvane::derivedFilePlaces(path, path.stem().string() + ".prepared");
  // A place that cannot be opened, or whose contents fromCompact refuses, just leads to the next
  // one.
  for (const auto& place : places) {
    std::ifstream compact(place, std::ios::binary);
    if (!compact) continue;
    std::ostringstream bytes;
    bytes << compact.rdbuf();
    if (auto tokenizer = fromCompact(bytes.view(), identity)) return tokenizer;
  }
  auto tokenizer = fromJSON(content.view(), path.string());
  const std::string compact = tokenizer->compactForm(identity);
  for (const auto& place : places) {
    // Keeping the compact form is optional: a failure is logged and the next place tried, and the
    // tokenizer already built is returned either way. The first successful write ends the loop.
    try {
      std::filesystem::create_directories(place.parent_path(), error);
      quorvane::writeFileAtomically(place, compact);
      break;
    } catch (const std::exception& failure) {
      quorvane::Logging::debug(std::string("Compact tokenizer not kept: ") + failure.what());
    }
  }
  return tokenizer;
}

// ---- Encoding ----

std::vector<int> BPETokenizer::encode(std::string_view text) const {
  // Declared out here because text may become a view of it and is used until the end of the
  // function.
  std::string repaired;
  if (!isValidUTF8(text)) {
    repaired = toValidUTF8(text);
    text = repaired;
  }
  std::vector<int> ids;
  // Room for about one id per three bytes; the vector grows if that is too little.
  ids.reserve(text.size() / 3 + 1);
  size_t segmentStart = 0;
  // Walks byte by byte looking for added tokens. For "a<|en|>b" with "<|en|>" defined, the match
  // at 1 first encodes "a", then adds the token's id and moves both marks to 7; the "b" is encoded
  // after the loop.
  for (size_t position = 0; position < text.size();) {
    auto added = addedTokenFirstByte_[static_cast<uint8_t>(text[position])] ? addedTokenAt(text, position)
                                                                             : std::nullopt;
    if (!added) { ++position; continue; }
    encodeOrdinaryText(text.substr(segmentStart, position - segmentStart), ids);
    ids.push_back(added->second);
    position += added->first;
    segmentStart = position;
  }
  encodeOrdinaryText(text.substr(segmentStart), ids);
  return ids;
}

std::optional<std::pair<size_t, int>> BPETokenizer::addedTokenAt(std::string_view text, size_t position) const {
  for (size_t length : addedTokenLengths_) {
    // Written as a subtraction from the bytes left, so that a token longer than the rest of the
    // text is skipped.
    if (length > text.size() - position) continue;
    auto found = addedTokens_.find(text.substr(position, length));
    if (found != addedTokens_.end()) return std::make_pair(length, found->second);
  }
  return std::nullopt;
}

void BPETokenizer::encodeOrdinaryText(std::string_view text, std::vector<int>& ids) const {
  if (text.empty()) return;
  std::string prefixed;
  // This runs for each stretch between added tokens, so the text after an added token gets its own
  // leading space too. Empty stretches returned above and get none.
  if (addPrefixSpace_ && text.front() != ' ') {
    prefixed = " " + std::string(text);
    text = prefixed;
  }
  PreTokenizer(text).forEachPiece([&](std::string_view piece) { encodePiece(piece, ids); });
}

void BPETokenizer::encodePiece(std::string_view piece, std::vector<int>& ids) const {
  // A single byte has nothing to merge with, so the table answers directly without touching the
  // lock. A byte without a token adds no id.
  if (piece.size() == 1) {
    if (int id = byteSymbol_[static_cast<uint8_t>(piece[0])]; id >= 0) ids.push_back(id);
    return;
  }
  if (piece.size() > kMaxCachedPieceBytes) return mergePiece(piece, ids);
  {
    // Readers share this lock. Its block must end before the exclusive lock below is taken, since
    // one thread holding both on a shared_mutex would deadlock.
    std::shared_lock lock(cacheMutex_);
    auto found = pieceCache_.find(piece);
    if (found != pieceCache_.end()) {
      ids.insert(ids.end(), found->second.begin(), found->second.end());
      return;
    }
  }
  // An index, not an iterator, because mergePiece may make the vector reallocate.
  size_t first = ids.size();
  mergePiece(piece, ids);
  std::unique_lock lock(cacheMutex_);
  // The whole cache is dropped instead of tracking which pieces are old.
  if (pieceCache_.size() >= kMaxCachedPieces) pieceCache_.clear();
  // Merging ran without a lock, so another thread may have stored the same piece meanwhile. Both
  // results are equal, and try_emplace keeps the first.
  pieceCache_.try_emplace(std::string(piece), ids.begin() + first, ids.end());
}

const BPETokenizer::Merge* BPETokenizer::findMerge(int left, int right) const {
  auto found = merges_.find(pairKey(left, right));
  return found == merges_.end() ? nullptr : &found->second;
}

// Byte-pair merging as GPT-2 does it: repeatedly take the pair of lowest rank and merge its occurrences
// from left to right. A heap of candidate pairs over a linked list of symbols keeps long pieces
// (runs of white space, long words) at n log n.
void BPETokenizer::mergePiece(std::string_view piece, std::vector<int>& ids) const {
  struct Symbol {
    int id;
    int previous;
    int next;  // -1 at the ends
  };
  // A pair as it stood when queued, with the ids of both sides so that later changes can be
  // noticed. Equal ranks are ordered by position, which gives the left-to-right order.
  struct Candidate {
    int rank;
    int position;  // of the left symbol
    int left;
    int right;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : position > other.position;
    }
  };
  const int count = static_cast<int>(piece.size());
  std::vector<Symbol> symbols(count);
  for (int i = 0; i < count; ++i)
    symbols[i] = {byteSymbol_[static_cast<uint8_t>(piece[i])], i - 1, i + 1 < count ? i + 1 : -1};

  std::vector<Candidate> heapStorage;
  heapStorage.reserve(count);
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> candidates(std::greater<>(),
                                                                                    std::move(heapStorage));
  // Queues the pair starting at position if a merge exists for it; -1, the previous of the first
  // symbol, is accepted and ignored.
  auto consider = [&](int position) {
    if (position < 0) return;
    int next = symbols[position].next;
    if (next < 0) return;
    if (const Merge* merge = findMerge(symbols[position].id, symbols[next].id))
      candidates.push({merge->rank, position, symbols[position].id, symbols[next].id});
  };
  for (int i = 0; i + 1 < count; ++i) consider(i);

  while (!candidates.empty()) {
    Candidate top = candidates.top();
    candidates.pop();
    Symbol& left = symbols[top.position];
    // Entries are not removed from the heap when a neighbour changes; they are recognized here. In
    // "aaa" with a merge for "a a", the pairs at 0 and 1 are both queued; merging at 0 consumes
    // symbol 1, so the second entry is dropped.
    if (left.id != top.left || left.next < 0 || symbols[left.next].id != top.right) continue;  // stale
    Symbol& right = symbols[left.next];
    // The look-up cannot fail: only pairs with a merge are queued, and the merge table does not
    // change.
    left.id = findMerge(top.left, top.right)->result;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].previous = top.position;
    // No real id is negative, so entries still queued for this position fail the test above.
    right.id = -1;
    // Only the pairs on either side of the merged symbol are new. With merges "a b" and "ab ab",
    // "abab" first becomes two "ab" symbols; merging the second one queues its pair with the
    // first, which then joins them.
    consider(left.previous);
    consider(top.position);
  }
  // Symbol 0 is never the right side of a pair, so the list still starts there. Negative ids left
  // in it are bytes the vocabulary has no token for, and they are skipped.
  for (int i = 0; i >= 0 && i < count; i = symbols[i].next)
    if (symbols[i].id >= 0) ids.push_back(symbols[i].id);
}

// ---- Decoding and lookups ----

std::string BPETokenizer::decode(std::span<const int> tokens) const {
  // Bytes of all ids are joined before validity is checked, because one character may be spread
  // over several tokens: the two bytes of "é" can come from two ids.
  std::string bytes;
  for (int id : tokens) {
    if (id >= 0 && static_cast<size_t>(id) < idKnown_.size() && idKnown_[id]) bytes += idToBytes_[id];
    else bytes += kReplacementCharacter;
  }
  return isValidUTF8(bytes) ? bytes : toValidUTF8(bytes);
}

std::optional<int> BPETokenizer::convertTokenToId(std::string_view token) const {
  auto found = tokenToId_.find(token);
  if (found == tokenToId_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> BPETokenizer::convertIdToToken(int id) const {
  // The flag is needed besides the range test, since gaps between ids have table entries but no
  // token.
  if (id < 0 || static_cast<size_t>(id) >= idKnown_.size() || !idKnown_[id]) return std::nullopt;
  return idToToken_[id];
}

}  // namespace veltran
