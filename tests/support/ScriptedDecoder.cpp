/*
 * Stands in for the decoding model in tests with answers fixed in advance. The number of entries
 * in calls is the script's cursor: predictLogits reads it to pick the favoured token, then appends
 * the token and position it was given, so clearing calls restarts the script. The flags on the
 * decoder decide which parts of an output are filled in, and cache values are computed from the
 * position so that a test can tell which step wrote them. The tokenizer gives every id from 0 to
 * 59 a distinct text, which lets it look ids up by text.
 */
#include "support/ScriptedDecoder.h"

#include <cstdio>

namespace testsupport {
using quorvane::Float16;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {
const std::vector<std::pair<int, std::string>> kSpecialTexts = {
    {40, "<|endoftext|>"}, {41, "<|startoftranscript|>"}, {42, "<|en|>"},      {43, "<|de|>"},
    {44, "<|translate|>"}, {45, "<|transcribe|>"},        {46, "<|startofprev|>"}, {47, "<|nospeech|>"},
    {48, "<|notimestamps|>"}, {49, "<|zz|>"}};
}

ScriptedTokenizer::ScriptedTokenizer() : languages_{42, 43, 49} {
  // The end token is also the first special id, so ids 0 to 39 are plain text, 40 to 49 special
  // and 50 upwards timestamps. convertIdToToken splits the range at the same places, so both must
  // change together.
  special_.endToken = 40;
  special_.specialTokenBegin = 40;
  special_.startOfTranscriptToken = 41;
  special_.englishToken = 42;
  special_.translateToken = 44;
  special_.transcribeToken = 45;
  special_.startOfPreviousToken = 46;
  special_.noSpeechToken = 47;
  special_.noTimestampsToken = 48;
  special_.timeTokenBegin = 50;
  special_.whitespaceToken = 1;
}

std::vector<int> ScriptedTokenizer::encode(std::string_view) const { return {}; }

std::optional<std::string> ScriptedTokenizer::convertIdToToken(int id) const {
  for (const auto& [special, text] : kSpecialTexts)
    if (special == id) return text;
  if (id >= 50 && id < kVocabulary) {
    char text[16];
    // Each id step is 0.02 s: id 53 gives 3 * 0.02 and reads "<|0.06|>".
    std::snprintf(text, sizeof text, "<|%.2f|>", (id - 50) * 0.02);
    return std::string(text);
  }
  if (id >= 0 && id < 40) return " w" + std::to_string(id);
  return std::nullopt;
}

// Searches by building each id's text, so the match is exact: " w7" is found with its leading
// space, "w7" is not.
std::optional<int> ScriptedTokenizer::convertTokenToId(std::string_view token) const {
  for (int id = 0; id < kVocabulary; ++id)
    if (convertIdToToken(id) == token) return id;
  return std::nullopt;
}

std::string ScriptedTokenizer::decode(std::span<const int> tokens) const {
  std::string text;
  // Special and timestamp tokens appear in the text too; ids outside the vocabulary add nothing.
  for (int token : tokens) text += convertIdToToken(token).value_or("");
  return text;
}

ScriptedDecoder::ScriptedDecoder() { setTokenizer(std::make_shared<ScriptedTokenizer>()); }

std::optional<veltran::TextDecoderMLMultiArrayOutputType> ScriptedDecoder::predictLogits(
    const veltran::TextDecoderMLMultiArrayInputType& inputs, std::stop_token) {
  // Taken before the push below, so the first prediction is call 0 and beforePrediction sees calls
  // without the current step.
  const int call = static_cast<int>(calls.size());
  if (beforePrediction) beforePrediction(call);
  const int position = inputs.cacheLength->data<int32_t>()[0];
  calls.push_back({inputs.inputIds->data<int32_t>()[0], position});
  veltran::TextDecoderMLMultiArrayOutputType output;
  if (returnsLogits) {
    std::vector<float> values(ScriptedTokenizer::kVocabulary, 0.0f);
    // A favoured id indexes the logits directly and must lie in 0 to 59.
    if (writeLogits) writeLogits(call, values);
    else values[static_cast<size_t>(call) < favoured.size() ? favoured[static_cast<size_t>(call)] : 40] = 6.0f;
    output.logits = std::make_shared<MLMultiArray>(std::vector<int>{1, 1, ScriptedTokenizer::kVocabulary},
                                                   MLMultiArrayDataType::float32);
    // Copies as many values as the vector holds, so writeLogits must not grow it beyond the
    // vocabulary.
    std::copy(values.begin(), values.end(), output.logits->data<float>());
  }
  if (returnsCacheSlices) {
    veltran::DecodingCache cache;
    cache.keyCache = std::make_shared<MLMultiArray>(std::vector<int>{1, kEmbed, 1, 1}, MLMultiArrayDataType::float32);
    cache.valueCache = std::make_shared<MLMultiArray>(std::vector<int>{1, kEmbed, 1, 1}, MLMultiArrayDataType::float16);
    // The 1 added keeps position 0 distinct from an untouched zero, and the sign tells keys from
    // values: position 3 writes 4 and -4.
    for (int j = 0; j < kEmbed; ++j) {
      cache.keyCache->data<float>()[j] = static_cast<float>(position + 1);
      cache.valueCache->data<Float16>()[j] = Float16(static_cast<float>(-(position + 1)));
    }
    // Alignment weights travel inside the cache, so returnsAlignment has no effect when
    // returnsCacheSlices is off.
    if (returnsAlignment) {
      cache.alignmentWeights = std::make_shared<MLMultiArray>(std::vector<int>{1, kWindow}, MLMultiArrayDataType::float32);
      for (int c = 0; c < kWindow; ++c) cache.alignmentWeights->data<float>()[c] = static_cast<float>(position) + 0.5f;
    }
    output.cache = cache;
  }
  return output;
}

std::optional<veltran::DecodingCache> ScriptedDecoder::prefillKVCache(std::shared_ptr<MLMultiArray> withTask,
                                                                      std::shared_ptr<MLMultiArray> andLanguage,
                                                                      std::stop_token) {
  // Without prefill data the last task and language keep their earlier values, -1 at first.
  if (!prefillData()) return std::nullopt;
  lastPrefillTask = withTask->data<int32_t>()[0];
  lastPrefillLanguage = andLanguage->data<int32_t>()[0];
  veltran::DecodingCache cache;
  cache.keyCache = std::make_shared<MLMultiArray>(std::vector<int>{1, kEmbed, 1, 3}, MLMultiArrayDataType::float16);
  cache.valueCache = std::make_shared<MLMultiArray>(std::vector<int>{1, kEmbed, 1, 3}, MLMultiArrayDataType::float16);
  for (int j = 0; j < kEmbed; ++j)
    for (int k = 0; k < 3; ++k) {
      // The three positions of one channel lie side by side: channel 2, position 1 is element 2 *
      // 3 + 1 = 7 and holds 101 as key, 201 as value.
      cache.keyCache->data<Float16>()[j * 3 + k] = Float16(100.0f + k);
      cache.valueCache->data<Float16>()[j * 3 + k] = Float16(200.0f + k);
    }
  return cache;
}

// The shape's 2 and kWindow match the decoder's embedSize() and windowSize().
veltran::AudioEncoderOutputType scriptedEncoderOutput() {
  return veltran::AudioEncoderOutputType(std::make_shared<MLMultiArray>(
      std::vector<int>{1, 2, 1, ScriptedDecoder::kWindow}, MLMultiArrayDataType::float16));
}

}  // namespace testsupport
