/*
 * Stands in for a real tokenizer by comparing ids with the special-token layout; the language set
 * is filled once in the constructor.
 */
#include "tools/SpecialTokensTokenizer.h"

namespace veltran::tools {

SpecialTokensTokenizer::SpecialTokensTokenizer() {
  // The language tokens sit between the start-of-transcript and translate tokens.
  for (int id = special_.startOfTranscriptToken + 1; id < special_.translateToken; ++id) languages_.insert(id);
}

std::string SpecialTokensTokenizer::decode(std::span<const int> tokens) const {
  std::string text;
  // The leading space separates words: two text tokens and a special one give " w w<|x|>".
  for (int token : tokens) text += token < special_.specialTokenBegin ? " w" : "<|x|>";
  return text;
}

std::optional<int> SpecialTokensTokenizer::convertTokenToId(std::string_view token) const {
  if (token == "<|en|>") return special_.englishToken;
  if (token == "<|transcribe|>") return special_.transcribeToken;
  return std::nullopt;
}

}  // namespace veltran::tools
