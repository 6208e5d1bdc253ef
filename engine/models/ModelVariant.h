#pragma once
// ModelVariant names the sizes and language scopes of the Whisper model family, and recognises the
// variant of a loaded model from its vocabulary size and encoder width. A plain value type; the
// functions are thread-safe.

#include <array>
#include <ostream>
#include <string>

namespace veltran {

enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };

inline constexpr std::array<ModelVariant, 11> kAllModelVariants = {
    ModelVariant::tiny,  ModelVariant::tinyEn,  ModelVariant::base,   ModelVariant::baseEn,
    ModelVariant::small, ModelVariant::smallEn, ModelVariant::medium, ModelVariant::mediumEn,
    ModelVariant::large, ModelVariant::largev2, ModelVariant::largev3};

// "tiny", "tiny.en", "base", …, "large-v2", "large-v3".
std::string description(ModelVariant variant);
// False exactly for the English-only variants.
bool isMultilingual(ModelVariant variant);

inline std::ostream& operator<<(std::ostream& out, ModelVariant variant) { return out << description(variant); }

// The variant for a text decoder with `logitsDim` outputs and an audio encoder of width `encoderDim`;
// an unknown vocabulary size is logged at error level and gives base.
ModelVariant detectVariant(int logitsDim, int encoderDim);

}  // namespace veltran
