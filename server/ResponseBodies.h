#pragma once
// The bodies the audio API answers with, made from a finished transcription: json ({"text"}), text, srt,
// vtt and verbose_json (language, duration, segments, words), and the server-sent events of a streamed
// transcription (one "transcript.text.delta" per segment, then "transcript.text.done"). Texts read as
// `veltran transcribe` shows them, so that text, srt and vtt bodies equal its files for the same options.
// Immutable after construction; any thread.

#include <memory>
#include <string>
#include <vector>

#include "cli/TranscriptText.h"
#include "engine/results/TranscriptionResult.h"
#include "server/HttpReply.h"
#include "server/TranscriptionRequest.h"

namespace veltran::server {

class ResponseBodies {
 public:
  // `tokenizer` is the transcribing model's.
  explicit ResponseBodies(std::shared_ptr<const WhisperTokenizer> tokenizer);

  // The answer in the request's format. `audioSeconds` is the upload's duration.
  HttpReply reply(const TranscriptionResult& result, const TranscriptionRequest& request, double audioSeconds) const;

  // The delta events of newly confirmed segments; the stream's first text loses its leading spaces, so
  // that the deltas add up to the done event's text. `textSoFar` is what earlier deltas held.
  std::string deltaEvents(const std::vector<TranscriptionSegment>& segments, std::string& textSoFar) const;
  // The closing event with the whole text.
  std::string doneEvent(const TranscriptionResult& result) const;
  // An event clients read as an error of the stream.
  static std::string errorEvent(const ApiError& error);

 private:
  std::string verboseJson(const TranscriptionResult& shown, const TranscriptionRequest& request, double audioSeconds) const;

  cli::TranscriptText text_;
  int specialTokenBegin_;
};

}  // namespace veltran::server
