/*
 * Builds the tokenizer JSON by appending one added-token entry per special id, walking the blocks
 * of ids that the dimensions report: end of text, start of transcript, languages, tasks,
 * timestamps. Because the ids come from the dimensions, a layout with more languages shifts the
 * later blocks without a change here.
 */
#include "tools/SpecialTokensJson.h"

#include <cstdio>
#include <string>

#include "engine/common/Constants.h"

namespace veltran::tools {

namespace {
// Both ends count: 30 s / 0.02 s is 1500 steps, plus the one for zero.
constexpr int kTimestampCount = 1501;  // <|0.00|> … <|30.00|>
constexpr double kSecondsPerTimestamp = 0.02;
}  // namespace

nlohmann::json specialTokensTokenizerJson(const WhisperDimensions& dims) {
  nlohmann::json added = nlohmann::json::array();
  auto add = [&](int id, const std::string& content) {
    added.push_back({{"id", id}, {"content", content}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", true}});
  };
  add(dims.endOfTextToken(), "<|endoftext|>");
  add(dims.startOfTranscriptToken(), "<|startoftranscript|>");
  // The code table must hold at least languageCount() entries, in id order.
  for (int i = 0; i < dims.languageCount(); ++i)
    add(dims.languageTokenBegin() + i, "<|" + Constants::languageTokenCodes()[i] + "|>");
  const char* tasks[] = {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                         "<|notimestamps|>"};
  // The position in the array is the id's offset from the translate token, so the order of the
  // names matters.
  for (int i = 0; i < 6; ++i) add(dims.translateToken() + i, tasks[i]);
  for (int i = 0; i < kTimestampCount; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "<|%.2f|>", i * kSecondsPerTimestamp);
    add(dims.timeTokenBegin() + i, text);
  }
  nlohmann::json byteLevel = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                              {"use_regex", true}};
  nlohmann::json decoder = byteLevel;
  decoder["add_prefix_space"] = true;
  return {{"version", "1.0"},
          {"added_tokens", added},
          {"pre_tokenizer", byteLevel},
          {"decoder", decoder},
          {"model", {{"type", "BPE"}, {"vocab", nlohmann::json::object()}, {"merges", nlohmann::json::array()}}}};
}

}  // namespace veltran::tools
