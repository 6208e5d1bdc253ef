/*
 * Translates the text fields of an upload form into a typed request. readTranscriptionRequest
 * starts from the server's decoding defaults, sets the task, demands a file and a model, then lets
 * each optional field replace its default. The helpers above it parse one kind of value each and
 * throw an ApiError that names the field, so the first bad field ends the reading.
 */
#include "server/TranscriptionRequest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "engine/common/Constants.h"
#include "server/ApiError.h"

namespace veltran::server {

namespace {

constexpr std::array<std::pair<std::string_view, ResponseFormat>, 5> kFormats{{{"json", ResponseFormat::json},
                                                                              {"text", ResponseFormat::text},
                                                                              {"srt", ResponseFormat::srt},
                                                                              {"verbose_json", ResponseFormat::verboseJson},
                                                                              {"vtt", ResponseFormat::vtt}}};

std::string lowercase(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

ResponseFormat responseFormat(const std::string& name) {
  for (const auto& [known, format] : kFormats)
    if (known == name) return format;
  throw ApiError::invalidRequest("Unsupported response_format \"" + name + "\": use json, text, srt, verbose_json or vtt",
                                 "response_format");
}

// The whole text must be a number: for "0.5x" stof reads 3 of 4 characters, so it is refused. Text
// that stof cannot convert leaves used at 0. The range test is negated so that NaN, which fails
// both comparisons, is refused too.
float temperature(const std::string& text) {
  size_t used = 0;
  float value = -1;
  try {
    value = std::stof(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || !(value >= 0.0f && value <= 1.0f))
    throw ApiError::invalidRequest("temperature must be a number from 0 to 1, not \"" + text + "\"", "temperature");
  return value;
}

bool boolean(const std::string& text, const std::string& field) {
  std::string value = lowercase(text);
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0") return false;
  throw ApiError::invalidRequest(field + " must be true or false, not \"" + text + "\"", field);
}

// The granularities, from "timestamp_granularities[]" as the official clients send them, or the name
// without brackets.
void readGranularities(const UploadForm& form, TranscriptionRequest& request) {
  // Values under both spellings are gathered into one list, and repeats do no harm because they
  // only set flags.
  std::vector<std::string> values = form.fieldValues("timestamp_granularities[]");
  for (const auto& value : form.fieldValues("timestamp_granularities")) values.push_back(value);
  if (values.empty()) return;
  // Naming any granularity replaces the default of segments: "word" alone gives words without
  // segments, and both must be named to get both.
  request.segments = false;
  for (const auto& value : values) {
    if (value == "segment") request.segments = true;
    else if (value == "word") request.words = true;
    else
      throw ApiError::invalidRequest("timestamp_granularities takes segment and word, not \"" + value + "\"",
                                     "timestamp_granularities");
  }
}

}  // namespace

TranscriptionRequest readTranscriptionRequest(const UploadForm& form, bool translate, const cli::DecodingFlags& defaults) {
  TranscriptionRequest request;
  request.decoding = defaults;
  request.decoding.task = translate ? "translate" : "transcribe";
  if (!form.file()) throw ApiError::invalidRequest("The form has no \"file\" part with the audio", "file");
  // Shares ownership, so the spooled file lives on with the request after the form is gone.
  request.file = form.file();
  request.fileName = form.fileName().empty() ? std::string("the upload") : form.fileName();

  std::optional<std::string> model = form.field("model");
  if (!model || model->empty()) throw ApiError::invalidRequest("The form has no \"model\" field", "model");
  request.model = *model;
  // An empty value counts as not given, here and for language, temperature and stream, and the
  // default stays.
  if (auto format = form.field("response_format"); format && !format->empty()) request.format = responseFormat(*format);
  if (auto language = form.field("language"); language && !language->empty()) {
    if (!Constants::languageCode(*language))
      throw ApiError::invalidRequest("Unknown language \"" + *language + "\": use a code such as en, or a name",
                                     "language");
    // Keeps the client's spelling, code or name; the lookup above only checks that it is known.
    request.decoding.language = *language;
  }
  // Unlike the other optional fields, an empty prompt counts as given and replaces the server's.
  if (auto prompt = form.field("prompt")) request.decoding.prompt = *prompt;
  if (auto value = form.field("temperature"); value && !value->empty())
    request.decoding.options.temperature = temperature(*value);
  readGranularities(form, request);
  // Only ever switches word timestamps on; a server default that has them on stays in force
  // without "word".
  if (request.words) request.decoding.options.wordTimestamps = true;
  if (auto stream = form.field("stream"); stream && !stream->empty()) request.stream = boolean(*stream, "stream");
  return request;
}

}  // namespace veltran::server
