#pragma once
// A tiny tokenizer for seeker and task tests: text ids index a word list given by the test, 100 is the
// end-of-text token (and the first special id), 101 start-of-transcript, and ids from 200 on are
// timestamps (200 = <|0.00|>, one id per 0.02 s). Words split like the real space splitter: a new word
// at a special id, a leading space or a lone punctuation mark.

#include <cstdio>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/text/WhisperTokenizer.h"

namespace testsupport {

class ScriptedTokenizer : public veltran::WhisperTokenizer {
 public:
  static constexpr int kEnd = 100;
  static constexpr int kStartOfTranscript = 101;
  static constexpr int kTimeBegin = 200;
  // The id of the timestamp token for a time in seconds.
  static int time(double seconds) { return kTimeBegin + static_cast<int>(seconds / 0.02 + 0.5); }

  explicit ScriptedTokenizer(std::vector<std::string> vocabulary) : vocabulary_(std::move(vocabulary)) {
    special_.endToken = kEnd;
    special_.specialTokenBegin = kEnd;
    special_.startOfTranscriptToken = kStartOfTranscript;
    special_.timeTokenBegin = kTimeBegin;
  }

  // The id of a word of the vocabulary. Requires: present.
  int id(const std::string& piece) const {
    for (size_t i = 0; i < vocabulary_.size(); ++i)
      if (vocabulary_[i] == piece) return static_cast<int>(i);
    throw std::invalid_argument("not in the test vocabulary: " + piece);
  }

  std::vector<int> encode(std::string_view) const override { return {}; }
  std::string decode(std::span<const int> tokens) const override {
    std::string text;
    for (int token : tokens) text += piece(token);
    return text;
  }
  std::optional<int> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(int id) const override { return piece(id); }
  const veltran::SpecialTokens& specialTokens() const override { return special_; }
  const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
  veltran::WordTokens splitToWordTokens(std::span<const int> tokenIds) const override {
    veltran::WordTokens split;
    for (int token : tokenIds) {
      std::string text = piece(token);
      bool startsWord = split.words.empty() || token >= kEnd || text.starts_with(' ') ||
                        (text.size() == 1 && std::ispunct(static_cast<unsigned char>(text[0])));
      if (startsWord) {
        split.words.push_back(text);
        split.wordTokens.push_back({token});
      } else {
        split.words.back() += text;
        split.wordTokens.back().push_back(token);
      }
    }
    return split;
  }

 private:
  std::string piece(int token) const {
    if (token >= 0 && token < static_cast<int>(vocabulary_.size())) return vocabulary_[token];
    if (token >= kTimeBegin) {
      char text[32];
      std::snprintf(text, sizeof text, "<|%.2f|>", (token - kTimeBegin) * 0.02);
      return text;
    }
    if (token == kEnd) return "<|endoftext|>";
    if (token == kStartOfTranscript) return "<|startoftranscript|>";
    return "<|special|>";
  }

  std::vector<std::string> vocabulary_;
  veltran::SpecialTokens special_;
  std::unordered_set<int> languages_;
};

}  // namespace testsupport
