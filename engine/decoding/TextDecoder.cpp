/*
 * Maps the decoder's typed inputs and outputs to the model's named features and runs the
 * predictions. A single step and a batch step share the same two conversion helpers, so both see
 * identical feature names. Each prediction takes the current model once, answers with an empty
 * result when there is none, and only then honours a stop request. The dimension queries read the
 * same features' shapes.
 */
#include "engine/decoding/TextDecoder.h"

#include "engine/common/WhisperError.h"

namespace veltran {

std::optional<int> TextDecoder::logitsSize() const {
  return outputDimension("logits", 2);
}

std::optional<int> TextDecoder::kvCacheEmbedDim() const {
  return inputDimension("key_cache", 1);
}

std::optional<int> TextDecoder::kvCacheMaxSequenceLength() const {
  return inputDimension("key_cache", 3);
}

std::optional<int> TextDecoder::windowSize() const {
  return inputDimension("encoder_output_embeds", 3);
}

std::optional<int> TextDecoder::embedSize() const {
  return inputDimension("encoder_output_embeds", 1);
}

// Tests for a first dimension of the output, so an output without a readable shape counts as
// unsupported.
bool TextDecoder::supportsWordTimestamps() const {
  return outputDimension("alignment_heads_weights", 0).has_value();
}

namespace {

quorvane::MLFeatureProvider featuresOf(const TextDecoderMLMultiArrayInputType& inputs) {
  return quorvane::MLFeatureProvider({{"input_ids", inputs.inputIds},
                                      {"cache_length", inputs.cacheLength},
                                      {"key_cache", inputs.keyCache},
                                      {"value_cache", inputs.valueCache},
                                      {"kv_cache_update_mask", inputs.kvCacheUpdateMask},
                                      {"encoder_output_embeds", inputs.encoderOutputEmbeds},
                                      {"decoder_key_padding_mask", inputs.decoderKeyPaddingMask}});
}

// The three cache members share one type, so their order here (key, value, alignment weights) is
// checked by nothing but this line.
TextDecoderMLMultiArrayOutputType outputOf(const quorvane::MLFeatureProvider& outputs) {
  return TextDecoderMLMultiArrayOutputType{
      outputs.featureValue("logits"),
      DecodingCache{outputs.featureValue("key_cache_updates"), outputs.featureValue("value_cache_updates"),
                    outputs.featureValue("alignment_heads_weights")}};
}

}  // namespace

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(const TextDecoderMLMultiArrayInputType& inputs,
                                                                            std::stop_token stop) {
  auto loaded = model();
  // The optional is engaged even without a model; callers have to test the logits pointer inside
  // it, not the optional.
  if (!loaded) return TextDecoderMLMultiArrayOutputType{};
  if (stop.stop_requested()) throw quorvane::MLCancellationError();
  return outputOf(quorvane::asyncPrediction(*loaded, featuresOf(inputs), stop));
}

std::vector<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogitsBatch(
    const std::vector<TextDecoderMLMultiArrayInputType>& inputs, std::stop_token stop) {
  auto loaded = model();
  // Keeps one entry per input, so three beams still get three (empty) outputs and indexing by beam
  // stays valid.
  if (!loaded) return std::vector<TextDecoderMLMultiArrayOutputType>(inputs.size());
  if (stop.stop_requested()) throw quorvane::MLCancellationError();
  std::vector<quorvane::MLFeatureProvider> features;
  features.reserve(inputs.size());
  for (const auto& input : inputs) features.push_back(featuresOf(input));
  std::vector<TextDecoderMLMultiArrayOutputType> outputs;
  outputs.reserve(inputs.size());
  for (const auto& output : loaded->predictions(features, stop)) outputs.push_back(outputOf(output));
  return outputs;
}

std::optional<TextDecoderMLMultiArrayOutputType> TextDecoder::predictLogits(const TextDecoderInputType& inputs,
                                                                            std::stop_token stop) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing std::bad_any_cast,
  // so the caller gets a WhisperError. The held type must match exactly.
  const auto* typed = std::any_cast<TextDecoderMLMultiArrayInputType>(&inputs);
  if (!typed) throw WhisperError::transcriptionFailed("Input must be TextDecoderMLMultiArrayInputType");
  // Calls the virtual typed overload, so a subclass that overrides it also serves type-erased
  // callers.
  return predictLogits(*typed, stop);
}

void TextDecoder::prepareEncoderOutput(const AudioEncoderOutputType& from, std::stop_token stop) {
  auto loaded = model();
  auto encoderOutput = multiArrayOf(from);
  if (!loaded || !encoderOutput) return;
  // The feature name has to equal the one in featuresOf, since it names the same model input.
  loaded->prepareFor(quorvane::MLFeatureProvider({{"encoder_output_embeds", std::move(encoderOutput)}}), stop);
}

std::optional<DecodingCache> TextDecoder::prefillKVCache(std::shared_ptr<quorvane::MLMultiArray> withTask,
                                                         std::shared_ptr<quorvane::MLMultiArray> andLanguage,
                                                         std::stop_token stop) {
  auto prefill = prefillData();
  // A missing prefill component and a component with no loaded model both end as nullopt, unlike
  // predictLogits, which returns an empty output.
  auto loaded = prefill ? prefill->model() : nullptr;
  if (!loaded) return std::nullopt;
  if (stop.stop_requested()) throw quorvane::MLCancellationError();
  auto outputs = quorvane::asyncPrediction(*loaded, quorvane::MLFeatureProvider({{"task", std::move(withTask)},
                                                                                {"language", std::move(andLanguage)}}),
                                           stop);
  return DecodingCache{outputs.featureValue("key_cache_prefill"), outputs.featureValue("value_cache_prefill"), nullptr};
}

// The tokenizer, the configured logits filters and the early-stop store are left in place. The
// language filter goes because its index list is fixed at construction for one logits size, which
// another model need not share.
void TextDecoder::unloadModel() {
  WhisperMLModel::unloadModel();
  setPrefillData(nullptr);
  languageLogitsFilter_.set(nullptr);
}

}  // namespace veltran
