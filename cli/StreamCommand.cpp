// veltran stream [options]: live transcription from the default microphone until Ctrl+C (or SIGTERM),
// which stops capture cleanly and exits with status 0.
#include <cstdio>
#include <memory>
#include <stop_token>

#include "cli/Commands.h"
#include "cli/DecodingFlags.h"
#include "cli/Engine.h"
#include "cli/LiveTranscriptView.h"
#include "cli/PrecisionOption.h"
#include "cli/StopSignals.h"
#include "engine/pipeline/AudioStreamTranscriber.h"

namespace veltran::cli {

namespace {

// The streaming transcriber's settings: the newest two segments stay open for revision, passes run only
// when the new audio has voice, and a window stops early once its newest 60 tokens repeat themselves.
constexpr int64_t kRequiredSegmentsForConfirmation = 2;
constexpr float kSilenceThreshold = 0.3f;
constexpr int64_t kCompressionCheckWindow = 60;

struct StreamOptions {
  ModelOptions model;
  DecodingFlags decoding;
  bool keepSpecialTokens = false;
};

std::unique_ptr<AudioStreamTranscriber> makeTranscriber(Veltran& engine, const DecodingOptions& options,
                                                        LiveTranscriptView& view) {
  return std::make_unique<AudioStreamTranscriber>(
      engine.audioEncoder(), engine.featureExtractor(), engine.segmentSeeker(), engine.textDecoder(),
      engine.tokenizer(), engine.audioProcessor(), options, kRequiredSegmentsForConfirmation, kSilenceThreshold,
      kCompressionCheckWindow, true,
      [&view](const AudioStreamTranscriber::State&, const AudioStreamTranscriber::State& state) { view.show(state); });
}

int stream(const StreamOptions& options) {
  std::unique_ptr<Veltran> engine = makeEngine(options.model);
  if (!engine) return kExitFailure;
  if (!engine->audioProcessor()->requestRecordPermission()) {
    reportFailure("microphone", "no audio input device can be opened");
    return kExitFailure;
  }
  LiveTranscriptView view(TranscriptText(engine->tokenizer(), options.keepSpecialTokens));
  auto transcriber = makeTranscriber(*engine, options.decoding.resolve(engine->tokenizer().get()), view);
  try {
    // The signal only requests the stop, which the transcriber then honours at whatever step it is,
    // opening the device included.
    std::stop_source stop;
    StopSignals signals([&stop] { stop.request_stop(); });
    std::fprintf(stderr, "Listening; press Ctrl+C to stop.\n");
    transcriber->startStreamTranscription(stop.get_token());
  } catch (const std::exception& error) {
    reportFailure("microphone", error.what());
    return kExitFailure;
  }
  // Only a failed pass ends the loop while the state still says recording.
  bool passFailed = transcriber->state().isRecording;
  if (passFailed) transcriber->stopStreamTranscription();
  view.finish(transcriber->state());
  if (passFailed) reportFailure("stream", "transcription failed; run with --log-level error to see why");
  return passFailed ? kExitFailure : kExitSuccess;
}

}  // namespace

void addStreamCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<StreamOptions>();
  auto* command = app.add_subcommand("stream", "live transcription from the microphone until Ctrl+C");
  addModelChoiceOptions(*command, options->model);
  addPrecisionOption(*command, options->model.compute);
  addDecodingFlags(*command, options->decoding);
  addKeepSpecialTokensFlag(*command, options->keepSpecialTokens);
  command->callback([&selected, options] { selected = [options] { return stream(*options); }; });
}

}  // namespace veltran::cli
