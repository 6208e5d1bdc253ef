#pragma once
// Shows a streaming transcription on standard output: each confirmed segment once, as its own line, and
// the unconfirmed tail below it, redrawn in place on a terminal or appended as "~ "-prefixed lines when
// standard output is not a terminal. show() may be called from any thread; calls are serialised.

#include <cstddef>
#include <mutex>
#include <string>

#include "cli/TranscriptText.h"
#include "engine/pipeline/AudioStreamTranscriber.h"

namespace veltran::cli {

class LiveTranscriptView {
 public:
  // Segment texts are shown as `text` renders them.
  explicit LiveTranscriptView(TranscriptText text);

  // Prints what changed between the last shown state and `state`.
  void show(const AudioStreamTranscriber::State& state);
  // Prints the tail of the final state as confirmed text: the stream has ended, nothing will revise it.
  void finish(const AudioStreamTranscriber::State& state);

 private:
  void printConfirmed(const AudioStreamTranscriber::State& state);
  void clearTail();
  std::string tailText(const AudioStreamTranscriber::State& state) const;

  const TranscriptText text_;
  const bool terminal_;
  std::mutex mutex_;
  size_t shownConfirmed_ = 0;
  std::string shownTail_;
};

}  // namespace veltran::cli
