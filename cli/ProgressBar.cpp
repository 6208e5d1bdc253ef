/*
 * Draws a percentage bar by rewriting one terminal line. update() reduces the fraction to a whole
 * percent and draws only when that number changes; finish() erases the line and resets the state,
 * so a later update() can draw again. Both change that state under the mutex.
 */
#include "cli/ProgressBar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace veltran::cli {

namespace {
constexpr int kBarWidth = 30;
}

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), enabled_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double fraction) {
  if (!enabled_) return;
  int percent = int(std::clamp(fraction, 0.0, 1.0) * 100);
  std::lock_guard lock(mutex_);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  // At 50 percent this is 15 of the 30 cells; integer division rounds down, so the last cell fills
  // only at 100.
  int filled = percent * kBarWidth / 100;
  std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
  std::fprintf(stderr, "\r\033[K%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::finish() {
  std::lock_guard lock(mutex_);
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
  // No percentage equals -1, so the next update() draws even at the value shown last.
  shownPercent_ = -1;
}

}  // namespace veltran::cli
