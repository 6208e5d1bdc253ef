#pragma once
// The engine's records in one include: decoding options and results, transcription results and
// timings, constants and the engine's error type.

#include "engine/common/Constants.h"
#include "engine/common/WhisperError.h"
#include "engine/decoding/DecodingOptions.h"
#include "engine/decoding/DecodingResult.h"
#include "engine/results/TranscriptionResult.h"
#include "engine/results/TranscriptionTimings.h"
