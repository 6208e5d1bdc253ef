/*
 * Adapts the Veltran engine to the interfaces the transcription service works with. The factory
 * first fetches a variant and returns its folder; that folder then goes to create(), which builds
 * an engine with downloading turned off. The resulting adapter owns its Veltran object and reduces
 * each transcription to plain texts. Nothing is caught here, so the engine's exceptions reach the
 * caller.
 */
#include "app/SpeechEngine.h"

#include "engine/Veltran.h"

namespace parlavo {
namespace {

class VeltranSpeechEngine final : public SpeechEngine {
 public:
  explicit VeltranSpeechEngine(std::unique_ptr<veltran::Veltran> veltran) : veltran_(std::move(veltran)) {}

  std::vector<std::string> transcribe(std::span<const float> audioArray, const veltran::DecodingOptions& options,
                                      std::stop_token stop) override {
    std::vector<std::string> texts;
    // Empty result pointers are skipped, so the list can be shorter than the engine's result list
    // and an index in one need not match the other. The two null arguments leave optional
    // parameters of the engine unused; the stop token is handed through.
    for (const auto& result : veltran_->transcribe(audioArray, options, nullptr, nullptr, stop))
      if (result) texts.push_back(result->text.get());
    return texts;
  }

 private:
  std::unique_ptr<veltran::Veltran> veltran_;
};

}  // namespace

std::filesystem::path VeltranSpeechEngines::download(const std::string& variant,
                                                     const std::filesystem::path& downloadBase,
                                                     const ModelSource& source, const ProgressCallback& progress,
                                                     std::stop_token stop) {
  // The engine's class-level download is the only place the app fetches models: official checkpoint
  // names, conversion, the offline fallback and resumption all come with it. Quitting stops it.
  return veltran::Veltran::download(variant, downloadBase, /*useBackgroundSession=*/false, source.repository,
                                    /*token=*/std::nullopt, source.endpoint,
                                    [progress](const quorvane::Progress& report) {
                                      // The callback is captured by value, so the lambda does not
                                      // depend on the caller's reference staying valid. An empty
                                      // one is allowed: calling it unchecked would throw
                                      // std::bad_function_call.
                                      if (progress) progress(report.fractionCompleted());
                                    },
                                    stop);
}

std::shared_ptr<SpeechEngine> VeltranSpeechEngines::create(const std::filesystem::path& modelFolder,
                                                           const ModelSource& source,
                                                           veltran::ComputePrecision precision) {
  veltran::VeltranConfig config;
  config.modelFolder = modelFolder.string();
  // One precision setting fills both parameters, so the user's choice cannot apply to only one of
  // them.
  config.computeOptions = veltran::ModelComputeOptions::withPrecision(precision, precision);
  config.modelEndpoint = source.endpoint;
  config.verbose = false;
  config.logLevel = quorvane::Logging::LogLevel::info;
  config.prewarm = true;
  config.load = true;
  // The model files must already be in modelFolder, normally the path download() returned. The
  // endpoint is still set above because a missing tokenizer is fetched from there.
  config.download = false;
  config.useBackgroundDownloadSession = false;
  return std::make_shared<VeltranSpeechEngine>(std::make_unique<veltran::Veltran>(config));
}

}  // namespace parlavo
