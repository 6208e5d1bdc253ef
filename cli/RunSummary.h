#pragma once
// The summary of one transcribe run (one shard of an array job): a JSON-lines file with one line per
// input, written as each input ends so that a killed task leaves the lines of what it finished:
//   {"input":"a/talk.wav","status":"done","audioSeconds":61.2,"processingSeconds":4.8,"error":null}
// status is "done", "skipped" (finished by an earlier run: its figures are that run's) or "failed"
// (error says why; the figures are null). A run that got through its whole share ends the file with
//   {"finished":true,"inputs":6}
// so that the summary of a killed task reads as unfinished. One run writes a summary at a time: the
// writer holds a lock on the file while it lives. `veltran merge-report` totals the summaries of all
// shards. Single-threaded.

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
  // Creates the file and its folder and takes the file's lock. Throws std::runtime_error naming the file
  // when it cannot be created, or when another run is writing it (a duplicate or overlapping task),
  // which then leaves the file untouched.
  explicit SummaryWriter(const std::filesystem::path& file);
  ~SummaryWriter();
  SummaryWriter(const SummaryWriter&) = delete;
  SummaryWriter& operator=(const SummaryWriter&) = delete;

  // Appends the entry's line. Throws std::runtime_error naming the file when it cannot be written.
  void add(const SummaryEntry& entry);
  // Appends the closing line: the run went through all `inputs` of its share. Throws like add.
  void finish(size_t inputs);

 private:
  void writeLine(const std::string& line);

  std::filesystem::path file_;
  int descriptor_ = -1;
};

// What a summary file holds: its entries in order, whether its run finished, and a message for each line
// that is not a summary line ("<file> line <n> is not a summary entry: <why>").
struct Summary {
  std::vector<SummaryEntry> entries;
  bool finished = false;
  std::vector<std::string> badLines;
};

// Reads a summary file. Throws std::runtime_error naming the file when it cannot be read.
Summary readSummary(const std::filesystem::path& file);

}  // namespace veltran::cli
