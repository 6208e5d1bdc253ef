/*
 * Totals gathered from finished work are kept under one mutex and written out as Prometheus text
 * on request. The recording methods add to raw sums and counts; the average and the real-time
 * factor are worked out from them at read time. A whole text is made under the lock, so its totals
 * belong to one moment, while the load figures are printed as the caller passed them.
 */
#include "server/Metrics.h"

#include <sstream>

namespace veltran::server {

namespace {

void describe(std::ostringstream& text, const char* name, const char* type, const char* help) {
  text << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

void Metrics::countReply(int status) {
  std::lock_guard lock(mutex_);
  // A status seen for the first time starts from zero here, so statuses never sent get no line in
  // the text.
  ++replies_[status];
}

void Metrics::addTranscription(double audioSeconds, double processingSeconds) {
  // One lock covers all three sums, so no reader sees seconds whose transcription is not counted
  // yet.
  std::lock_guard lock(mutex_);
  audioSeconds_ += audioSeconds;
  processingSeconds_ += processingSeconds;
  ++transcriptions_;
}

void Metrics::countCancelled() {
  std::lock_guard lock(mutex_);
  ++cancelled_;
}

double Metrics::averageProcessingSeconds() const {
  std::lock_guard lock(mutex_);
  // Runs of 3 and 5 seconds give 8 / 2 = 4.
  return transcriptions_ == 0 ? 0.0 : processingSeconds_ / double(transcriptions_);
}

std::string Metrics::prometheusText(const LoadFigures& load) const {
  std::lock_guard lock(mutex_);
  std::ostringstream text;
  // 17 significant digits keep a double exact; the default 6 would print 1234567 seconds as
  // 1.23457e+06 and hide small increases.
  text.precision(17);
  describe(text, "veltran_http_requests_total", "counter", "HTTP requests answered, by status code.");
  for (const auto& [status, count] : replies_)
    text << "veltran_http_requests_total{code=\"" << status << "\"} " << count << '\n';
  describe(text, "veltran_transcriptions_total", "counter", "Transcriptions finished.");
  text << "veltran_transcriptions_total " << transcriptions_ << '\n';
  describe(text, "veltran_transcriptions_cancelled_total", "counter",
           "Transcriptions stopped because the client went away or the server stopped.");
  text << "veltran_transcriptions_cancelled_total " << cancelled_ << '\n';
  describe(text, "veltran_audio_seconds_total", "counter", "Seconds of audio transcribed.");
  text << "veltran_audio_seconds_total " << audioSeconds_ << '\n';
  describe(text, "veltran_processing_seconds_total", "counter", "Wall seconds spent transcribing.");
  text << "veltran_processing_seconds_total " << processingSeconds_ << '\n';
  describe(text, "veltran_real_time_factor", "gauge",
           "Seconds of transcribing per second of audio, over every transcription so far.");
  // 60 seconds of audio done in 15 give 0.25; below 1 is faster than real time.
  text << "veltran_real_time_factor " << (audioSeconds_ > 0 ? processingSeconds_ / audioSeconds_ : 0.0) << '\n';
  describe(text, "veltran_queue_length", "gauge", "Transcription requests waiting for a worker.");
  text << "veltran_queue_length " << load.waiting << '\n';
  describe(text, "veltran_transcriptions_running", "gauge", "Transcriptions under way.");
  text << "veltran_transcriptions_running " << load.running << '\n';
  describe(text, "veltran_models_loaded", "gauge", "Models resident in memory.");
  text << "veltran_models_loaded " << load.modelsLoaded << '\n';
  return text.str();
}

}  // namespace veltran::server
