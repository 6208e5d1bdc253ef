#pragma once
// BPETokenizer is a byte-level byte-pair-encoding tokenizer (the GPT-2 and Whisper kind) read from the
// public tokenizer.json format: model.vocab, model.merges and added_tokens, with the GPT-2 pre-tokenizer.
// It converts between UTF-8 text and token ids. The vocabulary is fixed after construction; encoded
// words are cached internally behind a lock, so every operation may run concurrently from any thread.
// Reading tokenizer.json means parsing megabytes of JSON; fromFile keeps the tables it builds in a
// compact binary form beside the file (or in the cache), tied to the file's contents, which later loads
// read instead.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltran {

class BPETokenizer {
 public:
  // Reads a tokenizer.json file, from its compact form when one made from these very contents exists
  // (else it writes one, where it can). Throws WhisperError (tokenizerUnavailable) naming the file and
  // what is wrong with it when it is missing, unreadable, truncated or not a byte-level BPE tokenizer.
  static std::shared_ptr<BPETokenizer> fromFile(const std::filesystem::path& path);
  // The same from JSON text; `source` names the text in error messages.
  static std::shared_ptr<BPETokenizer> fromJSON(std::string_view json, const std::string& source);

  BPETokenizer(const BPETokenizer&) = delete;
  BPETokenizer& operator=(const BPETokenizer&) = delete;

  // The ids of the text. Added tokens written out in the text ("<|en|>") become their ids; the rest is
  // split by the GPT-2 pattern and byte-pair encoded. Invalid UTF-8 is read as U+FFFD.
  std::vector<int> encode(std::string_view text) const;
  // The text of the ids: added tokens as their text, other tokens as their bytes. Bytes that do not form
  // whole characters, and ids the vocabulary lacks, become U+FFFD.
  std::string decode(std::span<const int> tokens) const;
  // The id of a token as spelled in the vocabulary (byte-level form, "Ġhello") or of an added token.
  std::optional<int> convertTokenToId(std::string_view token) const;
  // The vocabulary spelling of an id; nothing for an id the vocabulary lacks.
  std::optional<std::string> convertIdToToken(int id) const;

 private:
  struct Merge {
    int rank;
    int result;
  };
  // Lets the string-keyed maps be searched with a string_view without building a string.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using TokenMap = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

  BPETokenizer() = default;
  void encodeOrdinaryText(std::string_view text, std::vector<int>& ids) const;
  void encodePiece(std::string_view piece, std::vector<int>& ids) const;
  void mergePiece(std::string_view piece, std::vector<int>& ids) const;
  // The added token starting at `position`, longest first: its length in bytes and id.
  std::optional<std::pair<size_t, int>> addedTokenAt(std::string_view text, size_t position) const;
  const Merge* findMerge(int left, int right) const;

  friend class BPETokenizerBuilder;
  // The compact form (BPETokenizerCompact.cpp): every table as built, after `identity`, the digest of
  // the tokenizer.json it came from. fromCompact gives nothing for bytes of another identity or any
  // damage.
  std::string compactForm(const std::string& identity) const;
  static std::shared_ptr<BPETokenizer> fromCompact(std::string_view bytes, const std::string& identity);

  TokenMap tokenToId_;                  // vocabulary spellings and added token texts
  std::vector<std::string> idToToken_;  // vocabulary spelling per id
  std::vector<std::string> idToBytes_;  // decoded bytes per id
  std::vector<bool> idKnown_;
  TokenMap addedTokens_;                  // added token text → id
  std::vector<size_t> addedTokenLengths_;  // distinct lengths, longest first
  bool addedTokenFirstByte_[256] = {};
  int byteSymbol_[256];  // id of the one-byte token of each byte, -1 when the vocabulary lacks it
  std::unordered_map<uint64_t, Merge> merges_;
  bool addPrefixSpace_ = false;

  mutable std::shared_mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<int>, StringHash, std::equal_to<>> pieceCache_;
};

}  // namespace veltran
