#pragma once
// The summary of one transcribe run (one shard of an array job): a JSON-lines file with one line per
// input, written as each input ends so that a killed task leaves the lines of what it finished:
//   {"input":"a/talk.wav","status":"done","audioSeconds":61.2,"processingSeconds":4.8,"error":null}
// status is "done", "skipped" (finished by an earlier run: its figures are that run's) or "failed"
// (error says why; the figures are null). `veltran merge-report` totals the summaries of all shards.
// Single-threaded.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltran::cli {

struct SummaryEntry {
  std::string input;
  std::string status;  // "done", "skipped" or "failed"
  std::optional<double> audioSeconds;
  std::optional<double> processingSeconds;
  std::optional<std::string> error;
};

// Writes one summary file, replacing an earlier one (a requeued task summarises its whole share again).
class SummaryWriter {
 public:
  // Creates the file and its folder. Throws std::runtime_error naming the file when it cannot be created.
  explicit SummaryWriter(const std::filesystem::path& file);
  ~SummaryWriter();
  SummaryWriter(const SummaryWriter&) = delete;
  SummaryWriter& operator=(const SummaryWriter&) = delete;

  // Appends the entry's line and flushes it. Throws std::runtime_error when the line cannot be written.
  void add(const SummaryEntry& entry);

 private:
  std::filesystem::path file_;
  std::FILE* out_;
};

// The entries of a summary file, in order. Throws std::runtime_error naming the file and line number for
// a file that cannot be read or a line that is not a summary entry.
std::vector<SummaryEntry> readSummary(const std::filesystem::path& file);

}  // namespace veltran::cli
