/*
 * Passes a download's fraction from the downloading thread to the waiting Python thread through
 * one atomic. The callback only stores the value; show() reads it and calls the user's function or
 * redraws the bar, skipping values already shown.
 */
#include "src/DownloadProgress.h"

#include <algorithm>

namespace veltran::python {

namespace py = pybind11;

namespace {
constexpr int kBarWidth = 30;

void writeToStderr(const std::string& text) {
  py::object stderrFile = py::module_::import("sys").attr("stderr");
  if (stderrFile.is_none()) return;
  stderrFile.attr("write")(text);
  stderrFile.attr("flush")();
}
}  // namespace

DownloadProgress::DownloadProgress(std::string model, py::object show) : model_(std::move(model)) {
  // True, False and None are not callable, so they fall through to the truth test.
  if (PyCallable_Check(show.ptr()))
    callback_ = std::move(show);
  else
    bar_ = py::bool_(show);
}

DownloadProgress::~DownloadProgress() {
  // A negative percent means no bar was drawn, so there is no line to clear.
  if (shownPercent_ < 0) return;
  try {
    writeToStderr("\r\033[K");
  } catch (const py::error_already_set&) {
    // A closed sys.stderr has nothing left to clear.
  }
}

DownloadProgressCallback DownloadProgress::report() {
  // Captures `this`, so the object must outlive every use of the callback.
  return [this](const quorvane::Progress& progress) { fraction_.store(progress.fractionCompleted()); };
}

void DownloadProgress::show() {
  const double fraction = fraction_.load();
  // The fraction stays at -1 until the first report.
  if (fraction < 0 || fraction == shownFraction_) return;
  shownFraction_ = fraction;
  if (callback_) callback_(fraction);
  if (bar_) drawBar(fraction);
}

void DownloadProgress::drawBar(double fraction) {
  // Rounds down: 0.456 gives 45 percent, which fills 45 * 30 / 100 = 13 cells and leaves 17 dots.
  const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  const int filled = percent * kBarWidth / 100;
  char figure[8];
  std::snprintf(figure, sizeof figure, "%3d%%", percent);
  writeToStderr("\r\033[KDownloading " + model_ + " [" + std::string(filled, '#') +
                std::string(kBarWidth - filled, '.') + "] " + figure);
}

}  // namespace veltran::python
