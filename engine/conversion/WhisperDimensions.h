#pragma once
// WhisperDimensions are the hyper-parameters of one Whisper variant and the special-token layout that
// follows from its vocabulary size. They are what every model.json carries and what a Hugging Face
// checkpoint's config.json and generation_config.json state; this type converts between those forms.
// Plain value type.

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltran::conversion {

struct WhisperDimensions {
  static constexpr int kMultilingualVocabulary = 51865;
  static constexpr int kEnglishOnlyVocabulary = 51864;
  static constexpr int kLargeV3Vocabulary = 51866;
  static constexpr int kKvCacheLength = 224;

  int nMels = 80;
  int nAudioCtx = 1500;
  int nAudioState = 384;
  int nAudioHead = 6;
  int nAudioLayer = 4;
  int nVocab = kMultilingualVocabulary;
  int nTextCtx = 448;
  int nTextState = 384;
  int nTextHead = 6;
  int nTextLayer = 4;
  std::vector<std::array<int, 2>> alignmentHeads;  // [layer, head]

  bool multilingual() const { return nVocab >= kMultilingualVocabulary; }
  // Special tokens: English-only vocabularies number them one lower, large-v3 (one more language) one higher
  // from the translate token on.
  int endOfTextToken() const { return multilingual() ? 50257 : 50256; }
  int startOfTranscriptToken() const { return endOfTextToken() + 1; }
  int languageTokenBegin() const { return startOfTranscriptToken() + 1; }
  int languageCount() const { return nVocab > kMultilingualVocabulary ? 100 : 99; }
  int translateToken() const { return languageTokenBegin() + languageCount(); }
  int transcribeToken() const { return translateToken() + 1; }
  int noTimestampsToken() const { return translateToken() + 5; }
  int timeTokenBegin() const { return translateToken() + 6; }

  // The "hyper_parameters" object of model.json.
  nlohmann::json hyperParameters() const;
  // A Hugging Face config.json and generation_config.json describing these dimensions.
  nlohmann::json checkpointConfig() const;
  nlohmann::json generationConfig() const;
  // The dimensions stated by a checkpoint's config.json and generation_config.json. Throws
  // std::runtime_error naming the missing or invalid key, or the size the architecture cannot run (a
  // vocabulary of another layout, an encoder of other than 1500 positions, a decoder of fewer than the
  // key-value cache's); `origin` names the checkpoint in the message.
  static WhisperDimensions fromCheckpoint(const nlohmann::json& config, const nlohmann::json& generationConfig,
                                          const std::string& origin);
};

}  // namespace veltran::conversion
