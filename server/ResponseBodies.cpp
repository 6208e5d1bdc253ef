/*
 * Turns a finished transcription into the body of an HTTP answer, or into the server-sent events
 * of a streamed one. reply chooses the form by the request's format: json and text take their text
 * from the result itself, while srt, vtt and verbose_json are built from the copy that text_
 * prepares for showing. Both JSON bodies end with the same usage object, made from the audio's
 * seconds. A stream calls deltaEvents for each batch of segments with the same textSoFar string,
 * then doneEvent once; the object keeps no state between calls.
 */
#include "server/ResponseBodies.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/common/Constants.h"
#include "engine/common/JSONCoding.h"
#include "engine/results/ResultWriters.h"

namespace veltran::server {

namespace {

using nlohmann::json;

// Whisper's segment positions count spectrogram frames of 160 samples.
constexpr int64_t kSamplesPerFrame = 160;

// Indent -1 puts the JSON on one line, and the replace handler writes U+FFFD for invalid UTF-8,
// where the default handler would throw.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The blank line ends the event. One data line is enough because dumped escapes line breaks inside
// strings.
std::string event(const json& value) { return "data: " + dumped(value) + "\n\n"; }

json usage(double audioSeconds) { return {{"type", "duration"}, {"seconds", audioSeconds}}; }

// Falls back to the code itself when Constants has no name for it, so the field is not left empty.
std::string languageName(const std::string& code) {
  std::string name = Constants::languageName(code);
  return name.empty() ? code : name;
}

}  // namespace

// Without a tokenizer the limit is the largest int, so the token filter in verboseJson lets
// ordinary ids through.
ResponseBodies::ResponseBodies(std::shared_ptr<const WhisperTokenizer> tokenizer)
    : text_(tokenizer, false),
      specialTokenBegin_(tokenizer ? tokenizer->specialTokens().specialTokenBegin : std::numeric_limits<int>::max()) {}

HttpReply ResponseBodies::reply(const TranscriptionResult& result, const TranscriptionRequest& request,
                                double audioSeconds) const {
  std::shared_ptr<TranscriptionResult> shown = text_.shownResult(result);
  switch (request.format) {
    case ResponseFormat::json:
      return HttpReply::json(dumped({{"text", text_.plainText(result)}, {"usage", usage(audioSeconds)}}));
    case ResponseFormat::text: return HttpReply::text(text_.plainText(result) + "\n");
    case ResponseFormat::srt: return HttpReply::text(WriteSRT("").content(*shown));
    case ResponseFormat::vtt: return HttpReply::text(WriteVTT("").content(*shown), "text/vtt; charset=utf-8");
    case ResponseFormat::verboseJson: return HttpReply::json(verboseJson(*shown, request, audioSeconds));
  }
  throw std::logic_error("unknown response format");
}

std::string ResponseBodies::verboseJson(const TranscriptionResult& shown, const TranscriptionRequest& request,
                                        double audioSeconds) const {
  json body = {{"task", request.decoding.task},
               {"language", languageName(shown.language.get())},
               {"duration", audioSeconds},
               {"text", text_.plainText(shown)}};
  const std::vector<TranscriptionSegment> segments = shown.segments.get();
  if (request.segments) {
    // Made as an array from the start, so that a result without segments gives [] rather than
    // null.
    json list = json::array();
    for (const auto& segment : segments) {
      std::vector<int> tokens;
      // Only ids below specialTokenBegin_ are listed; special tokens stay out of the answer.
      for (int token : segment.tokens)
        if (token < specialTokenBegin_) tokens.push_back(token);
      // The id is the list's size before this entry joins it, so ids run 0, 1, 2. A seek of 480000
      // samples becomes frame 3000.
      list.push_back({{"id", list.size()},
                      {"seek", segment.seek / kSamplesPerFrame},
                      {"start", shortestDecimal(segment.start)},
                      {"end", shortestDecimal(segment.end)},
                      {"text", segment.text},
                      {"tokens", tokens},
                      {"temperature", shortestDecimal(segment.temperature)},
                      {"avg_logprob", shortestDecimal(segment.avgLogprob)},
                      {"compression_ratio", shortestDecimal(segment.compressionRatio)},
                      {"no_speech_prob", shortestDecimal(segment.noSpeechProb)}});
    }
    body["segments"] = std::move(list);
  }
  if (request.words) {
    json list = json::array();
    for (const auto& word : shown.allWords())
      list.push_back({{"word", cli::withoutLeadingSpaces(word.word)},
                      {"start", shortestDecimal(word.start)},
                      {"end", shortestDecimal(word.end)}});
    body["words"] = std::move(list);
  }
  body["usage"] = usage(audioSeconds);
  return dumped(body);
}

// Leading spaces go only while textSoFar is empty: segment texts " Hello" and " world" become the
// deltas "Hello" and " world". A first segment of nothing but spaces sends no event and leaves
// textSoFar empty, so the next segment is stripped too.
std::string ResponseBodies::deltaEvents(const std::vector<TranscriptionSegment>& segments,
                                        std::string& textSoFar) const {
  std::string events;
  for (const auto& segment : segments) {
    std::string delta = text_.segmentText(segment);
    if (textSoFar.empty()) delta = cli::withoutLeadingSpaces(delta);
    if (delta.empty()) continue;
    textSoFar += delta;
    events += event({{"type", "transcript.text.delta"}, {"delta", delta}});
  }
  return events;
}

std::string ResponseBodies::doneEvent(const TranscriptionResult& result) const {
  return event({{"type", "transcript.text.done"}, {"text", text_.plainText(result)}});
}

// The body is serialized already; passing it through event would quote it as a JSON string.
std::string ResponseBodies::errorEvent(const ApiError& error) { return "data: " + error.body() + "\n\n"; }

}  // namespace veltran::server
