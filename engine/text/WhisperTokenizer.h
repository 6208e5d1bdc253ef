#pragma once
// WhisperTokenizer is the engine's view of the Whisper vocabulary: text ↔ ids, the ids of the special
// tokens the decoder steers with, the language tokens, and the split of a token sequence into words.
// WhisperTokenizerWrapper implements it over a BPETokenizer it shares; all its fields are fixed at
// construction, so one wrapper may serve any number of concurrent tasks.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/text/BPETokenizer.h"

namespace veltran {

// The ids of the special tokens, each looked up by its text with a fallback id when the vocabulary lacks
// it. Ids at or above specialTokenBegin are control, language, task and timestamp tokens.
struct SpecialTokens {
  int endToken = 50257;
  int englishToken = 50259;
  int noSpeechToken = 50362;
  int noTimestampsToken = 50363;
  int specialTokenBegin = 50257;
  int startOfPreviousToken = 50361;
  int startOfTranscriptToken = 50258;
  int timeTokenBegin = 50364;
  int transcribeToken = 50359;
  int translateToken = 50358;
  int whitespaceToken = 220;

  bool operator==(const SpecialTokens&) const = default;
};

// A token sequence split into words: words[i] is the text of the ids wordTokens[i].
struct WordTokens {
  std::vector<std::string> words;
  std::vector<std::vector<int>> wordTokens;
};

class WhisperTokenizer {
 public:
  virtual ~WhisperTokenizer() = default;
  virtual std::vector<int> encode(std::string_view text) const = 0;
  // Every id is rendered, special tokens as their text ("<|startoftranscript|>").
  virtual std::string decode(std::span<const int> tokens) const = 0;
  virtual std::optional<int> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(int id) const = 0;
  virtual const SpecialTokens& specialTokens() const = 0;
  virtual const std::unordered_set<int>& allLanguageTokens() const = 0;
  // Splits on character boundaries for languages written without spaces (zh, ja, th, lo, my, yue, by the
  // dominant language of the text tokens), otherwise on spaces and punctuation. The ids of a character
  // spread over several tokens stay in one word; bytes that never form a character become a word of
  // their own reading U+FFFD. Never fails.
  virtual WordTokens splitToWordTokens(std::span<const int> tokenIds) const = 0;
};

class WhisperTokenizerWrapper : public WhisperTokenizer {
 public:
  // Looks up the special and language tokens in `tokenizer`; `at` is the folder it was loaded from.
  WhisperTokenizerWrapper(std::shared_ptr<const BPETokenizer> tokenizer, std::optional<std::filesystem::path> at);

  std::vector<int> encode(std::string_view text) const override { return tokenizer_->encode(text); }
  std::string decode(std::span<const int> tokens) const override { return tokenizer_->decode(tokens); }
  std::optional<int> convertTokenToId(std::string_view token) const override {
    return tokenizer_->convertTokenToId(token);
  }
  std::optional<std::string> convertIdToToken(int id) const override { return tokenizer_->convertIdToToken(id); }
  const SpecialTokens& specialTokens() const override { return specialTokens_; }
  const std::unordered_set<int>& allLanguageTokens() const override { return allLanguageTokens_; }
  WordTokens splitToWordTokens(std::span<const int> tokenIds) const override;

  const std::shared_ptr<const BPETokenizer>& tokenizer() const { return tokenizer_; }
  const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

  // The two splits, usable alone.
  WordTokens splitTokensOnUnicode(std::span<const int> tokenIds) const;
  WordTokens splitTokensOnSpaces(std::span<const int> tokenIds) const;

 private:
  std::shared_ptr<const BPETokenizer> tokenizer_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  SpecialTokens specialTokens_;
  std::unordered_set<int> allLanguageTokens_;
};

// The tokens of a prompt or prefix text as the model sees text within a sentence: trimmed, after one
// space, text tokens only (special tokens written in the text are left out).
std::vector<int> promptTokens(const WhisperTokenizer& tokenizer, std::string_view text);

// The code of the dominant language of the text: "ja", "zh", "th", "lo" or "my" when that script holds
// most of its letters; otherwise the language detector's answer, or "und" when it has none.
std::string dominantLanguage(std::string_view text);

}  // namespace veltran
