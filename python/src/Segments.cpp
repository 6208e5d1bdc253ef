/*
 * Hands out segments one at a time from pending_, which fill() refills window by window from
 * stream_. The end, a failure, an interrupt and destruction all go through close(), and ended_
 * lets its work run a single time.
 */
#include "src/Segments.h"

#include "src/Interruptible.h"
#include "src/Records.h"

namespace veltran::python {

namespace py = pybind11;

Segments::Segments(std::shared_ptr<Veltran> engine, AudioInput audio, DecodingOptions options)
    : engine_(std::move(engine)),
      audio_(std::move(audio)),
      stream_(std::make_unique<SegmentStream>(*engine_, audio_.samples(), std::move(options))) {}

Segments::~Segments() { close(); }

py::object Segments::next() {
  if (pending_.empty() && !fill()) throw py::stop_iteration();
  py::object record = segmentRecord(pending_.front());
  pending_.pop_front();
  return record;
}

bool Segments::fill() {
  while (!ended_) {
    std::vector<TranscriptionSegment> window;
    SegmentStream::Next got;
    try {
      py::gil_scoped_release released;
      got = stream_->next(window, kSignalCheckInterval);
    } catch (...) {
      // fill() runs only with pending_ empty, so closing here loses no segment found before the
      // error.
      close();
      throw;
    }
    if (got == SegmentStream::Next::finished) {
      close();
    } else if (got == SegmentStream::Next::timedOut) {
      if (PyErr_CheckSignals() != 0) {
        close();
        throw py::error_already_set();
      }
    } else {
      for (auto& segment : window)
        if (!showsNothing(segment)) pending_.push_back(std::move(segment));
      // A window whose segments all show nothing sends the loop back to wait for the next.
      if (!pending_.empty()) return true;
    }
  }
  return false;
}

void Segments::close() {
  if (ended_) return;
  ended_ = true;
  {
    py::gil_scoped_release released;
    stream_->cancel();
  }
  pending_.clear();
  // The samples are let go only after cancel(), as the stream reads them.
  audio_ = AudioInput();
}

}  // namespace veltran::python
