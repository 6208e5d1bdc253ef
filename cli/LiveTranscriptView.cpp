/*
 * Compares each state with what was already printed and writes the difference. shownConfirmed_
 * counts the confirmed segments printed and shownTail_ holds the tail last shown. show and finish
 * take the mutex; the private helpers do not, and rely on the caller holding it.
 */
#include "cli/LiveTranscriptView.h"

#include <unistd.h>

#include <cstdio>

namespace veltran::cli {

LiveTranscriptView::LiveTranscriptView(TranscriptText text)
    : text_(std::move(text)), terminal_(isatty(STDOUT_FILENO) == 1) {}

std::string LiveTranscriptView::tailText(const AudioStreamTranscriber::State& state) const {
  std::string tail;
  for (const auto& segment : state.unconfirmedSegments) tail += text_.segmentText(segment);
  return withoutLeadingSpaces(tail);
}

void LiveTranscriptView::clearTail() {
  // The tail is printed without a newline on a terminal, so returning to column 0 and erasing to
  // the line's end removes it.
  if (terminal_ && !shownTail_.empty()) std::printf("\r\033[K");
  shownTail_.clear();
}

void LiveTranscriptView::printConfirmed(const AudioStreamTranscriber::State& state) {
  // With 3 segments shown and 5 confirmed, indices 3 and 4 are printed; with nothing new, the tail
  // stays untouched.
  if (state.confirmedSegments.size() <= shownConfirmed_) return;
  clearTail();
  for (size_t i = shownConfirmed_; i < state.confirmedSegments.size(); ++i)
    std::printf("%s\n", withoutLeadingSpaces(text_.segmentText(state.confirmedSegments[i])).c_str());
  shownConfirmed_ = state.confirmedSegments.size();
}

void LiveTranscriptView::show(const AudioStreamTranscriber::State& state) {
  std::lock_guard lock(mutex_);
  printConfirmed(state);
  std::string tail = tailText(state);
  if (tail != shownTail_) {
    if (terminal_) std::printf("\r\033[K%s", tail.c_str());
    else if (!tail.empty()) std::printf("~ %s\n", tail.c_str());
    shownTail_ = tail;
  }
  // A tail without a newline could otherwise sit in the output buffer unseen.
  std::fflush(stdout);
}

void LiveTranscriptView::finish(const AudioStreamTranscriber::State& state) {
  std::lock_guard lock(mutex_);
  printConfirmed(state);
  std::string tail = tailText(state);
  clearTail();
  if (!tail.empty()) std::printf("%s\n", tail.c_str());
  std::fflush(stdout);
}

}  // namespace veltran::cli
