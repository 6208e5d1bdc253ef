// TextDecoder: the per-window decoding loop, its filter chain and language detection.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <span>

#include "engine-support/base/Logging.h"
#include "engine/common/Constants.h"
#include "engine/common/WhisperError.h"
#include "engine/decoding/BeamSearch.h"
#include "engine/decoding/DecodingProgressWorker.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/results/TextUtilities.h"

namespace veltran {
using quorvane::Logging;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

namespace {
// The default for end is evaluated at each call, so leaving it out measures up to now, while
// passing it lets two adjacent intervals share one clock reading and leave no gap between them.
double secondsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double>(end - start).count();
}

// Levels are ordered with the more verbose ones lower. Callers test this before building a
// message, since the text often needs a tokenizer decode that would otherwise run on each step.
bool debugEnabled() { return Logging::shared().logLevel() <= Logging::LogLevel::debug; }

// Strips the listed characters from both ends only, and those inside the text stay. Text made up
// wholly of them gives an empty string, which callers must expect. Language tokens pass through
// here to become the codes used as keys and looked up in the language table.
std::string trimSpecialCharacters(std::string text) {
  const auto special = Constants::specialTokenCharacters;
  const size_t first = text.find_first_not_of(special);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(special);
  return text.substr(first, last - first + 1);
}

// The span points at the by-value parameter, so it is valid only until decode returns.
std::string tokenText(const WhisperTokenizer& tokenizer, int token) {
  return tokenizer.decode(std::span<const int>(&token, 1));
}

// The values are matched by position, so their order has to follow the member order of
// TextDecoderMLMultiArrayInputType. Both the decoding loop and detectLanguage build their model
// inputs here, after writing the token and position into the arrays.
TextDecoderMLMultiArrayInputType stepInputs(const DecodingInputs& inputs,
                                            const std::shared_ptr<MLMultiArray>& encoderOutput) {
  return {inputs.inputIds(),          inputs.cacheLength(), inputs.keyCache(), inputs.valueCache(),
          inputs.kvCacheUpdateMask(), encoderOutput,        inputs.decoderKeyPaddingMask()};
}

// Prints the first rows of the caches and masks as the next prediction will see them, which is why
// the loop calls it after setting the input token and position but before predicting.
void logDebugTable(const DecodingInputs& inputs, int prefilledIndex) {
  Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
  char line[160];
  std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f", static_cast<double>(inputs.position()),
                static_cast<double>(inputs.inputId()));
  Logging::debug(line);
  Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
  // Shows four rows beyond the prefilled ones, limited by both context sizes. A prefilledIndex of
  // 3 gives rows 0 to 6, provided that neither limit is below 7.
  const int rows = std::min({prefilledIndex + 4, static_cast<int>(Constants::maxTokenContext), inputs.maxSequenceLength()});
  const auto& alignment = *inputs.alignmentWeights();
  for (int p = 0; p < rows; ++p) {
    // Alignment weights are laid out with encoderPositions values per token, so this picks the
    // first value of row p. Rows past the end of the array print as 0.0 rather than being read.
    const size_t alignmentIndex = static_cast<size_t>(p) * Constants::encoderPositions;
    std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %d", inputs.keyCache()->valueAt(p),
                  inputs.valueCache()->valueAt(p),
                  alignmentIndex < alignment.count() ? alignment.valueAt(alignmentIndex) : 0.0,
                  inputs.kvCacheUpdateMask()->valueAt(p), inputs.decoderKeyPaddingMask()->valueAt(p), p);
    Logging::debug(line);
  }
}
}  // namespace

// Returns either the model's own array or the scratch copy, so the filters that follow change
// whichever one it is in place. The reference holds only as long as both the model output and the
// scratch pointer are alive and the scratch is not replaced.
MLMultiArray& TextDecoder::floatLogits(const std::shared_ptr<MLMultiArray>& logits, std::unique_ptr<MLMultiArray>& scratch) {
  if (logits->dataType() == MLMultiArrayDataType::float32) return *logits;
  // The scratch array is kept between steps and allocated again only when the shape changes. Its
  // old contents need no clearing, because the loop below overwrites each element.
  if (!scratch || scratch->shape() != logits->shape())
    scratch = std::make_unique<MLMultiArray>(logits->shape(), MLMultiArrayDataType::float32);
  for (size_t i = 0; i < logits->count(); ++i) scratch->setValue(i, logits->valueAt(i));
  return *scratch;
}

std::vector<std::shared_ptr<LogitsFiltering>> TextDecoder::createLogitsFilters(const DecodingOptions& options,
                                                                               int /*prefilledIndex*/,
                                                                               int initialPromptIndex,
                                                                               const WhisperTokenizer& tokenizer) const {
  // This vector is a separate list, so the filters added below last for one window and do not pile
  // up in the decoder. The order matters: the loop applies them front to back, with the decoder's
  // configured filters first and the timestamp rules last.
  std::vector<std::shared_ptr<LogitsFiltering>> filters = logitsFilters();
  const SpecialTokens& special = tokenizer.specialTokens();
  // Every token list the filters see starts with the whole prompt, so the first sampled token is chosen
  // when the list has the prompt's length; the prefilled index would never match.
  if (options.suppressBlank) filters.push_back(std::make_shared<SuppressBlankFilter>(special, initialPromptIndex));
  // Ids from specialTokenBegin upward are dropped, so a caller cannot suppress special tokens this
  // way. If specialTokenBegin were 100, a list of 5 and 120 would suppress only 5.
  if (!options.supressTokens.empty()) {
    std::vector<int> ordinary;
    for (int id : options.supressTokens)
      if (id < special.specialTokenBegin) ordinary.push_back(id);
    filters.push_back(std::make_shared<SuppressTokensFilter>(std::move(ordinary)));
  }
  if (!options.withoutTimestamps)
    filters.push_back(std::make_shared<TimestampRulesFilter>(special, initialPromptIndex, isModelMultilingual()));
  return filters;
}

// Decodes one audio window token by token. At each pass t is the position being fed, and the
// prediction made there belongs to position t + 1. Prompt positions not yet in the cache are fed
// first, then the sampler's own tokens, until an end condition, the pass limit or an early stop
// ends the loop. Whichever way the loop is left, the tokens go through finalize and
// assembleResult.
DecodingResult TextDecoder::decodeText(const AudioEncoderOutputType& from, DecodingInputsType& using_,
                                       TokenSampling& sampler, const DecodingOptions& options,
                                       const DecodingCallback& callback, std::stop_token stop) {
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  const SpecialTokens& special = tokenizer->specialTokens();
  auto* inputs = dynamic_cast<DecodingInputs*>(&using_);
  const auto encoderOutput = multiArrayOf(from);

  const std::vector<int> prompt = using_.initialPrompt();
  // The cache length says how many positions are already filled, so the loop resumes there instead
  // of feeding those prompt tokens again. Without a cache length array it starts at 0.
  const int prefilledIndex = using_.cacheLength() ? using_.cacheLength()->data<int32_t>()[0] : 0;
  const int initialPromptIndex = static_cast<int>(prompt.size());
  const int tokenBudget = static_cast<int>(Constants::maxTokenContext) - 1;
  // The limit applies to positions, not to new tokens, so the prompt and prefill use part of it.
  // With a sampleLength of 100, a larger budget and 3 prefilled positions, at most 97 passes run.
  const int loopCount = static_cast<int>(std::min<int64_t>(options.sampleLength, tokenBudget));

  std::vector<int> currentTokens = prompt;
  // Runs parallel to currentTokens, and both must grow together. Prompt tokens were given rather
  // than sampled, so they carry a log probability of 0.
  std::vector<float> logProbs(prompt.size(), 0.0f);
  currentTokens.reserve(prompt.size() + Constants::maxTokenContext + 1);
  logProbs.reserve(currentTokens.capacity());
  double logProbSum = 0;
  // Inside the prompt this is replaced by the token for position t. An empty prompt has nothing to
  // force, so decoding then begins from the start-of-transcript token.
  int nextToken = prompt.empty() ? special.startOfTranscriptToken : prompt.back();
  bool isFirstTokenLogProbTooLow = false;
  bool hasAlignment = false;
  TranscriptionTimings timings;
  const auto filters = createLogitsFilters(options, prefilledIndex, initialPromptIndex, *tokenizer);
  std::unique_ptr<MLMultiArray> logitsScratch;
  // A beam-search sampler takes over once the prompt is consumed; the prompt's forced positions before
  // that are one sequence and are decoded as such.
  auto* beamSampler = dynamic_cast<BeamSearchTokenSampler*>(&sampler);

  if (debugEnabled())
    Logging::debug("Running main loop for a maximum of " + std::to_string(loopCount) +
                   " iterations, starting at index " + std::to_string(prefilledIndex));
  const quorvane::UUID windowId;
  // The flag is registered under this window's id before any progress can be posted, because the
  // posted window carries the same actor and id for requesting a stop.
  earlyStopActor_->set(false, windowId);
  // Reports go to the run's worker, which outlives the window: decoding never waits for a callback.
  DecodingProgressWorker* progress = callback && inputs ? &inputs->progressWorker() : nullptr;
  const auto progressWindow =
      progress ? std::make_shared<const DecodingProgressWorker::Window>(DecodingProgressWorker::Window{
                     callback, tokenizer, options.skipSpecialTokens, earlyStopActor_, windowId})
               : nullptr;

  for (int t = prefilledIndex; t < loopCount; ++t) {
    const auto loopStart = Clock::now();
    // The model's prediction is discarded while the prompt still dictates the input. The exception
    // is a timestamp in the last prompt position: if the previous pass also predicted a timestamp,
    // the prediction wins. With timeTokenBegin at 1000 and a prompt of 10, 20, 1000, a prediction
    // of 1007 is fed at t = 2, while a prediction of 30 leaves 1000 in place.
    if (t < initialPromptIndex) {
      const size_t index = static_cast<size_t>(t);
      const bool keepPredictedTimestamp = t == initialPromptIndex - 1 && prompt[index] >= special.timeTokenBegin &&
                                          nextToken >= special.timeTokenBegin;
      // The replacement is written into the token list too, so that the filters, the sampler and
      // the final result see the token that was really fed.
      if (keepPredictedTimestamp) currentTokens[index] = nextToken;
      else nextToken = prompt[index];
      if (debugEnabled())
        Logging::debug(std::string(keepPredictedTimestamp ? "Skipping" : "Forcing") + " prompt tokenIndex: " +
                       std::to_string(t) + ", token: " + std::to_string(nextToken) +
                       ", text: " + tokenText(*tokenizer, nextToken));
    }
    if (!inputs) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
    if (!encoderOutput) throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
    // The last prompt position is the first whose prediction is a new token, so beams start there:
    // with a prompt of 4 tokens, at t = 3.
    if (beamSampler && t >= initialPromptIndex - 1) {
      // The prompt is consumed: the beams take it from here, the first of them this sequence.
      const BeamSearchWindow window{*this, *inputs, encoderOutput, filters, options, prefilledIndex, initialPromptIndex,
                                    loopCount, tokenBudget, timings, *earlyStopActor_, windowId, progress,
                                    progressWindow, stop};
      // Both lists are moved into the search and are unusable until the outcome is assigned back,
      // which has to happen before they reach finalize below.
      BeamSearchOutcome outcome = searchBeams(window, *beamSampler, t, std::move(currentTokens), std::move(logProbs));
      currentTokens = std::move(outcome.tokens);
      logProbs = std::move(outcome.logProbs);
      isFirstTokenLogProbTooLow = isFirstTokenLogProbTooLow || outcome.isFirstTokenLogProbTooLow;
      // Forced prompt passes may already have stored alignment weights, so the search can add to
      // this flag but not clear it.
      hasAlignment = hasAlignment || outcome.hasAlignment;
      break;
    }
    // The token and position are written into the shared input arrays, so both must be set before
    // stepInputs hands those arrays to the model.
    inputs->setInputId(nextToken);
    inputs->setPosition(t);
    if (t <= prefilledIndex + 3 && debugEnabled()) logDebugTable(*inputs, prefilledIndex);

    const auto predictionStart = Clock::now();
    auto output = predictLogits(stepInputs(*inputs, encoderOutput), stop);
    if (!output || !output->logits || output->logits->count() == 0)
      throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    const auto predictionEnd = Clock::now();
    timings.decodingPredictions += secondsSince(predictionStart, predictionEnd);

    MLMultiArray& logits = floatLogits(output->logits, logitsScratch);
    // Each filter edits the same logits and so sees the changes of those before it. The sampler
    // must run after the last of them.
    for (const auto& filter : filters) filter->filterLogits(logits, currentTokens);
    const auto filteringEnd = Clock::now();
    timings.decodingFiltering += secondsSince(predictionEnd, filteringEnd);

    const SampledToken sampled = sampler.sample(currentTokens, logits, logProbs);
    nextToken = sampled.token;
    if (debugEnabled())
      Logging::debug("Predicted next tokenIndex: " + std::to_string(t + 1) + ", token: " + std::to_string(nextToken) +
                     ", text: " + tokenText(*tokenizer, nextToken));
    const auto samplingEnd = Clock::now();
    timings.decodingSampling += secondsSince(filteringEnd, samplingEnd);

    // Judged on the first pass only. Without a threshold the flag stays false, and the comparison
    // is strict: with a threshold of -1.5, a value of -1.6 ends the window and -1.5 does not. The
    // flag is also passed on to the fallback decision.
    if (t == prefilledIndex)
      isFirstTokenLogProbTooLow =
          options.firstTokenLogProbThreshold && sampled.logProb < *options.firstTokenLogProbThreshold;
    // The token that completes the window is not appended here and its cache slices are not
    // stored. The size is tested before appending, so sampling cannot push the list beyond
    // tokenBudget.
    const bool completed = nextToken == sampler.eotToken() ||
                           currentTokens.size() >= static_cast<size_t>(tokenBudget) || isFirstTokenLogProbTooLow;
    if (!completed) {
      // Predictions for positions the prompt already fills are not appended. With a prompt of 4
      // tokens, the passes at t = 0 to 2 add nothing and the one at t = 3 adds the token at index
      // 4.
      if (t >= initialPromptIndex - 1) {
        currentTokens.push_back(nextToken);
        logProbs.push_back(sampled.logProb);
        logProbSum += sampled.logProb;
      }
      const auto& cache = output->cache;
      if (!cache || !cache->keyCache || !cache->valueCache)
        throw WhisperError::decodingFailed("The decoder model returned no key/value cache slices");
      // The slices for position t and the masks both have to be brought up to date before the next
      // pass, whose prediction reads them through stepInputs.
      updateKVCache(*inputs->keyCache(), *cache->keyCache, *inputs->valueCache(), *cache->valueCache, t);
      inputs->advanceMasks(t);
      // Alignment weights are optional in the model output. Only if some pass delivers them does
      // the result carry the alignment array.
      if (cache->alignmentWeights) {
        hasAlignment = true;
        updateAlignmentWeights(*inputs->alignmentWeights(), *cache->alignmentWeights, t);
      }
      timings.decodingKvCaching += secondsSince(samplingEnd);
      timings.totalKVUpdateRuns += 1;
      // The average divides by the whole list, prompt zeros included: 4 prompt tokens and one
      // sampled at -1.0 report -0.2. The divisor cannot be 0, because with an empty prompt the
      // first token has just been appended. The last argument tells the worker whether this pass
      // added a token.
      if (progress)
        progress->post(progressWindow, currentTokens, static_cast<float>(logProbSum / static_cast<double>(logProbs.size())), timings,
                       t >= initialPromptIndex - 1);
    }
    // This span covers filtering, sampling and cache updates as well, so it overlaps their
    // separate timings and must not be added to them.
    timings.decodingNonPrediction += secondsSince(predictionEnd);
    timings.decodingLoop += secondsSince(loopStart);
    timings.totalDecodingLoops += 1;
    // The break comes after the timing updates so that the completing pass is counted as well.
    if (completed) break;
    // Reached only if the first pass did not complete the window. Otherwise firstTokenTime keeps
    // its initial value.
    if (t == prefilledIndex) {
      Logging::debug("Found first token at:", currentAbsoluteTime());
      timings.firstTokenTime = currentAbsoluteTime();
    }
    // Checked once per pass, after the token and cache are stored. Reports are handled on the
    // worker, so a stop requested there may take effect some passes after the report that caused
    // it.
    if (earlyStopActor_->get(windowId)) break;
  }
  // All breaks out of the loop lead here, so the entry for this window's id does not stay behind
  // in the actor.
  if (!earlyStopActor_->remove(windowId))
    Logging::error("Early stop flag not found for window: " + windowId.uuidString());

  return assembleResult(sampler.finalize(currentTokens, logProbs), sampler, options, *tokenizer, inputs, hasAlignment,
                        isFirstTokenLogProbTooLow, timings);
}

// Cuts the finalized tokens to the transcript, then derives the scores, language, text and
// fallback decision from that slice. The ratio and average must be filled in before the fallback
// is made, since it is decided from them.
DecodingResult TextDecoder::assembleResult(const SamplingResult& finalized, const TokenSampling& sampler,
                                           const DecodingOptions& options, const WhisperTokenizer& tokenizer,
                                           const DecodingInputs* inputs, bool hasAlignment,
                                           bool isFirstTokenLogProbTooLow, const TranscriptionTimings& loopTimings) {
  const SpecialTokens& special = tokenizer.specialTokens();
  const auto& all = finalized.tokens;
  // Anything before the start-of-transcript token is dropped, and the slice ends with the first
  // end token after it. For the tokens 7, start, 9, end, end this gives start = 1 and end = 4,
  // keeping start, 9, end. If a marker is missing, the slice runs from the beginning or to the end
  // of the list.
  const auto startIt = std::find(all.begin(), all.end(), special.startOfTranscriptToken);
  const size_t start = startIt == all.end() ? 0 : static_cast<size_t>(startIt - all.begin());
  const auto endIt = std::find(all.begin() + static_cast<std::ptrdiff_t>(start), all.end(), special.endToken);
  const size_t end = endIt == all.end() ? all.size() : static_cast<size_t>(endIt - all.begin()) + 1;

  DecodingResult result;
  result.tokens.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
  double sum = 0;
  std::vector<int> textTokens;
  for (size_t i = start; i < end; ++i) {
    const float logProb = i < finalized.logProbs.size() ? finalized.logProbs[i] : 0.0f;
    sum += logProb;
    result.tokenLogProbs.push_back({{all[i], logProb}});
    // Only ordinary tokens count towards the compression ratio, so special tokens cannot distort
    // this measure of repeated text.
    if (all[i] < special.specialTokenBegin) textTokens.push_back(all[i]);
  }
  // Forced tokens count with their 0, which pulls the average up: four sampled tokens summing to
  // -3.0 plus two forced ones give -0.5, not -0.75. An empty slice gives 0 instead of dividing by
  // zero.
  result.avgLogProb = result.tokens.empty() ? 0.0f : static_cast<float>(sum / static_cast<double>(result.tokens.size()));
  result.compressionRatio = TextUtilities::compressionRatio(textTokens);
  // Rounding to three decimals hides float noise, so 0.40000001 is reported as 0.4. Samplers of
  // another type have no temperature to ask for here, and the option's value is used.
  const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler);
  result.temperature = greedy ? std::round(greedy->temperature() * 1000.0f) / 1000.0f : options.temperature;

  if (options.language) {
    result.language = *options.language;
    result.languageProbs = {{*options.language, 0.0f}};
  } else {
    const auto& languages = tokenizer.allLanguageTokens();
    // The position found in result.tokens also indexes tokenLogProbs, because the loop above
    // filled both from the same slice. With no language token in the slice, English is reported
    // with a value of 0.
    auto found = std::find_if(result.tokens.begin(), result.tokens.end(), [&](int t) { return languages.contains(t); });
    if (found != result.tokens.end()) {
      result.language = trimSpecialCharacters(tokenText(tokenizer, *found));
      result.languageProbs = {{result.language, result.tokenLogProbs[static_cast<size_t>(found - result.tokens.begin())].begin()->second}};
    } else {
      result.language = "en";
      result.languageProbs = {{"en", 0.0f}};
    }
  }
  result.text = tokenizer.decode(result.tokens);
  if (debugEnabled()) Logging::debug("Completed window: " + result.text);
  result.fallback = DecodingFallback::make(options, isFirstTokenLogProbTooLow, 0.0f, result.compressionRatio,
                                           result.avgLogProb);
  result.noSpeechProb = 0;
  // A null alignment entry tells the receiver that the model returned no weights, as opposed to an
  // array that was never written.
  if (inputs)
    result.cache = DecodingCache{inputs->keyCache(), inputs->valueCache(),
                                 hasAlignment ? inputs->alignmentWeights() : nullptr};
  // Only the timings measured by the decoding loop are carried over, and the other fields keep
  // their defaults. A new loop timing has to be copied here too or it is lost.
  TranscriptionTimings timings;
  timings.firstTokenTime = loopTimings.firstTokenTime;
  timings.decodingLoop = loopTimings.decodingLoop;
  timings.decodingPredictions = loopTimings.decodingPredictions;
  timings.decodingFiltering = loopTimings.decodingFiltering;
  timings.decodingSampling = loopTimings.decodingSampling;
  timings.decodingKvCaching = loopTimings.decodingKvCaching;
  timings.decodingNonPrediction = loopTimings.decodingNonPrediction;
  timings.totalDecodingLoops = loopTimings.totalDecodingLoops;
  timings.totalKVUpdateRuns = loopTimings.totalKVUpdateRuns;
  result.timings = timings;
  return result;
}

// Runs a single prediction from the start-of-transcript token at position 0, with the logits
// filtered for language tokens, and reads the language from what the sampler picks. It stores no
// cache slices, but leaves the cache length at 0 and the start token in the caller's inputs.
DecodingResult TextDecoder::detectLanguage(const AudioEncoderOutputType& from, DecodingInputsType& using_,
                                           TokenSampling& sampler, const DecodingOptions& /*options*/,
                                           float /*temperature*/, std::stop_token stop) {
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  const auto vocabularySize = logitsSize();
  if (!vocabularySize) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
  const SpecialTokens& special = tokenizer->specialTokens();
  const std::vector<int> tokens{special.startOfTranscriptToken};
  const std::vector<float> logProbs{0.0f};

  // Built on the first call and reused afterwards, so it keeps the language tokens and vocabulary
  // size of that first call.
  auto filter = languageLogitsFilter_.get();
  if (!filter) {
    filter = std::make_shared<LanguageLogitsFilter>(tokenizer->allLanguageTokens(), *vocabularySize, 0);
    languageLogitsFilter_.set(filter);
  }
  using_.cacheLength()->data<int32_t>()[0] = 0;
  using_.inputIds()->data<int32_t>()[0] = special.startOfTranscriptToken;
  Logging::debug("Detecting language...");
  const auto encoderOutput = multiArrayOf(from);
  if (!encoderOutput) throw WhisperError::prepareDecoderInputsFailed("Input must be MLMultiArray");
  auto* inputs = dynamic_cast<DecodingInputs*>(&using_);
  if (!inputs) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");

  const auto predictionStart = Clock::now();
  auto output = predictLogits(stepInputs(*inputs, encoderOutput), stop);
  if (!output || !output->logits || output->logits->count() == 0) {
    Logging::error("Unable to decode logits");
    throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
  }
  const auto predictionEnd = Clock::now();
  // Must outlive the sampling below, because logits may refer to this array.
  std::unique_ptr<MLMultiArray> scratch;
  MLMultiArray& logits = floatLogits(output->logits, scratch);
  filter->filterLogits(logits, tokens);
  const SamplingResult sampled = sampler.update(tokens, logits, logProbs);

  DecodingResult result;
  const auto& languages = tokenizer->allLanguageTokens();
  // The sampler's list can also hold the start token, so only language tokens are recorded, each
  // under its trimmed code.
  for (size_t i = 0; i < sampled.tokens.size() && i < sampled.logProbs.size(); ++i)
    if (languages.contains(sampled.tokens[i]))
      result.languageProbs[trimSpecialCharacters(tokenText(*tokenizer, sampled.tokens[i]))] = sampled.logProbs[i];
  // The last token is the newly sampled one. An empty result gives an empty code, which then goes
  // through the supported-language check like any other.
  std::string code = sampled.tokens.empty() ? "" : trimSpecialCharacters(tokenText(*tokenizer, sampled.tokens.back()));
  if (Constants::languageCodes().contains(code)) {
    Logging::debug("Detected language: " + code);
  } else {
    Logging::error("Detected language " + code + " is not supported, defaulting to " +
                   std::string(Constants::defaultLanguageCode));
    // Only the language is replaced by the default. languageProbs keeps the code that was sampled,
    // so the two can differ.
    code = std::string(Constants::defaultLanguageCode);
  }
  result.language = code;
  TranscriptionTimings timings;
  timings.decodingPredictions = secondsSince(predictionStart, predictionEnd);
  // Includes the float conversion, the filtering and the result building, not just the sampler
  // call.
  timings.decodingSampling = secondsSince(predictionEnd);
  result.timings = timings;
  return result;
}

}  // namespace veltran
