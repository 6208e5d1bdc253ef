/*
 * Supplies the logging description of an error and the text name of its case. The name is matched
 * by a switch over the enumerators, so it stays independent of the message and of the enumerators'
 * numeric values.
 */
#include "engine/common/WhisperError.h"

#include "engine-support/base/Logging.h"

namespace veltran {

std::string WhisperError::description() const {
  quorvane::Logging::error(message_);
  return message_;
}

std::string_view caseName(WhisperError::Case errorCase) {
  // Without a default label, compilers can warn when a new enumerator has no name here.
  switch (errorCase) {
    case WhisperError::Case::tokenizerUnavailable: return "tokenizerUnavailable";
    case WhisperError::Case::modelsUnavailable: return "modelsUnavailable";
    case WhisperError::Case::prefillFailed: return "prefillFailed";
    case WhisperError::Case::audioProcessingFailed: return "audioProcessingFailed";
    case WhisperError::Case::decodingLogitsFailed: return "decodingLogitsFailed";
    case WhisperError::Case::segmentingFailed: return "segmentingFailed";
    case WhisperError::Case::loadAudioFailed: return "loadAudioFailed";
    case WhisperError::Case::prepareDecoderInputsFailed: return "prepareDecoderInputsFailed";
    case WhisperError::Case::transcriptionFailed: return "transcriptionFailed";
    case WhisperError::Case::decodingFailed: return "decodingFailed";
    case WhisperError::Case::microphoneUnavailable: return "microphoneUnavailable";
    case WhisperError::Case::initializationError: return "initializationError";
  }
  // Reached when the value matches no enumerator, for instance after a cast from an integer.
  return "unknown";
}

}  // namespace veltran
