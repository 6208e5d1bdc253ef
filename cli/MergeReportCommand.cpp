// veltran merge-report SUMMARY...: totals the JSON-lines summaries that the shards of a transcribe run
// wrote (files, or folders whose *.jsonl files are read): inputs, hours of audio, failures with their
// reasons, and the real-time factor. An input found in several summaries counts once, as its last entry
// says. Exit status 1 when an input failed or a summary cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/RunSummary.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;

struct Totals {
  size_t done = 0;
  size_t skipped = 0;
  std::vector<SummaryEntry> failures;
  double audioSeconds = 0;
  double processingSeconds = 0;
};

std::vector<fs::path> summaryFiles(const std::vector<std::string>& arguments) {
  std::vector<fs::path> files;
  for (const auto& argument : arguments) {
    if (!fs::is_directory(argument)) {
      files.emplace_back(argument);
      continue;
    }
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(argument))
      if (entry.path().extension() == ".jsonl") found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// The last entry of every input, in the order inputs first appear.
std::vector<SummaryEntry> latestEntries(const std::vector<fs::path>& files) {
  std::vector<SummaryEntry> entries;
  std::map<std::string, size_t> positions;
  for (const auto& file : files) {
    for (auto& entry : readSummary(file)) {
      auto [at, added] = positions.try_emplace(entry.input, entries.size());
      if (added)
        entries.push_back(std::move(entry));
      else
        entries[at->second] = std::move(entry);
    }
  }
  return entries;
}

Totals total(const std::vector<SummaryEntry>& entries) {
  Totals totals;
  for (const auto& entry : entries) {
    if (entry.status == "failed") {
      totals.failures.push_back(entry);
      continue;
    }
    ++(entry.status == "skipped" ? totals.skipped : totals.done);
    totals.audioSeconds += entry.audioSeconds.value_or(0);
    totals.processingSeconds += entry.processingSeconds.value_or(0);
  }
  return totals;
}

void printTotals(const Totals& totals) {
  constexpr double kSecondsPerHour = 3600;
  size_t finished = totals.done + totals.skipped;
  std::printf("Inputs: %zu\n", finished + totals.failures.size());
  std::printf("Transcribed: %zu (%zu in the last pass, %zu finished by an earlier pass)\n", finished, totals.done,
              totals.skipped);
  std::printf("Failed: %zu\n", totals.failures.size());
  std::printf("Audio: %.3f hours\n", totals.audioSeconds / kSecondsPerHour);
  std::printf("Processing: %.3f hours\n", totals.processingSeconds / kSecondsPerHour);
  if (totals.audioSeconds > 0)
    std::printf("Real-time factor: %.3f\n", totals.processingSeconds / totals.audioSeconds);
  else
    std::printf("Real-time factor: n/a\n");
  for (const auto& failure : totals.failures)
    std::printf("failed: %s: %s\n", failure.input.c_str(), failure.error.value_or("unknown error").c_str());
}

int mergeReport(const std::vector<std::string>& arguments) {
  Totals totals;
  int status = runReportingFailure("merge-report", [&] { totals = total(latestEntries(summaryFiles(arguments))); });
  if (status != kExitSuccess) return status;
  printTotals(totals);
  return totals.failures.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace

void addMergeReportCommand(CLI::App& app, CommandAction& selected) {
  auto summaries = std::make_shared<std::vector<std::string>>();
  auto* command = app.add_subcommand("merge-report", "total the summaries of a sharded transcribe run");
  command->add_option("SUMMARY", *summaries, "summary files (JSON lines) or folders holding *.jsonl summaries")
      ->required();
  command->callback([&selected, summaries] { selected = [summaries] { return mergeReport(*summaries); }; });
}

}  // namespace veltran::cli
