#pragma once
// Writers that save one TranscriptionResult as a file in a chosen, existing directory: JSON, SubRip
// (".srt") and WebVTT (".vtt"). Subtitle cues are per word when a segment has word timings, per segment
// otherwise. A writer holds only its directory path; calls may run on any thread and in parallel for
// different files. Files are written atomically (a temporary file renamed into place), and nothing is
// thrown: the answer is the file's URL or the error.

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "engine/results/TranscriptionResult.h"

namespace veltran {

// Why a result could not be written: the message names the file and the cause.
struct ResultWriterError {
  std::string message;
  std::error_code code;  // the system's error for write failures, empty for encoding failures
};

// Success: the written file's absolute URL ("file:///…"); failure: the error.
using ResultWriterOutcome = std::variant<std::string, ResultWriterError>;

// Options a caller may pass to a writer; none of the built-in writers reads them.
using ResultWriterOptions = std::optional<std::map<std::string, std::any>>;

class ResultWriting {
 public:
  explicit ResultWriting(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  virtual ~ResultWriting() = default;

  // The directory the files go to.
  const std::string& outputDir() const { return outputDir_; }

  // Writes `result` to outputDir/<file><extension>, replacing any file there.
  virtual ResultWriterOutcome write(const TranscriptionResult& result, const std::string& file,
                                    const ResultWriterOptions& options = std::nullopt) const = 0;

  // "MM:SS<marker>mmm", or "HH:MM:SS<marker>mmm" once hours reach 1 or when forced; every part is
  // truncated, not rounded, in single precision. A time only a damaged result has is shown clamped:
  // negative or not a number as 0, beyond 10^9 seconds (infinity too) as 10^9 seconds.
  std::string formatTime(float seconds, bool alwaysIncludeHours, std::string_view decimalMarker) const;
  // One SRT cue: "<index>\n<start> --> <end>\n<text>\n\n" with hours and a comma marker.
  std::string formatSegment(int64_t index, float start, float end, std::string_view text) const;
  // One WebVTT cue: "<start> --> <end>\n<text>\n\n" with a full-stop marker.
  std::string formatTiming(float start, float end, std::string_view text) const;

 protected:
  // Writes the content atomically to outputDir/<file><extension>.
  ResultWriterOutcome writeFile(const std::string& file, std::string_view extension, std::string_view content) const;

 private:
  const std::string outputDir_;
};

// The result's JSON form, pretty-printed. Fails when a number cannot be written in JSON (not finite).
class WriteJSON final : public ResultWriting {
 public:
  using ResultWriting::ResultWriting;
  ResultWriterOutcome write(const TranscriptionResult& result, const std::string& file,
                            const ResultWriterOptions& options = std::nullopt) const override;
};

// Numbered SubRip cues; the numbering runs on across segments.
class WriteSRT final : public ResultWriting {
 public:
  using ResultWriting::ResultWriting;
  // The file's text.
  std::string content(const TranscriptionResult& result) const;
  ResultWriterOutcome write(const TranscriptionResult& result, const std::string& file,
                            const ResultWriterOptions& options = std::nullopt) const override;
};

// "WEBVTT" and a blank line, then unnumbered cues.
class WriteVTT final : public ResultWriting {
 public:
  using ResultWriting::ResultWriting;
  // The file's text.
  std::string content(const TranscriptionResult& result) const;
  ResultWriterOutcome write(const TranscriptionResult& result, const std::string& file,
                            const ResultWriterOptions& options = std::nullopt) const override;
};

}  // namespace veltran
