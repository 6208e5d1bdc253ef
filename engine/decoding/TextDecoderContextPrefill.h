#pragma once
// The context-prefill component: holds the prefill model, a table of the decoder's key/value cache for
// the three prompt positions of each task and language. The text decoder reads it through
// TextDecoder::prefillKVCache. No state besides the model; thread-safe like WhisperMLModel.

#include "engine/models/WhisperMLModel.h"

namespace veltran {

class TextDecoderContextPrefill : public WhisperMLModel {};

}  // namespace veltran
