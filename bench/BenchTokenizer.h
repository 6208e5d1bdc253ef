#pragma once
// A tokenizer for benchmarks over generated models: the standard special-token ids and a cheap text
// form. Decoding only needs ids and some text, and a real vocabulary would need generated files.
// Immutable after construction; may be shared by concurrent runs.

#include <string>
#include <unordered_set>

#include "engine/WhisperTokenizer.h"

namespace veltran::bench {

class BenchTokenizer : public WhisperTokenizer {
 public:
  BenchTokenizer() {
    for (int id = 50259; id < 50358; ++id) languages_.insert(id);
  }
  std::vector<int> encode(std::string_view) const override { return {}; }
  std::string decode(std::span<const int> tokens) const override {
    std::string text;
    for (int token : tokens) text += token < special_.specialTokenBegin ? " w" : "<|x|>";
    return text;
  }
  std::optional<int> convertTokenToId(std::string_view token) const override {
    if (token == "<|en|>") return special_.englishToken;
    if (token == "<|transcribe|>") return special_.transcribeToken;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  const SpecialTokens& specialTokens() const override { return special_; }
  const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
  WordTokens splitToWordTokens(std::span<const int>) const override { return {}; }

 private:
  SpecialTokens special_;
  std::unordered_set<int> languages_;
};

}  // namespace veltran::bench
