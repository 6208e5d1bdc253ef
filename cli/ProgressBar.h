#pragma once
// A one-line progress bar on standard error for long work (downloads, transcriptions), drawn only when
// standard error is a terminal so that logs and pipes stay clean. The bar redraws in place and is cleared
// by finish() (or destruction). update() may be called from any thread; draws are serialised.

#include <mutex>
#include <string>

namespace veltran::cli {

class ProgressBar {
 public:
  // `label` is shown before the bar, e.g. a file name.
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // True when standard error is a terminal, so the bar is drawn at all.
  bool enabled() const { return enabled_; }
  // Redraws the bar at `fraction` (clamped to 0…1); skips the draw when the shown percentage is unchanged.
  void update(double fraction);
  // Erases the bar's line.
  void finish();

 private:
  const std::string label_;
  const bool enabled_;
  std::mutex mutex_;
  int shownPercent_ = -1;
  bool drawn_ = false;
};

}  // namespace veltran::cli
