#pragma once
// A tokenizer that knows only the standard special-token ids of the multilingual vocabulary: enough for
// prompts, language tokens and result assembly when a generated model's vocabulary has no real text.
// Used to drive the decoder on generated models where the text itself does not matter. Immutable.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/text/WhisperTokenizer.h"

namespace veltran::tools {

class SpecialTokensTokenizer : public WhisperTokenizer {
 public:
  SpecialTokensTokenizer();

  std::vector<int> encode(std::string_view) const override { return {}; }
  // One placeholder word per text token, "<|x|>" per special token.
  std::string decode(std::span<const int> tokens) const override;
  std::optional<int> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(int) const override { return std::nullopt; }
  const SpecialTokens& specialTokens() const override { return special_; }
  const std::unordered_set<int>& allLanguageTokens() const override { return languages_; }
  WordTokens splitToWordTokens(std::span<const int>) const override { return {}; }

 private:
  SpecialTokens special_;
  std::unordered_set<int> languages_;
};

}  // namespace veltran::tools
