/*
 * Gives the TextDecoding interface fixed answers, so that a caller can be exercised without
 * running inference. The size queries and the arrays from prepareDecoderInputs describe the same
 * small cache, so a caller may size its work from one and index the other. A prompt enters through
 * prepareDecoderInputs and travels inside the returned inputs, which prefillDecoderInputs hands
 * back as the same object. The multilingual flag is the only state kept between calls.
 */
#pragma once
// A text decoder with no model behind it, for tests that drive the transcribe task through their own
// decodeText: small fixed dimensions, no tokenizer, prefill model or filters, and fresh decoder inputs of
// matching shapes. Prefilling leaves the inputs as they are and language detection finds nothing; a test
// overrides what it needs. Not thread-safe.

#include <memory>
#include <optional>
#include <vector>

#include "engine/decoding/TextDecoder.h"

namespace testsupport {

class ModelFreeDecoder : public veltran::TextDecoding {
 public:
  // Shared by kvCacheMaxSequenceLength and the cache and mask shapes below, so changing it here
  // keeps them in step.
  static constexpr int kCacheLength = 32;
  bool multilingual = false;

  std::shared_ptr<const veltran::WhisperTokenizer> tokenizer() const override { return nullptr; }
  // Discards its argument, as do the prefill model and filter setters, so the matching getters go
  // on answering null or empty after a set.
  void setTokenizer(std::shared_ptr<const veltran::WhisperTokenizer>) override {}
  std::shared_ptr<veltran::WhisperMLModel> prefillData() const override { return nullptr; }
  void setPrefillData(std::shared_ptr<veltran::WhisperMLModel>) override {}
  bool isModelMultilingual() const override { return multilingual; }
  void setIsModelMultilingual(bool value) override { multilingual = value; }
  bool supportsWordTimestamps() const override { return true; }
  std::optional<int> logitsSize() const override { return 300; }
  std::vector<std::shared_ptr<veltran::LogitsFiltering>> logitsFilters() const override { return {}; }
  void setLogitsFilters(std::vector<std::shared_ptr<veltran::LogitsFiltering>>) override {}
  // Matches the second dimension of the two {1, 2, 1, 32} arrays built below; change them
  // together.
  std::optional<int> kvCacheEmbedDim() const override { return 2; }
  std::optional<int> kvCacheMaxSequenceLength() const override { return kCacheLength; }
  std::optional<int> windowSize() const override { return 4; }
  std::optional<int> embedSize() const override { return 4; }
  // Answers no output whatever the input, so a test whose path reaches this call and needs logits
  // has to override it.
  std::optional<veltran::TextDecoderMLMultiArrayOutputType> predictLogits(const veltran::TextDecoderInputType&,
                                                                          std::stop_token) override {
    return std::nullopt;
  }
  // Allocates new arrays on each call, so inputs from two calls share no storage and one decoding
  // run cannot disturb another's cache. The prompt is moved in whole.
  std::shared_ptr<veltran::DecodingInputs> prepareDecoderInputs(std::vector<int> withPrompt) override {
    using quorvane::MLMultiArrayDataType;
    auto array = [](std::vector<int> shape, MLMultiArrayDataType type) {
      return std::make_shared<quorvane::MLMultiArray>(std::move(shape), type);
    };
    return std::make_shared<veltran::DecodingInputs>(
        std::move(withPrompt), array({1}, MLMultiArrayDataType::int32), array({1}, MLMultiArrayDataType::int32),
        array({1, 2, 1, kCacheLength}, MLMultiArrayDataType::float16),
        array({1, 2, 1, kCacheLength}, MLMultiArrayDataType::float16),
        array({kCacheLength, 4}, MLMultiArrayDataType::float16), array({1, kCacheLength}, MLMultiArrayDataType::int32),
        array({1, kCacheLength}, MLMultiArrayDataType::float16));
  }
  std::shared_ptr<veltran::DecodingInputs> prefillDecoderInputs(std::shared_ptr<veltran::DecodingInputsType> inputs,
                                                                const std::optional<veltran::DecodingOptions>&,
                                                                std::stop_token) override {
    // The result shares ownership with the argument, so changes through either pointer are seen by
    // both. It is null when the argument is null or is another implementation of
    // DecodingInputsType.
    return std::dynamic_pointer_cast<veltran::DecodingInputs>(inputs);
  }
  std::optional<veltran::DecodingCache> prefillKVCache(std::shared_ptr<quorvane::MLMultiArray>,
                                                       std::shared_ptr<quorvane::MLMultiArray>,
                                                       std::stop_token) override {
    return std::nullopt;
  }
  veltran::DecodingResult detectLanguage(const veltran::AudioEncoderOutputType&, veltran::DecodingInputsType&,
                                         veltran::TokenSampling&, const veltran::DecodingOptions&, float,
                                         std::stop_token) override {
    return {};
  }
};

}  // namespace testsupport
