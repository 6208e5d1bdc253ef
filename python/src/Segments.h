#pragma once
// The iterator Model.transcribe answers: the segments of one transcription, read from the engine's
// SegmentStream while it decodes. Waiting for the next window happens without the GIL, waking every
// 50 ms for Python's signal handlers, so Ctrl+C (KeyboardInterrupt) ends the transcription within a
// second. Segments that show nothing are skipped. close(), or dropping the iterator, stops the
// transcription and waits for its thread. The iterator shares the engine and owns the samples (or a
// reference to the caller's array), so both outlive the transcription. One Python thread at a time.

#include <deque>
#include <memory>

#include <pybind11/pybind11.h>

#include "engine/SegmentStream.h"
#include "src/AudioInput.h"

namespace veltran::python {

class Segments {
 public:
  Segments(std::shared_ptr<Veltran> engine, AudioInput audio, DecodingOptions options);
  ~Segments();
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;

  // The next veltran.Segment. Throws pybind11::stop_iteration at the end; the transcription's error
  // (translated) once, after the segments found before it; KeyboardInterrupt and other errors of the
  // signal handlers after stopping the transcription.
  pybind11::object next();
  // Stops the transcription; the iterator is then exhausted. Idempotent.
  void close();

 private:
  // Waits for the next window with something to show; false at the end.
  bool fill();

  std::shared_ptr<Veltran> engine_;
  AudioInput audio_;
  std::deque<TranscriptionSegment> pending_;
  bool ended_ = false;
  std::unique_ptr<SegmentStream> stream_;  // last: stopped before the samples it reads go
};

}  // namespace veltran::python
