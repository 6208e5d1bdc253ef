#pragma once
// The server's endpoints: the OpenAI audio API (POST /v1/audio/transcriptions and /v1/audio/translations,
// GET /v1/models) and its own GET /health and GET /metrics. A transcription request is read from its form
// and its model name resolved on the loop thread, then queued; a worker loads the model when it is not
// resident, decodes the upload, transcribes it and answers in the asked format, or streams each segment
// as the engine confirms it. A full queue answers 429 with Retry-After; a client that goes away cancels
// its transcription. Thread-safe.

#include <atomic>
#include <chrono>
#include <memory>

#include "cli/DecodingFlags.h"
#include "server/HttpServer.h"
#include "server/Metrics.h"
#include "server/ModelPool.h"
#include "server/TranscriptionQueue.h"
#include "server/TranscriptionRequest.h"

namespace veltran::server {

class AudioApi {
 public:
  // `decoding` holds the server's decoding options, which requests refine.
  AudioApi(ModelPool& models, TranscriptionQueue& queue, Metrics& metrics, cli::DecodingFlags decoding);

  HttpRoutes routes();
  // New transcriptions are refused (503) from now on, and /health says the server is stopping.
  void stopTaking() { stopping_ = true; }

 private:
  void accept(UploadForm form, const std::shared_ptr<ReplyChannel>& channel, bool translate);
  void transcribe(const TranscriptionRequest& request, const std::string& modelId, ReplyChannel& channel);
  HttpReply models() const;
  HttpReply health() const;
  HttpReply metrics() const;
  int retryAfterSeconds() const;

  ModelPool& models_;
  TranscriptionQueue& queue_;
  Metrics& metrics_;
  const cli::DecodingFlags decoding_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::atomic<bool> stopping_ = false;
};

}  // namespace veltran::server
