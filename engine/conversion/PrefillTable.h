#pragma once
// Computes the context-prefill table of a multilingual variant by running its text decoder: for every
// task (0 transcribe, 1 translate) and language, the self-attention keys and values of the prompt
// [<|startoftranscript|>, language, task] over an all-zero encoder output. Stateless.

#include <filesystem>
#include <stop_token>

#include "engine/conversion/WhisperDimensions.h"
#include "engine/conversion/WhisperTensors.h"

namespace veltran::conversion {

// "key_cache_prefill" and "value_cache_prefill", each [2, languageCount, n_text_layer × d, 3] F16, from the
// decoder model at `textDecoderModel` (a TextDecoder.mlmodelc folder). Throws quorvane::MLModelError when
// the decoder cannot be loaded, std::runtime_error when a prediction fails, and
// quorvane::MLCancellationError once `stop` is requested (checked once a language).
TensorMap computePrefillTable(const std::filesystem::path& textDecoderModel, const WhisperDimensions& dims,
                              std::stop_token stop = {});

}  // namespace veltran::conversion
