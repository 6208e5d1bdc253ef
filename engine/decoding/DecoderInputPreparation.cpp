// TextDecoder: creating the decoder inputs and building the prompt with its optional pre-filled cache.
#include <algorithm>

#include "engine-support/base/Logging.h"
#include "engine/common/WhisperError.h"
#include "engine/decoding/TextDecoder.h"

namespace veltran {
using quorvane::Float16;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {
// One more position goes to the start-of-previous token put in front, so earlier text takes at
// most 112 positions of the prompt.
constexpr size_t kMaxPromptTokens = 111;
constexpr size_t kMaxPrefixTokens = 112;

std::shared_ptr<MLMultiArray> makeArray(std::vector<int> shape, MLMultiArrayDataType type, float initial) {
  return std::make_shared<MLMultiArray>(MLMultiArray::make(std::move(shape), type, initial));
}
std::shared_ptr<MLMultiArray> makeIntArray(std::vector<int> shape, int32_t initial) {
  return std::make_shared<MLMultiArray>(MLMultiArray::make(std::move(shape), MLMultiArrayDataType::int32, initial));
}

// The last `limit` ids of `tokens` that are below specialTokenBegin.
std::vector<int> lastTextTokens(const std::vector<int>& tokens, size_t limit, int specialTokenBegin) {
  // The tail is cut first and filtered afterwards, so special tokens inside it use up places: with
  // limit 3, [5, 6, special, 7] gives [6, 7], not three ids.
  const size_t start = tokens.size() > limit ? tokens.size() - limit : 0;
  std::vector<int> kept;
  for (size_t i = start; i < tokens.size(); ++i)
    if (tokens[i] < specialTokenBegin) kept.push_back(tokens[i]);
  return kept;
}

int tokenIdOr(const WhisperTokenizer& tokenizer, const std::string& text, int fallback) {
  return tokenizer.convertTokenToId(text).value_or(fallback);
}
}  // namespace

std::shared_ptr<DecodingInputs> TextDecoder::prepareDecoderInputs(std::vector<int> withPrompt) {
  const auto embedDim = kvCacheEmbedDim();
  if (!embedDim) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
  const auto maxLength = kvCacheMaxSequenceLength();
  if (!maxLength) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
  const auto encoderLength = windowSize();
  if (!encoderLength) throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
  const int e = *embedDim, s = *maxLength, w = *encoderLength;
  // The arguments are positional and several share a type, so a swapped pair would still compile:
  // prompt, input id, cache length, key cache, value cache, alignment weights, update mask,
  // padding mask.
  auto inputs = std::make_shared<DecodingInputs>(
      std::move(withPrompt), makeIntArray({1}, 0), makeIntArray({1}, 0),
      makeArray({1, e, 1, s}, MLMultiArrayDataType::float16, 0.0f),
      makeArray({1, e, 1, s}, MLMultiArrayDataType::float16, 0.0f),
      makeArray({s, w}, MLMultiArrayDataType::float16, 0.0f), makeIntArray({1, s}, 0),
      makeArray({1, s}, MLMultiArrayDataType::float16, -10000.0f));
  // The padding mask starts at -10000 everywhere, so position 0 has to be opened before a first
  // step can attend to anything.
  inputs->openMasksThrough(0);
  return inputs;
}

std::shared_ptr<DecodingInputs> TextDecoder::prefillDecoderInputs(std::shared_ptr<DecodingInputsType> decoderInputs,
                                                                  const std::optional<DecodingOptions>& withOptions,
                                                                  std::stop_token stop) {
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  auto inputs = std::dynamic_pointer_cast<DecodingInputs>(decoderInputs);
  if (!inputs) throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
  const SpecialTokens& special = tokenizer->specialTokens();

  // Without options the prompt is this one token. With them it grows to start, language and task
  // (multilingual models only), the timestamp choice and the prefix text; earlier text goes in
  // front.
  std::vector<int> prompt{special.startOfTranscriptToken};
  int languageToken = special.englishToken;
  int taskToken = special.transcribeToken;
  if (withOptions) {
    const DecodingOptions& options = *withOptions;
    if (isModelMultilingual()) {
      // A language the tokenizer has no token for falls back to English instead of failing.
      languageToken = tokenIdOr(*tokenizer, "<|" + options.language.value_or("en") + "|>", special.englishToken);
      prompt.push_back(languageToken);
      taskToken = tokenIdOr(*tokenizer, "<|" + std::string(description(options.task)) + "|>", special.transcribeToken);
      prompt.push_back(taskToken);
    }
    prompt.push_back(options.withoutTimestamps ? special.noTimestampsToken : special.timeTokenBegin);
    if (options.promptTokens) {
      std::vector<int> previous{special.startOfPreviousToken};
      auto kept = lastTextTokens(*options.promptTokens, kMaxPromptTokens, special.specialTokenBegin);
      previous.insert(previous.end(), kept.begin(), kept.end());
      // Inserted in front, so the start-of-transcript token is no longer at index 0 and has to be
      // searched for afterwards.
      prompt.insert(prompt.begin(), previous.begin(), previous.end());
    }
    if (options.prefixTokens) {
      auto kept = lastTextTokens(*options.prefixTokens, kMaxPrefixTokens, special.specialTokenBegin);
      prompt.insert(prompt.end(), kept.begin(), kept.end());
    }
  }
  inputs->setInitialPrompt(prompt);

  int prefilled = 0;
  // Earlier text rules the prefilled cache out: the position set below is the length of the cache
  // slice alone, which matches the prompt only when the start token sits at index 0.
  if (withOptions && withOptions->usePrefillCache && prefillData() && !withOptions->promptTokens) {
    auto task = std::make_shared<MLMultiArray>(MLMultiArray::from({taskToken == special.transcribeToken ? 0 : 1}, 1));
    auto language = std::make_shared<MLMultiArray>(MLMultiArray::from({languageToken}, 1));
    auto cache = prefillKVCache(task, language, stop);
    // A failed prefill is not fatal. The prompt is already set, while position and masks stay as
    // they were, so freshly prepared inputs are simply decoded from position 0.
    if (!cache || !cache->keyCache || !cache->valueCache) {
      quorvane::Logging::error("Unable to prefill cache");
      return inputs;
    }
    inputs->setPrefillCaches(cache->keyCache, cache->valueCache);
    auto start = std::find(prompt.begin(), prompt.end(), special.startOfTranscriptToken);
    const int insertAt = start == prompt.end() ? 0 : static_cast<int>(start - prompt.begin());
    updateKVCache(*inputs->keyCache(), *cache->keyCache, *inputs->valueCache(), *cache->valueCache, insertAt);
    const auto& shape = cache->keyCache->shape();
    // The fourth dimension is the number of cached positions. With 3 of them the position becomes
    // 3, and the decoding loop starts at the fourth prompt token instead of the first.
    prefilled = shape.size() > 3 ? shape[3] : 0;
    inputs->setPosition(prefilled);
  }
  // Without a prefilled cache this opens position 0 only; with 3 cached positions it opens 0 to 3
  // and marks 3 as the next one written.
  inputs->openMasksThrough(prefilled);
  return inputs;
}

}  // namespace veltran
