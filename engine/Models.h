#pragma once
// The engine's records in one include: decoding options and results, transcription results and
// timings, constants and the engine's error type.

#include "engine/Constants.h"
#include "engine/DecodingOptions.h"
#include "engine/DecodingResult.h"
#include "engine/TranscriptionResult.h"
#include "engine/TranscriptionTimings.h"
#include "engine/WhisperError.h"
