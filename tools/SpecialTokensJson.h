#pragma once
// A Whisper tokenizer.json that holds only the special tokens of a vocabulary layout (end of text, start
// of transcript, languages, tasks, timestamps) and an empty byte-level BPE model. Enough for a variant
// folder to load and run; text tokens decode to nothing. Stateless.

#include <nlohmann/json.hpp>

#include "engine/conversion/WhisperDimensions.h"

namespace veltran::tools {

using conversion::WhisperDimensions;

nlohmann::json specialTokensTokenizerJson(const WhisperDimensions& dims);

}  // namespace veltran::tools
