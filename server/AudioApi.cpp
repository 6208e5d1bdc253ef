/*
 * Turns HTTP requests into transcriptions and status answers. routes() binds the paths to this
 * object; a form goes to accept(), which reads it, resolves the model name and queues a job, and a
 * worker later runs transcribe(), which answers through the channel. Errors thrown in accept()
 * reach the server's code that called it, which replies with them, while transcribe() catches its
 * own and answers them itself. The queue and the metrics are shared by all requests and also feed
 * the Retry-After estimate and /metrics.
 */
#include "server/AudioApi.h"

#include <algorithm>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "engine-support/hub/HubClient.h"
#include "engine/models/OfficialModels.h"
#include "engine/results/TextUtilities.h"
#include "server/ResponseBodies.h"

namespace veltran::server {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kLongestRetryAfter = 3600;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `text` with every occurrence of `from` replaced: the engine's messages name the spooled file by its
// private path, the client knows its own file name.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a client's file name that itself contains
  // `from` is not replaced again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<float> loadSamples(const TranscriptionRequest& request, const Veltran& engine) {
  const std::string path = request.file->path();
  try {
    return AudioProcessor::loadAudioAsFloatArray(path, engine.audioInputConfig().channelMode);
  } catch (const WhisperError& error) {
    // A failure to decode is blamed on the upload and becomes a 400; left to transcribe(), the
    // same WhisperError would answer 500.
    throw ApiError::invalidRequest(replaced(error.message(), path, request.fileName), "file", "invalid_audio");
  }
}

// Loads the model, with its failures in the API's terms.
std::shared_ptr<Veltran> loadModel(ModelPool& models, const std::string& id, std::stop_token stop) {
  const std::string failed = "The model \"" + id + "\" cannot be loaded: ";
  try {
    return models.acquire(id, stop);
  } catch (const quorvane::HubClientError& error) {
    using Kind = quorvane::HubClientError::Kind;
    // A model that the hub does not have or does not give out is a 404 about the model name; the
    // hub's other failures answer 503.
    if (error.kind() == Kind::notFound || error.kind() == Kind::unauthorized)
      throw ApiError::unknownModel(failed + error.what());
    throw ApiError::unavailable(failed + error.what());
  } catch (const WhisperError& error) {
    throw ApiError::unknownModel(failed + error.message());
  }
}

// An empty list goes to the merge as well, so front() is not called without an element.
std::shared_ptr<TranscriptionResult> wholeResult(const TranscriptionResults& results) {
  return results.size() == 1 ? results.front() : mergeTranscriptionResults(results);
}

// Ends the answer with the error: as an event when the stream has begun.
void answerWithError(ReplyChannel& channel, bool streaming, const ApiError& error) {
  // Before the stream begins the error can still set the HTTP status. Afterwards the channel
  // ignores reply(), so the error travels as an event, and the stream must be ended or the client
  // would go on waiting.
  if (!streaming) {
    channel.reply(HttpReply::of(error));
    return;
  }
  channel.sendEvent(ResponseBodies::errorEvent(error));
  channel.endEvents();
}

}  // namespace

AudioApi::AudioApi(ModelPool& models, TranscriptionQueue& queue, Metrics& metrics, cli::DecodingFlags decoding)
    : models_(models), queue_(queue), metrics_(metrics), decoding_(std::move(decoding)) {}

// The handlers capture `this`, so this object must outlive whatever holds the routes.
HttpRoutes AudioApi::routes() {
  HttpRoutes routes;
  routes.get["/health"] = [this] { return health(); };
  routes.get["/metrics"] = [this] { return metrics(); };
  routes.get["/v1/models"] = [this] { return models(); };
  routes.forms["/v1/audio/transcriptions"] = [this](UploadForm form, std::shared_ptr<ReplyChannel> channel) {
    accept(std::move(form), channel, false);
  };
  routes.forms["/v1/audio/translations"] = [this](UploadForm form, std::shared_ptr<ReplyChannel> channel) {
    accept(std::move(form), channel, true);
  };
  return routes;
}

void AudioApi::accept(UploadForm form, const std::shared_ptr<ReplyChannel>& channel, bool translate) {
  // Shared, because the queued job outlives this call: the job's copy keeps the request alive
  // until a worker is done with it.
  auto request = std::make_shared<TranscriptionRequest>(readTranscriptionRequest(form, translate, decoding_));
  std::string modelId = models_.resolve(request->model);
  if (stopping_) throw ApiError::unavailable("The server is stopping");
  bool queued = queue_.tryPush([this, request, modelId, channel] { transcribe(*request, modelId, *channel); });
  if (!queued) throw ApiError::queueFull(retryAfterSeconds());
}

void AudioApi::transcribe(const TranscriptionRequest& request, const std::string& modelId, ReplyChannel& channel) {
  const std::stop_token stop = channel.stopToken();
  const auto start = Clock::now();
  bool streaming = false;
  try {
    // The client may have left while the job waited in the queue; then no model is loaded for it.
    if (stop.stop_requested()) throw quorvane::MLCancellationError();
    std::shared_ptr<Veltran> engine = loadModel(models_, modelId, stop);
    const std::vector<float> samples = loadSamples(request, *engine);
    // Resolved on the worker, since this takes the loaded engine's tokenizer; a failure is
    // reported against the `prompt` field.
    DecodingOptions options;
    try {
      options = request.decoding.resolve(engine->tokenizer().get());
    } catch (const std::runtime_error& error) {
      throw ApiError::invalidRequest(error.what(), "prompt");
    }
    const ResponseBodies bodies(engine->tokenizer());
    std::string streamedText;
    SegmentDiscoveryCallback onSegments;
    // Model, audio and options are ready by now, so their failures could still answer with an HTTP
    // status of their own; from here on errors become events. `streamedText` lives outside the
    // callback so that it lasts from one batch of segments to the next.
    if (request.stream) {
      channel.beginEvents();
      streaming = true;
      onSegments = [&](const std::vector<TranscriptionSegment>& segments) {
        if (std::string events = bodies.deltaEvents(segments, streamedText); !events.empty())
          channel.sendEvent(std::move(events));
      };
    }
    std::shared_ptr<TranscriptionResult> result =
        wholeResult(engine->transcribe(std::span<const float>(samples), options, nullptr, onSegments, stop));
    // Measured from the worker's start, so loading the model and decoding the upload are included
    // and the time in the queue is not. Failed and cancelled transcriptions do not get this far
    // and leave these figures alone.
    const double processing = secondsSince(start);
    const double audioSeconds = double(samples.size()) / double(Constants::sampleRate);
    metrics_.addTranscription(audioSeconds, processing);
    if (streaming) {
      channel.sendEvent(bodies.doneEvent(*result));
      channel.endEvents();
      return;
    }
    HttpReply reply = bodies.reply(*result, request, audioSeconds);
    // How long the engine took, so that a client can tell the server's own time from the transfer's.
    reply.headers.emplace_back("Server-Timing", "transcribe;dur=" + std::to_string(processing * 1000.0));
    channel.reply(std::move(reply));
  } catch (const quorvane::MLCancellationError&) {
    metrics_.countCancelled();
    answerWithError(channel, streaming, ApiError::unavailable("The transcription was cancelled"));
  } catch (const ApiError& error) {
    // ApiError is itself a std::exception, so it must be caught before the general handler below,
    // which would turn its status into 500.
    answerWithError(channel, streaming, error);
  } catch (const WhisperError& error) {
    answerWithError(channel, streaming, ApiError::serverError(error.message()));
  } catch (const std::exception& error) {
    answerWithError(channel, streaming, ApiError::serverError(error.what()));
  }
}

int AudioApi::retryAfterSeconds() const {
  // About when a worker will be free: the queue's work at the average transcription time so far.
  const double pending = double(queue_.waiting() + queue_.running());
  const double seconds = metrics_.averageProcessingSeconds() * pending / double(queue_.workerCount());
  // With an average of 12 s, 5 pending jobs and 2 workers this gives 12 * 5 / 2 = 30. The lower
  // bound covers an average of zero, the upper one keeps a long queue from asking for more than an
  // hour.
  return std::clamp(static_cast<int>(std::ceil(seconds)), 1, kLongestRetryAfter);
}

HttpReply AudioApi::models() const {
  // Every entry carries the server's start time, not a date of the model's own.
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(started_.time_since_epoch()).count();
  std::vector<std::string> resident = models_.residentIds();
  json data = json::array();
  auto add = [&](const std::string& id) {
    // The first entry of an id stays, so a resident model that is also the start model or an
    // official one is listed once.
    for (const auto& entry : data)
      if (entry["id"] == id) return;
    bool loaded = std::find(resident.begin(), resident.end(), id) != resident.end();
    data.push_back({{"id", id}, {"object", "model"}, {"created", created}, {"owned_by", "veltran"}, {"loaded", loaded}});
  };
  for (const auto& id : resident) add(id);
  add(models_.startId());
  for (const OfficialModel& model : officialModels()) add(std::string(model.name));
  return HttpReply::json(json{{"object", "list"}, {"data", data}}.dump());
}

HttpReply AudioApi::health() const {
  if (stopping_) return {503, "application/json", R"({"status":"stopping"})", {}};
  return HttpReply::json(R"({"status":"ok"})");
}

HttpReply AudioApi::metrics() const {
  // These are separate readings, not one snapshot: a job that a worker takes between the first two
  // can show up in both.
  LoadFigures load{queue_.waiting(), queue_.running(), models_.residentIds().size()};
  return HttpReply::text(metrics_.prometheusText(load), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace veltran::server
