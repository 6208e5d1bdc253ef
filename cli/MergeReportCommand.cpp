// veltran merge-report SUMMARY... [--manifest LIST]: totals the JSON-lines summaries that the shards of a
// transcribe run wrote (files, or folders whose *.jsonl files are read): inputs, hours of audio, failures
// with their reasons, and the real-time factor. An input found in several summaries counts once (by its
// canonical path), as its last entry says. A summary without its closing line belongs to a task that
// stopped early, and a line that is not a summary entry is named and passed over. With --manifest, the
// inputs are the manifest's, and one that is in no summary is missing. Exit status 1 when an input failed
// or is missing, a summary is unfinished, damaged or cannot be read.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/InputList.h"
#include "cli/RunSummary.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;

struct MergeOptions {
  std::vector<std::string> summaries;
  std::string manifest;
};

// The last entry of every input, in the order inputs first appear, and what kept the summaries from
// being whole.
struct Merged {
  std::vector<SummaryEntry> entries;
  std::vector<std::string> unfinished;  // summary files
  std::vector<std::string> badLines;
};

struct Totals {
  size_t inputs = 0;
  size_t done = 0;
  size_t skipped = 0;
  std::vector<SummaryEntry> failures;
  std::vector<std::string> missing;
  bool manifestGiven = false;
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

Merged merge(const std::vector<fs::path>& files) {
  Merged merged;
  std::map<std::string, size_t> positions;  // canonical path → place in entries
  for (const auto& file : files) {
    Summary summary = readSummary(file);
    if (!summary.finished) merged.unfinished.push_back(file.string());
    merged.badLines.insert(merged.badLines.end(), summary.badLines.begin(), summary.badLines.end());
    for (auto& entry : summary.entries) {
      auto [at, added] = positions.try_emplace(canonicalInputPath(entry.input), merged.entries.size());
      if (added)
        merged.entries.push_back(std::move(entry));
      else
        merged.entries[at->second] = std::move(entry);
    }
  }
  return merged;
}

Totals total(const std::vector<SummaryEntry>& entries) {
  Totals totals;
  totals.inputs = entries.size();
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

// The manifest's inputs that no summary has an entry for; the inputs are then the manifest's.
void compareWithManifest(const std::string& manifest, const std::vector<SummaryEntry>& entries, Totals& totals) {
  std::vector<std::string> listed = inputList({}, readManifest(manifest));
  std::vector<std::string> summarised;
  for (const auto& entry : entries) summarised.push_back(canonicalInputPath(entry.input));
  std::sort(summarised.begin(), summarised.end());
  for (const auto& input : listed)
    if (!std::binary_search(summarised.begin(), summarised.end(), canonicalInputPath(input)))
      totals.missing.push_back(input);
  totals.manifestGiven = true;
  totals.inputs = listed.size();
}

void printTotals(const Totals& totals, const Merged& merged) {
  constexpr double kSecondsPerHour = 3600;
  size_t finished = totals.done + totals.skipped;
  std::printf("Inputs: %zu\n", totals.inputs);
  std::printf("Transcribed: %zu (%zu in the last pass, %zu finished by an earlier pass)\n", finished, totals.done,
              totals.skipped);
  std::printf("Failed: %zu\n", totals.failures.size());
  if (totals.manifestGiven) std::printf("Missing: %zu\n", totals.missing.size());
  std::printf("Audio: %.3f hours\n", totals.audioSeconds / kSecondsPerHour);
  std::printf("Processing: %.3f hours\n", totals.processingSeconds / kSecondsPerHour);
  if (totals.audioSeconds > 0)
    std::printf("Real-time factor: %.3f\n", totals.processingSeconds / totals.audioSeconds);
  else
    std::printf("Real-time factor: n/a\n");
  for (const auto& failure : totals.failures)
    std::printf("failed: %s: %s\n", failure.input.c_str(), failure.error.value_or("unknown error").c_str());
  for (const auto& input : totals.missing) std::printf("missing: %s: in no summary\n", input.c_str());
  for (const auto& file : merged.unfinished)
    std::printf("unfinished: %s: its task stopped before the end of its share; run that task again\n", file.c_str());
}

int mergeReport(const MergeOptions& options) {
  Merged merged;
  Totals totals;
  int status = runReportingFailure("merge-report", [&] {
    merged = merge(summaryFiles(options.summaries));
    totals = total(merged.entries);
    if (!options.manifest.empty()) compareWithManifest(options.manifest, merged.entries, totals);
  });
  if (status != kExitSuccess) return status;
  for (const auto& line : merged.badLines) reportFailure(line);
  printTotals(totals, merged);
  bool whole = totals.failures.empty() && totals.missing.empty() && merged.unfinished.empty() && merged.badLines.empty();
  return whole ? kExitSuccess : kExitFailure;
}

}  // namespace

void addMergeReportCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<MergeOptions>();
  auto* command = app.add_subcommand("merge-report", "total the summaries of a sharded transcribe run");
  command->add_option("SUMMARY", options->summaries, "summary files (JSON lines) or folders holding *.jsonl summaries")
      ->required();
  command->add_option("--manifest", options->manifest,
                      "the run's manifest: every input it lists must be in a summary (-: standard input)");
  command->callback([&selected, options] { selected = [options] { return mergeReport(*options); }; });
}

}  // namespace veltran::cli
