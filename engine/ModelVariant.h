#pragma once
// ModelVariant names the sizes and language scopes of the Whisper model family. A plain value type.

namespace veltran {

enum class ModelVariant { tiny, tinyEn, base, baseEn, small, smallEn, medium, mediumEn, large, largev2, largev3 };

}  // namespace veltran
