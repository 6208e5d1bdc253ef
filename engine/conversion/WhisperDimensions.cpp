/*
 * Translates the sizes of a Whisper variant between its in-memory form and three JSON objects, and
 * refuses checkpoints whose sizes do not fit the engine. Reading runs in a fixed order: the
 * required sizes, the divisibility check, the architecture check, and last the alignment heads,
 * which are judged against the decoder sizes just read. The writers derive the special-token ids
 * from the vocabulary size alone, so the reading path accepts only vocabularies for which that
 * derivation holds.
 */
#include "engine/conversion/WhisperDimensions.h"

#include <stdexcept>

#include "engine-support/base/Logging.h"

#include "engine/common/Constants.h"

namespace veltran::conversion {
namespace {

// A missing key, a non-integer such as 80.0, zero, a negative and a value above 1,000,000 end in
// the same error. The range is checked as long long, so 4294967297 is rejected instead of wrapping
// to 1 in an int.
int requiredPositive(const nlohmann::json& config, const char* key, const std::string& origin) {
  auto found = config.find(key);
  // The order of the tests matters: the iterator may be dereferenced only once it is known not to
  // be the end, and get() would throw the JSON library's own type error on a string.
  if (found == config.end() || !found->is_number_integer() || found->get<long long>() <= 0 ||
      found->get<long long>() > 1'000'000)
    throw std::runtime_error("Checkpoint " + origin + ": config.json needs a positive integer \"" + key + "\"");
  return found->get<int>();
}

// The generation config's [layer, head] pairs. Distilled checkpoints may carry their teacher's heads,
// which name layers the smaller decoder lacks: such a list is ignored as a whole, leaving the variant
// without word timings rather than with wrong ones.
std::vector<std::array<int, 2>> readAlignmentHeads(const nlohmann::json& generationConfig, const WhisperDimensions& dims,
                                               const std::string& origin) {
  // This guard must come first, because operator[] on a const JSON object requires the key to
  // exist. A null generation config also ends here, with no heads.
  if (!generationConfig.is_object() || !generationConfig.contains("alignment_heads")) return {};
  std::vector<std::array<int, 2>> heads;
  for (const auto& pair : generationConfig["alignment_heads"]) {
    // A malformed pair is an error, while a well-formed pair outside the decoder only drops the
    // list. The pairs are judged in order, so a malformed one behind an outside one is not
    // reached.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
      throw std::runtime_error("Checkpoint " + origin + ": generation_config.json has an alignment head " +
                               pair.dump() + " that is not a pair of integers");
    int layer = pair[0].get<int>(), head = pair[1].get<int>();
    // Both indices count from 0. With 2 decoder layers of 6 heads, [1, 5] is kept, but [2, 0]
    // discards the whole list, including the pairs already collected.
    if (layer < 0 || layer >= dims.nTextLayer || head < 0 || head >= dims.nTextHead) {
      quorvane::Logging::info("Checkpoint", origin, "names alignment head", pair.dump(),
                              "outside its decoder; the variant gets no alignment heads and no word timings");
      return {};
    }
    heads.push_back({layer, head});
  }
  return heads;
}

// The sizes the Whisper architecture fixes: the engine runs every 30-second window through the encoder's
// 1500 positions, decodes up to its key-value cache's positions, and finds its special tokens at the
// places that the three published vocabulary layouts give them. A checkpoint that states others would
// convert but could never run.
void checkArchitecture(const WhisperDimensions& dims, const std::string& origin) {
  const std::string where = "Checkpoint " + origin + ": config.json has ";
  // The match has to be exact because the token methods compare by threshold: 51000 would be taken
  // for English-only and 51867 for large-v3, each with token ids that nothing confirms.
  if (dims.nVocab != WhisperDimensions::kEnglishOnlyVocabulary && dims.nVocab != WhisperDimensions::kMultilingualVocabulary &&
      dims.nVocab != WhisperDimensions::kLargeV3Vocabulary)
    throw std::runtime_error(where + "vocab_size " + std::to_string(dims.nVocab) + "; a Whisper vocabulary has " +
                             std::to_string(WhisperDimensions::kEnglishOnlyVocabulary) + " (English-only), " +
                             std::to_string(WhisperDimensions::kMultilingualVocabulary) + " (multilingual) or " +
                             std::to_string(WhisperDimensions::kLargeV3Vocabulary) + " (large-v3) tokens");
  if (dims.nAudioCtx != Constants::encoderPositions)
    throw std::runtime_error(where + "max_source_positions " + std::to_string(dims.nAudioCtx) +
                             "; a Whisper encoder has " + std::to_string(Constants::encoderPositions) +
                             " (30 seconds of audio)");
  // Only a lower bound, unlike the two exact checks above: a checkpoint stating 448 positions
  // passes although the cache holds 224.
  if (dims.nTextCtx < WhisperDimensions::kKvCacheLength)
    throw std::runtime_error(where + "max_target_positions " + std::to_string(dims.nTextCtx) +
                             "; the decoder needs at least " + std::to_string(WhisperDimensions::kKvCacheLength) +
                             " (the positions of its key-value cache)");
}

}  // namespace

// The cache length is the compile-time constant, not a size read from a checkpoint. The language
// range is derived: vocabulary 51865 gives begin 50259 and count 99, while 51864 gives 50258 and
// still 99.
nlohmann::json WhisperDimensions::hyperParameters() const {
  return {
      {"n_mels", nMels},
      {"n_audio_ctx", nAudioCtx},
      {"n_audio_state", nAudioState},
      {"n_audio_head", nAudioHead},
      {"n_audio_layer", nAudioLayer},
      {"n_vocab", nVocab},
      {"n_text_ctx", nTextCtx},
      {"n_text_state", nTextState},
      {"n_text_head", nTextHead},
      {"n_text_layer", nTextLayer},
      {"kv_cache_length", kKvCacheLength},
      {"alignment_heads", alignmentHeads},
      {"language_token_begin", languageTokenBegin()},
      {"language_count", languageCount()},
  };
}

nlohmann::json WhisperDimensions::checkpointConfig() const {
  // The config has a single d_model key for encoder and decoder, so differing widths cannot be
  // expressed. fromCheckpoint sets both from that key; only dimensions filled in another way can
  // fail here.
  if (nAudioState != nTextState) throw std::logic_error("Whisper checkpoints share one d_model");
  // The feed-forward sizes are computed as four times the width, 1536 for 384, since this type
  // does not store them. The begin, end and padding ids are all the end-of-text token.
  return {
      {"architectures", {"WhisperForConditionalGeneration"}},
      {"model_type", "whisper"},
      {"vocab_size", nVocab},
      {"num_mel_bins", nMels},
      {"d_model", nAudioState},
      {"encoder_layers", nAudioLayer},
      {"encoder_attention_heads", nAudioHead},
      {"encoder_ffn_dim", 4 * nAudioState},
      {"decoder_layers", nTextLayer},
      {"decoder_attention_heads", nTextHead},
      {"decoder_ffn_dim", 4 * nTextState},
      {"max_source_positions", nAudioCtx},
      {"max_target_positions", nTextCtx},
      {"activation_function", "gelu"},
      {"scale_embedding", false},
      {"torch_dtype", "float32"},
      {"bos_token_id", endOfTextToken()},
      {"eos_token_id", endOfTextToken()},
      {"decoder_start_token_id", startOfTranscriptToken()},
      {"pad_token_id", endOfTextToken()},
  };
}

nlohmann::json WhisperDimensions::generationConfig() const {
  nlohmann::json languages = nlohmann::json::object();
  const auto& codes = Constants::languageTokenCodes();
  // A code's place in the table decides its id, so the table's order must match the vocabulary and
  // it needs at least languageCount() entries. With vocabulary 51866, entry 0 gets 50259 and entry
  // 99 gets 50358, just below the translate token at 50359.
  for (int i = 0; i < languageCount(); ++i) languages["<|" + codes[i] + "|>"] = languageTokenBegin() + i;
  nlohmann::json config = {
      {"alignment_heads", alignmentHeads},
      {"is_multilingual", multilingual()},
      {"decoder_start_token_id", startOfTranscriptToken()},
      {"eos_token_id", endOfTextToken()},
      {"no_timestamps_token_id", noTimestampsToken()},
      {"max_length", nTextCtx},
  };
  // An English-only config leaves both maps out, so the language map built above is then dropped.
  if (multilingual()) {
    config["lang_to_id"] = languages;
    config["task_to_id"] = {{"transcribe", transcribeToken()}, {"translate", translateToken()}};
  }
  return config;
}

WhisperDimensions WhisperDimensions::fromCheckpoint(const nlohmann::json& config,
                                                    const nlohmann::json& generationConfig,
                                                    const std::string& origin) {
  // Without this check, find() on a non-object would yield end() and the error would blame a
  // missing vocab_size.
  if (!config.is_object()) throw std::runtime_error("Checkpoint " + origin + ": config.json is not a JSON object");
  WhisperDimensions dims;
  dims.nVocab = requiredPositive(config, "vocab_size", origin);
  dims.nMels = requiredPositive(config, "num_mel_bins", origin);
  // One key fills both widths, which is the equality checkpointConfig() insists on.
  dims.nAudioState = dims.nTextState = requiredPositive(config, "d_model", origin);
  dims.nAudioLayer = requiredPositive(config, "encoder_layers", origin);
  dims.nAudioHead = requiredPositive(config, "encoder_attention_heads", origin);
  dims.nTextLayer = requiredPositive(config, "decoder_layers", origin);
  dims.nTextHead = requiredPositive(config, "decoder_attention_heads", origin);
  dims.nAudioCtx = requiredPositive(config, "max_source_positions", origin);
  dims.nTextCtx = requiredPositive(config, "max_target_positions", origin);
  // Each head takes an equal share of the width: 384 with 6 heads gives 64 each, while 5 heads
  // leave a remainder of 4 and throw. requiredPositive() has already ruled out a zero divisor.
  if (dims.nAudioState % dims.nAudioHead || dims.nTextState % dims.nTextHead)
    throw std::runtime_error("Checkpoint " + origin + ": d_model is not a multiple of the attention head count");
  checkArchitecture(dims, origin);

  // Must follow the reads of the decoder's layer and head counts; earlier, the pairs would be
  // compared with the struct's defaults of 4 layers and 6 heads.
  dims.alignmentHeads = readAlignmentHeads(generationConfig, dims, origin);
  return dims;
}

}  // namespace veltran::conversion
