// veltran transcribe [options] FILE...: transcribes audio or video files. Every file is tried; a file that
// fails gets one line on standard error and the exit status becomes 1, the others are still written.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/DecodingFlags.h"
#include "cli/Engine.h"
#include "cli/OutputFormats.h"
#include "cli/OutputNames.h"
#include "cli/ProgressBar.h"
#include "cli/TranscriptText.h"
#include "engine/results/TextUtilities.h"

namespace veltran::cli {

namespace {

struct TranscribeOptions {
  std::vector<std::string> files;
  ModelOptions model;
  DecodingFlags decoding;
  OutputOptions output;
};

// One result per file: the pieces of a chunked transcription are joined on the file's timeline.
std::shared_ptr<TranscriptionResult> wholeResult(const TranscriptionResults& results) {
  return results.size() == 1 ? results.front() : mergeTranscriptionResults(results);
}

std::vector<TranscriptionOutcome> transcribeAll(Veltran& engine, const TranscribeOptions& options) {
  DecodingOptions decoding = options.decoding.resolve(engine.tokenizer().get());
  ProgressBar bar("Transcribing");
  DecodingCallback showProgress = nullptr;
  if (bar.enabled())
    showProgress = [&](const TranscriptionProgress&) -> std::optional<bool> {
      bar.update(engine.progress()->fractionCompleted());
      return std::nullopt;
    };
  return engine.transcribeWithResults(options.files, decoding, showProgress);
}

// Writes each successful file's outputs and reports each failure; answers the exit status.
int writeOutcomes(const std::vector<TranscriptionOutcome>& outcomes, const TranscribeOptions& options,
                  const TranscriptText& text) {
  int status = kExitSuccess;
  const std::vector<std::string> names = uniqueOutputNames(options.files);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    int written = runReportingFailure(options.files[i], [&] {
      if (!outcomes[i].succeeded()) throw std::runtime_error(outcomes[i].errorMessage());
      writeResult(*wholeResult(outcomes[i].results), names[i], options.output, text);
    });
    if (written != kExitSuccess) status = kExitFailure;
  }
  return status;
}

int transcribe(const TranscribeOptions& options) {
  std::unique_ptr<Veltran> engine = makeEngine(options.model);
  if (!engine) return kExitFailure;
  TranscriptText text(engine->tokenizer(), options.output.keepSpecialTokens);
  return writeOutcomes(transcribeAll(*engine, options), options, text);
}

}  // namespace

void addTranscribeCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<TranscribeOptions>();
  auto* command = app.add_subcommand("transcribe", "transcribe audio or video files");
  command->add_option("FILE", options->files, "audio or video files")->required();
  addModelChoiceOptions(*command, options->model);
  addDecodingFlags(*command, options->decoding);
  addOutputOptions(*command, options->output);
  command->callback([&selected, options] { selected = [options] { return transcribe(*options); }; });
}

}  // namespace veltran::cli
