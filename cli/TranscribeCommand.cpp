// veltran transcribe [options] FILE...: transcribes audio or video files, named as arguments or listed in a
// manifest, one after another; a file's outputs are written as soon as it is done. Every file is tried: a
// file that fails gets one line on standard error and the exit status becomes 1. --shard-index and
// --shard-count (or a scheduler's array variables, with --manifest) pick this task's share of the inputs;
// with --skip-existing, files whose outputs an earlier run with the same model and options completed are
// skipped, so a killed or preempted task can simply run again.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/CompletionMarkers.h"
#include "cli/DecodingFlags.h"
#include "cli/Engine.h"
#include "cli/PrecisionOption.h"
#include "cli/InputList.h"
#include "cli/OutputFormats.h"
#include "cli/OutputNames.h"
#include "cli/ProgressBar.h"
#include "cli/RecordedSizes.h"
#include "cli/RunSummary.h"
#include "cli/Sharding.h"
#include "cli/TranscriptText.h"
#include "engine-support/base/AtomicFile.h"
#include "engine/results/TextUtilities.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;

struct TranscribeOptions {
  std::vector<std::string> files;
  std::string manifest;
  std::optional<int64_t> shardIndex;
  std::optional<int64_t> shardCount;
  bool skipExisting = false;
  std::string summary;
  ModelOptions model;
  DecodingFlags decoding;
  OutputOptions output;
};

// This run's inputs and their output names, which are chosen over the whole list so that every shard
// names an input alike.
struct RunInputs {
  std::vector<std::string> paths;
  std::vector<std::string> names;
};

RunInputs selectInputs(const TranscribeOptions& options) {
  std::vector<std::string> listed;
  if (!options.manifest.empty()) listed = readManifest(options.manifest);
  std::vector<std::string> all = inputList(options.files, listed);
  std::vector<std::string> names = uniqueOutputNames(all);
  // A scheduler's array variables split a manifest only: files named on the command line of an array task
  // are that task's own.
  EnvironmentLookup environment = processEnvironment;
  if (options.manifest.empty()) environment = [](const std::string&) { return std::optional<std::string>(); };
  Shard shard = resolveShard(options.shardIndex, options.shardCount, environment);
  // Every task must deal the same shares: by the sizes recorded once in the output folder, or, without
  // one to share, in list order.
  std::vector<uintmax_t> sizes(all.size(), 0);
  if (shard.count > 1 && !options.output.outputDir.empty()) sizes = recordedInputSizes(options.output.outputDir, all);
  RunInputs inputs;
  for (size_t position : shardPositions(sizes, shard)) {
    inputs.paths.push_back(all[position]);
    inputs.names.push_back(names[position]);
  }
  return inputs;
}

// Everything besides the input that the outputs depend on, as completion markers record it.
JSON runSettings(const Veltran& engine, const DecodingOptions& decoding, const OutputOptions& output) {
  fs::path folder = engine.modelFolder().value_or(fs::path());
  JSON settings;
  settings["model"] = {{"name", folder.filename().string()}, {"fingerprint", modelFingerprint(folder)}};
  settings["precision"] = precisionText(engine.modelCompute());
  JSON options = decoding;
  options.erase("verbose");                // logging only
  options.erase("concurrentWorkerCount");  // how fast, not what
  settings["decoding"] = options;
  settings["formats"] = formatNames(output);
  settings["keepSpecialTokens"] = output.keepSpecialTokens;
  return settings;
}

// One result per file: the pieces of a chunked transcription are joined on the file's timeline.
std::shared_ptr<TranscriptionResult> wholeResult(const TranscriptionResults& results) {
  return results.size() == 1 ? results.front() : mergeTranscriptionResults(results);
}

// One run over this task's inputs: each file is transcribed, written, marked and summarised before the next.
class TranscribeRun {
 public:
  TranscribeRun(Veltran& engine, const TranscribeOptions& options)
      : engine_(engine),
        options_(options),
        decoding_(options.decoding.resolve(engine.tokenizer().get())),
        text_(engine.tokenizer(), options.output.keepSpecialTokens) {
    if (options.skipExisting)
      markers_.emplace(options.output.outputDir, runSettings(engine, decoding_, options.output));
    if (!options.summary.empty()) summary_ = std::make_unique<SummaryWriter>(options.summary);
  }

  // Answers the exit status.
  int transcribeAll(const RunInputs& inputs) {
    int status = kExitSuccess;
    for (size_t i = 0; i < inputs.paths.size(); ++i) {
      SummaryEntry entry = transcribeFile(inputs.paths[i], inputs.names[i], progressLabel(inputs, i));
      if (entry.error) {
        reportFailure(entry.input, *entry.error);
        status = kExitFailure;
      }
      if (summary_) summary_->add(entry);
    }
    if (summary_) summary_->finish(inputs.paths.size());
    return status;
  }

 private:
  static std::string progressLabel(const RunInputs& inputs, size_t i) {
    std::string label = "Transcribing " + fs::path(inputs.paths[i]).filename().string();
    if (inputs.paths.size() > 1) label += " (" + std::to_string(i + 1) + "/" + std::to_string(inputs.paths.size()) + ")";
    return label;
  }

  SummaryEntry transcribeFile(const std::string& path, const std::string& name, const std::string& label) {
    std::vector<std::string> files = outputFiles(name, options_.output);
    if (markers_)
      if (std::optional<InputFigures> earlier = markers_->finished(path, name, files))
        return {path, "skipped", earlier->audioSeconds, earlier->processingSeconds, std::nullopt};
    try {
      const auto start = std::chrono::steady_clock::now();
      std::shared_ptr<TranscriptionResult> result = wholeResult(transcribeShowingProgress(path, label));
      if (!options_.output.outputDir.empty()) removeCompletionMarker(options_.output.outputDir, name);
      writeResult(*result, name, options_.output, text_);
      InputFigures figures{result->timings.get().inputAudioSeconds,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
      if (markers_) markers_->markFinished(path, name, files, figures);
      return {path, "done", figures.audioSeconds, figures.processingSeconds, std::nullopt};
    } catch (const std::exception& error) {
      return {path, "failed", std::nullopt, std::nullopt, error.what()};
    }
  }

  TranscriptionResults transcribeShowingProgress(const std::string& path, const std::string& label) {
    ProgressBar bar(label);
    DecodingCallback showProgress = nullptr;
    if (bar.enabled()) {
      bar.update(0);
      showProgress = [&](const TranscriptionProgress&) -> std::optional<bool> {
        bar.update(engine_.progress()->fractionCompleted());
        return std::nullopt;
      };
    }
    return engine_.transcribe(path, decoding_, showProgress);
  }

  Veltran& engine_;
  const TranscribeOptions& options_;
  const DecodingOptions decoding_;
  const TranscriptText text_;
  std::optional<CompletionMarkers> markers_;
  std::unique_ptr<SummaryWriter> summary_;
};

// Temporary files of outputs that a killed run was writing; outputs are written anew or skipped.
void removeAbandonedOutputs(const fs::path& outputDir) {
  quorvane::removeAbandonedTemporaryFiles(outputDir);
  quorvane::removeAbandonedTemporaryFiles(runRecordsFolder(outputDir));
}

int transcribe(const TranscribeOptions& options) {
  RunInputs inputs;
  try {
    if (!options.output.outputDir.empty()) removeAbandonedOutputs(options.output.outputDir);
    inputs = selectInputs(options);
  } catch (const std::invalid_argument& error) {
    reportFailure("shard", error.what());
    return kExitUsage;
  } catch (const std::exception& error) {
    reportFailure(error.what());
    return kExitFailure;
  }
  std::unique_ptr<Veltran> engine = makeEngine(options.model);
  if (!engine) return kExitFailure;
  std::unique_ptr<TranscribeRun> run;
  if (runReportingFailure("transcribe", [&] { run = std::make_unique<TranscribeRun>(*engine, options); }) != kExitSuccess)
    return kExitFailure;
  return run->transcribeAll(inputs);
}

void addShardOptions(CLI::App& command, TranscribeOptions& options) {
  command.add_option("--manifest", options.manifest, "file listing one input path per line (-: standard input)");
  command
      .add_option_function<int64_t>(
          "--shard-index", [&options](int64_t index) { options.shardIndex = index; },
          "this task's share, 0 to count-1 (default: SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX with --manifest)")
      ->check(CLI::NonNegativeNumber);
  command
      .add_option_function<int64_t>(
          "--shard-count", [&options](int64_t count) { options.shardCount = count; },
          "number of shares the inputs are split into (default: SLURM_ARRAY_TASK_COUNT with --manifest)")
      ->check(CLI::PositiveNumber);
  command
      .add_flag("--skip-existing", options.skipExisting,
                "skip inputs whose outputs an earlier run with the same model and options completed")
      ->needs(command.get_option("--output-dir"));
  command.add_option("--summary", options.summary, "write one JSON line per input (status, seconds, error) here");
}

}  // namespace

void addTranscribeCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<TranscribeOptions>();
  auto* command = app.add_subcommand("transcribe", "transcribe audio or video files");
  command->add_option("FILE", options->files, "audio or video files");
  addModelChoiceOptions(*command, options->model);
  addPrecisionOption(*command, options->model.compute);
  addDecodingFlags(*command, options->decoding);
  addOutputOptions(*command, options->output);
  addShardOptions(*command, *options);
  command->callback([&selected, options] {
    if (options->files.empty() && options->manifest.empty()) throw CLI::RequiredError("FILE or --manifest");
    selected = [options] { return transcribe(*options); };
  });
}

}  // namespace veltran::cli
