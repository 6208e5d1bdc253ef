#pragma once
// The values that pass between the pipeline's stages (audio window → spectrogram → encoder output →
// decoder). Stages take and give type-erased values so that a caller-supplied stage may use its own
// kinds; the engine's stages produce and accept a multi-array held as std::shared_ptr<MLMultiArray>,
// and each stage checks that it was given one. An empty value means "no output".

#include <any>
#include <memory>

#include "engine-support/runtime/MLMultiArray.h"

namespace veltran {

using AudioProcessorOutputType = std::any;
using FeatureExtractorOutputType = std::any;
using AudioEncoderOutputType = std::any;

// The multi-array a stage value holds, or null when it holds anything else (or nothing).
inline std::shared_ptr<quorvane::MLMultiArray> multiArrayOf(const std::any& value) {
  const auto* array = std::any_cast<std::shared_ptr<quorvane::MLMultiArray>>(&value);
  return array ? *array : nullptr;
}

}  // namespace veltran
