#include "cli/TranscriptText.h"

#include <vector>

namespace veltran::cli {

TranscriptText::TranscriptText(std::shared_ptr<const WhisperTokenizer> tokenizer, bool keepSpecialTokens)
    : tokenizer_(std::move(tokenizer)), keepSpecialTokens_(keepSpecialTokens) {}

std::string TranscriptText::segmentText(const TranscriptionSegment& segment) const {
  // A segment without tokens (made elsewhere than the decoder) has nothing to filter by.
  if (keepSpecialTokens_ || !tokenizer_ || segment.tokens.empty()) return segment.text;
  const int specialTokenBegin = tokenizer_->specialTokens().specialTokenBegin;
  std::vector<int> textTokens;
  for (int token : segment.tokens)
    if (token < specialTokenBegin) textTokens.push_back(token);
  return tokenizer_->decode(textTokens);
}

std::string TranscriptText::plainText(const TranscriptionResult& result) const {
  // The result's own text never holds special tokens; kept ones come from the segments.
  if (!keepSpecialTokens_) return withoutLeadingSpaces(result.text.get());
  std::string text;
  for (const auto& segment : result.segments.get()) text += segment.text;
  return withoutLeadingSpaces(text);
}

std::shared_ptr<TranscriptionResult> TranscriptText::shownResult(const TranscriptionResult& result) const {
  std::vector<TranscriptionSegment> segments = result.segments.get();
  for (auto& segment : segments) segment.text = segmentText(segment);
  // A segment of special tokens only would be an empty subtitle cue.
  std::erase_if(segments, showsNothing);
  return std::make_shared<TranscriptionResult>(result.text.get(), std::move(segments), result.language.get(),
                                               result.timings.get(), result.seekTime.get());
}

std::string withoutLeadingSpaces(const std::string& text) {
  size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

void addKeepSpecialTokensFlag(CLI::App& command, bool& keep) {
  command.add_flag("--keep-special-tokens", keep,
                   "show the decoder's special and timestamp tokens (<|0.00|>) in text and subtitles");
}

}  // namespace veltran::cli
