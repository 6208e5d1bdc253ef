#pragma once
// What a download shows while it runs, on the calling Python thread: nothing, a one-line bar on
// sys.stderr ("Downloading base.en [#######.......]  45%", redrawn in place and cleared at the end), or
// calls of a Python function with the fraction done. The fraction is written from the downloading
// thread and shown from the waiting one. Needs the GIL except for report().

#include <atomic>
#include <string>

#include <pybind11/pybind11.h>

#include "engine/models/ModelDownload.h"

namespace veltran::python {

class DownloadProgress {
 public:
  // `show`: False or None for nothing, True for the bar, a callable for calls with the fraction.
  DownloadProgress(std::string model, pybind11::object show);
  ~DownloadProgress();
  DownloadProgress(const DownloadProgress&) = delete;
  DownloadProgress& operator=(const DownloadProgress&) = delete;

  // The engine's progress callback: records the fraction; any thread, no GIL.
  DownloadProgressCallback report();
  // Shows the fraction when it changed since the last call.
  void show();

 private:
  void drawBar(double fraction);

  const std::string model_;
  pybind11::object callback_;  // the caller's function, or None
  bool bar_ = false;
  std::atomic<double> fraction_{-1};
  double shownFraction_ = -1;
  int shownPercent_ = -1;
};

}  // namespace veltran::python
