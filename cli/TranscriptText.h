#pragma once
// How a transcript reads wherever the tool shows it to a person: on the terminal and in txt, SubRip and
// WebVTT files. The decoder's special and timestamp tokens ("<|startoftranscript|>", "<|0.00|>") are left
// out unless the user asked to keep them; JSON output keeps the engine's segments as they are.
// Immutable after construction; safe to use from any thread.

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "engine/results/TranscriptionResult.h"
#include "engine/text/WhisperTokenizer.h"

namespace veltran::cli {

class TranscriptText {
 public:
  // `tokenizer` is the loaded model's; without one, texts are shown as decoded.
  TranscriptText(std::shared_ptr<const WhisperTokenizer> tokenizer, bool keepSpecialTokens);

  // The segment's text as shown.
  std::string segmentText(const TranscriptionSegment& segment) const;
  // The whole transcript as one line of plain text (no leading space).
  std::string plainText(const TranscriptionResult& result) const;
  // A copy of `result` whose segment texts are as shown, without segments that show nothing; every other
  // field is unchanged.
  std::shared_ptr<TranscriptionResult> shownResult(const TranscriptionResult& result) const;

 private:
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  bool keepSpecialTokens_;
};

// `text` without its leading spaces (decoded text starts with the space before its first word).
std::string withoutLeadingSpaces(const std::string& text);

// Adds --keep-special-tokens, which sets `keep`.
void addKeepSpecialTokensFlag(CLI::App& command, bool& keep);

}  // namespace veltran::cli
