/*
 * Names Whisper variants and works back from a model's dimensions to a variant. Detection looks at
 * the vocabulary size first, which separates English-only, multilingual and large-v3, and then at
 * the encoder width to find the size. Nothing is kept between calls.
 */
#include "engine/models/ModelVariant.h"

#include "engine-support/base/Logging.h"

namespace veltran {
namespace {

constexpr int kEnglishVocabulary = 51864;
constexpr int kMultilingualVocabulary = 51865;
constexpr int kLargeV3Vocabulary = 51866;

}  // namespace

std::string description(ModelVariant variant) {
  switch (variant) {
    case ModelVariant::tiny: return "tiny";
    case ModelVariant::tinyEn: return "tiny.en";
    case ModelVariant::base: return "base";
    case ModelVariant::baseEn: return "base.en";
    case ModelVariant::small: return "small";
    case ModelVariant::smallEn: return "small.en";
    case ModelVariant::medium: return "medium";
    case ModelVariant::mediumEn: return "medium.en";
    case ModelVariant::large: return "large";
    case ModelVariant::largev2: return "large-v2";
    case ModelVariant::largev3: return "large-v3";
  }
  // Reached only by a value cast from outside the enumerators; without a default case, compilers
  // can warn when a new enumerator has no name here.
  return "base";
}

bool isMultilingual(ModelVariant variant) {
  return variant != ModelVariant::tinyEn && variant != ModelVariant::baseEn && variant != ModelVariant::smallEn &&
         variant != ModelVariant::mediumEn;
}

ModelVariant detectVariant(int logitsDim, int encoderDim) {
  switch (logitsDim) {
    case kEnglishVocabulary:
      switch (encoderDim) {
        case 384: return ModelVariant::tinyEn;
        case 768: return ModelVariant::smallEn;
        case 1024: return ModelVariant::mediumEn;
        // A width of 512 lands here, and so does any width not listed, without a log entry.
        default: return ModelVariant::baseEn;
      }
    case kMultilingualVocabulary:
      switch (encoderDim) {
        case 384: return ModelVariant::tiny;
        case 768: return ModelVariant::small;
        case 1024: return ModelVariant::medium;
        // large and large-v2 share both numbers, so this pair cannot tell them apart and large is
        // not answered.
        case 1280: return ModelVariant::largev2;
        default: return ModelVariant::base;
      }
    // The width is not looked at: 51866 gives largev3 for 1280 and for any other value.
    case kLargeV3Vocabulary: return ModelVariant::largev3;
    default:
      quorvane::Logging::error("Unrecognized vocabulary size: " + std::to_string(logitsDim) +
                               ", defaulting to base variant");
      return ModelVariant::base;
  }
}

}  // namespace veltran
