#pragma once
// WhisperError is the one exception type every engine operation throws: a case and the message a user
// needs. Two errors are equal when case and message are equal. description() answers the message and
// also writes it to the engine log at error level, once per call; what() answers it silently.

#include <stdexcept>
#include <string>
#include <string_view>

namespace veltran {

class WhisperError : public std::runtime_error {
 public:
  enum class Case {
    tokenizerUnavailable,
    modelsUnavailable,
    prefillFailed,
    audioProcessingFailed,
    decodingLogitsFailed,
    segmentingFailed,
    loadAudioFailed,
    prepareDecoderInputsFailed,
    transcriptionFailed,
    decodingFailed,
    microphoneUnavailable,
    initializationError,
  };

  WhisperError(Case errorCase, std::string message)
      : std::runtime_error(message), errorCase_(errorCase), message_(std::move(message)) {}

  static WhisperError tokenizerUnavailable(std::string m = "Tokenizer is unavailable") { return {Case::tokenizerUnavailable, std::move(m)}; }
  static WhisperError modelsUnavailable(std::string m = "Models are unavailable") { return {Case::modelsUnavailable, std::move(m)}; }
  static WhisperError prefillFailed(std::string m) { return {Case::prefillFailed, std::move(m)}; }
  static WhisperError audioProcessingFailed(std::string m) { return {Case::audioProcessingFailed, std::move(m)}; }
  static WhisperError decodingLogitsFailed(std::string m) { return {Case::decodingLogitsFailed, std::move(m)}; }
  static WhisperError segmentingFailed(std::string m) { return {Case::segmentingFailed, std::move(m)}; }
  static WhisperError loadAudioFailed(std::string m) { return {Case::loadAudioFailed, std::move(m)}; }
  static WhisperError prepareDecoderInputsFailed(std::string m) { return {Case::prepareDecoderInputsFailed, std::move(m)}; }
  static WhisperError transcriptionFailed(std::string m) { return {Case::transcriptionFailed, std::move(m)}; }
  static WhisperError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
  static WhisperError microphoneUnavailable(std::string m) { return {Case::microphoneUnavailable, std::move(m)}; }
  static WhisperError initializationError(std::string m) { return {Case::initializationError, std::move(m)}; }

  Case errorCase() const { return errorCase_; }
  const std::string& message() const { return message_; }
  // The message; also logged at error level on every call.
  std::string description() const;

  bool operator==(const WhisperError& other) const {
    return errorCase_ == other.errorCase_ && message_ == other.message_;
  }

 private:
  Case errorCase_;
  std::string message_;
};

std::string_view caseName(WhisperError::Case errorCase);  // "tokenizerUnavailable", …

}  // namespace veltran
