#pragma once
// What one request to /v1/audio/transcriptions or /v1/audio/translations asks for, read from its form
// fields by the names and defaults of the OpenAI audio API: the model, the uploaded file, the response
// format, the timestamp granularities, streaming, and the decoding options (the server's own, with the
// request's language, prompt, temperature and task). Plain values.

#include <memory>
#include <string>

#include "cli/DecodingFlags.h"
#include "server/SpooledUpload.h"
#include "server/UploadForm.h"

namespace veltran::server {

enum class ResponseFormat { json, text, srt, vtt, verboseJson };

struct TranscriptionRequest {
  std::string model;
  std::shared_ptr<SpooledUpload> file;
  std::string fileName;  // as the client named it; for messages
  ResponseFormat format = ResponseFormat::json;
  bool segments = true;  // segment timestamps in verbose_json
  bool words = false;    // word timestamps (verbose_json's "words", per-word subtitle cues)
  bool stream = false;   // server-sent events
  cli::DecodingFlags decoding;
};

// The request in `form`. `translate` reads a translation (into English); `defaults` are the server's
// decoding options. Throws ApiError (400) naming the field that is missing or wrong.
TranscriptionRequest readTranscriptionRequest(const UploadForm& form, bool translate, const cli::DecodingFlags& defaults);

}  // namespace veltran::server
