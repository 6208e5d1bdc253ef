/*
 * Runs the engine facade end to end against small random models on disk and a local Hub server,
 * covering download, loading, transcription and the errors of each stage. The fixture writes one
 * variant to the server and two local folders, one of them without a tokenizer, and most tests
 * build an engine from a configuration pointing at one of these. Loading is off by default in that
 * configuration, so a test can register its state callback first and then watch loadModels()
 * itself. Failure tests change the server's switches before the engine makes its requests, and
 * then check both the error text and the state left behind.
 */
#include <gtest/gtest.h>

#include <iostream>

#include "engine-support/hub/HubClient.h"
#include "engine/decoding/TextDecoder.h"
#include "engine/Veltran.h"
#include "support/CapturedLog.h"
#include "support/HubServerTest.h"
#include "support/MicroVariant.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;
using quorvane::Logging;

// Serves as a folder below the server's root, as part of the download path and as the start of the
// request path, so the three stay in step.
const std::string kRepo = "quorvaneinc/veltran-coreml";

// The "Using the library" example of the README, word for word.
std::string transcribeWithModelFromHub(const std::string& endpoint, const fs::path& downloadBase,
                                       const std::string& audioPath) {
  // Fetch the "tiny" variant folder from the repository service (the default: huggingface.co).
  fs::path folder =
      Veltran::download("tiny", downloadBase, false, "quorvaneinc/veltran-coreml", std::nullopt, endpoint);

  VeltranConfig config;
  config.modelFolder = folder.string();  // construction loads the models from it
  config.modelEndpoint = endpoint;       // where a tokenizer missing from the folder is fetched
  config.verbose = false;
  Veltran engine(config);

  std::shared_ptr<TranscriptionResult> result = engine.transcribeFirst(audioPath);
  return result ? result->text.get() : "";
}

// An engine over local micro variant folders and a local Hub (for tokenizers and downloads).
class VeltranTest : public testsupport::HubServerTest {
 protected:
  // Sets up what the tests start from: a downloadable "tiny" variant on the server, a complete
  // local variant and a bare one that forces the tokenizer to come from elsewhere.
  void writeRepositories() override {
    testsupport::writeMicroVariant(serverRoot() / kRepo / "openai_whisper-tiny");
    testsupport::writeMicroVariant(folder_ / "variant");
    testsupport::MicroVariantOptions bare;
    bare.withTokenizer = false;
    testsupport::writeMicroVariant(folder_ / "bare", bare);
  }

  // The tokenizer folder and the endpoint point at test locations, so a missing tokenizer is
  // looked for on the local server and not on the public Hub. Passing std::nullopt for `load`
  // leaves the decision to the engine.
  VeltranConfig localConfig(const fs::path& variant, std::optional<bool> load = false) const {
    VeltranConfig config;
    config.modelFolder = variant.string();
    config.tokenizerFolder = downloadBase();
    config.modelEndpoint = server_->endpoint();
    config.verbose = false;
    config.load = load;
    return config;
  }

  using Transition = std::pair<std::optional<ModelState>, ModelState>;
  std::vector<Transition> transitions_;
  // Takes effect from this call on, so transitions made during construction are not in the list.
  // The callback refers to the fixture, which outlives the engines local to a test.
  void record(Veltran& engine) {
    engine.setModelStateCallback(
        [this](std::optional<ModelState> from, ModelState to) { transitions_.emplace_back(from, to); });
  }
};

TEST_F(VeltranTest, DownloadsLoadsAndTranscribesAFile) {
  const fs::path audio = folder_ / "speech.wav";
  const std::vector<float> samples = testsupport::speechLikeAudio(4);
  testsupport::writeWav(audio, samples);

  const std::string text = transcribeWithModelFromHub(server_->endpoint(), downloadBase(), audio.string());

  // The same file through an engine on the local copy, and the same samples through a bare task over
  // separately loaded components, give that text: the facade wires the downloaded models and tokenizer.
  const fs::path local = downloadBase() / "models" / kRepo / "openai_whisper-tiny";
  // This folder exists only because the download above has filled it, so the engine has to be
  // built after that call.
  Veltran engine(localConfig(local, true));
  EXPECT_EQ(engine.modelState(), ModelState::loaded);
  EXPECT_EQ(engine.modelVariant(), ModelVariant::base);  // vocabulary 51865 at width 16
  EXPECT_TRUE(engine.textDecoder()->isModelMultilingual());
  auto tokenizer = std::dynamic_pointer_cast<const WhisperTokenizerWrapper>(engine.tokenizer());
  ASSERT_TRUE(tokenizer);
  // The tokenizer was found beside the models, although the configuration names a different
  // tokenizer folder.
  EXPECT_EQ(tokenizer->tokenizerFolder(), local);

  auto features = std::make_shared<FeatureExtractor>();
  auto encoder = std::make_shared<AudioEncoder>();
  auto decoder = std::make_shared<TextDecoder>();
  const ModelComputeOptions units;  // the engine's own, so that both paths compute alike
  features->loadModel(local / "MelSpectrogram.mlmodelc", units.melCompute);
  encoder->loadModel(local / "AudioEncoder.mlmodelc", units.audioEncoderCompute);
  decoder->loadModel(local / "TextDecoder.mlmodelc", units.textDecoderCompute);
  decoder->setTokenizer(tokenizer);
  decoder->setIsModelMultilingual(true);
  TranscribeTask task({}, nullptr, nullptr, encoder, features, std::make_shared<SegmentSeeker>(), decoder, tokenizer);
  // The samples are read back from the file and not taken from `samples`, so that both paths start
  // from the same numbers whatever the WAV format rounds.
  const std::vector<float> loaded = AudioProcessor::loadAudioAsFloatArray(audio.string());
  EXPECT_EQ(text, task.run(loaded)->text.get());

  // With options under which the random model gives text, both paths agree on every segment.
  DecodingOptions options;
  // Without this threshold the random model's improbable first token no longer ends a window, and
  // without fallbacks there is a single decoding pass per window with no retry at a higher
  // temperature.
  options.firstTokenLogProbThreshold.reset();
  options.temperatureFallbackCount = 0;
  auto direct = task.run(loaded, options);
  auto viaEngine = engine.transcribe(audio.string(), options);
  ASSERT_EQ(viaEngine.size(), 1u);
  // Guards the comparisons after it, since two empty texts would agree without proving anything.
  EXPECT_FALSE(direct->text.get().empty());
  EXPECT_EQ(viaEngine[0]->text.get(), direct->text.get());
  EXPECT_EQ(viaEngine[0]->segments.get(), direct->segments.get());
}

TEST_F(VeltranTest, ModelStateCallbackSeesEveryTransition) {
  Veltran engine(localConfig(folder_ / "variant"));
  EXPECT_EQ(engine.modelState(), ModelState::unloaded);  // load false: only the folder is set
  record(engine);

  engine.prewarmModels();
  EXPECT_EQ(engine.tokenizer(), nullptr);  // prewarming does not load the tokenizer
  engine.loadModels();
  const TranscriptionTimings timings = engine.currentTimings();
  EXPECT_GT(timings.prewarmLoadTime, 0);
  // The total loading time includes the prewarming, so it can never be the smaller of the two.
  EXPECT_GE(timings.modelLoading, timings.prewarmLoadTime);
  EXPECT_GT(timings.decoderSpecializationTime, 0);
  EXPECT_GT(timings.decoderLoadTime, 0);

  // Capturing starts only now, so the log holds the message of unloading and none from the loads
  // before it.
  testing::CapturedLog log(Logging::LogLevel::info);
  engine.unloadModels();
  EXPECT_EQ(transitions_, (std::vector<Transition>{{ModelState::unloaded, ModelState::prewarming},
                                                   {ModelState::prewarming, ModelState::prewarmed},
                                                   {ModelState::prewarmed, ModelState::loading},
                                                   {ModelState::loading, ModelState::loaded},
                                                   {ModelState::loaded, ModelState::unloading},
                                                   {ModelState::unloading, ModelState::unloaded}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Unloaded all models"});
  EXPECT_NE(engine.tokenizer(), nullptr);  // the tokenizer stays

  // Transcription loads again on demand; the tokenizer is not loaded twice.
  transitions_.clear();
  // One second of silence at 16 kHz. What is transcribed does not matter; the call is there to
  // make the unloaded engine load itself, after which it stays loaded.
  engine.transcribe(std::vector<float>(16000, 0.0f));
  EXPECT_EQ(transitions_, (std::vector<Transition>{{ModelState::unloaded, ModelState::loading},
                                                   {ModelState::loading, ModelState::loaded}}));
}

TEST_F(VeltranTest, ConstructionWithPrewarmAndLoadEndsLoaded) {
  VeltranConfig config = localConfig(folder_ / "variant", std::nullopt);  // load defaults to true with a folder
  config.prewarm = true;
  Veltran engine(config);
  EXPECT_EQ(engine.modelState(), ModelState::loaded);
  EXPECT_GE(engine.currentTimings().modelLoading, engine.currentTimings().prewarmLoadTime);
  // Clearing the state also resets the timings, which the load had set.
  engine.clearState();
  EXPECT_EQ(engine.currentTimings().modelLoading, 0);
}

TEST_F(VeltranTest, ASubclassTakesPartInConstructionThroughTheTwoPhasePath) {
  class RecordingEngine : public Veltran {
   public:
    // A virtual call from the base constructor would run Veltran's own loadModels(), because the
    // derived part does not exist yet. The base is therefore built without loading, and
    // finishConstruction() runs from this body, where the override is in force and `loads` is
    // already initialised.
    explicit RecordingEngine(const VeltranConfig& config) : Veltran(config, ComponentsOnly{}) {
      finishConstruction(config);
    }
    void loadModels(bool prewarmMode) override {
      loads.push_back(prewarmMode);
      Veltran::loadModels(prewarmMode);
    }
    std::vector<bool> loads;
  };
  VeltranConfig config = localConfig(folder_ / "variant", true);
  config.prewarm = true;
  RecordingEngine engine(config);
  // Prewarming passes true and the real load false, in that order.
  EXPECT_EQ(engine.loads, (std::vector<bool>{true, false}));
  EXPECT_EQ(engine.modelState(), ModelState::loaded);
}

TEST_F(VeltranTest, LoadingFailuresNameWhatIsMissing) {
  // Only the audio encoder and the text decoder: the compiled form of the mel model is named.
  const fs::path partial = folder_ / "partial";
  fs::create_directories(partial);
  // Without the recursive option this copies the files directly inside the model folder and none
  // from subfolders.
  fs::copy(folder_ / "variant/AudioEncoder.mlmodelc", partial / "AudioEncoder.mlmodelc");
  fs::copy(folder_ / "variant/TextDecoder.mlmodelc", partial / "TextDecoder.mlmodelc");
  Veltran engine(localConfig(partial));
  record(engine);
  try {
    engine.loadModels();
    ADD_FAILURE() << "loaded without a mel model";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error, WhisperError::modelsUnavailable("Model file not found at " +
                                                     (partial / "MelSpectrogram.mlmodelc").string()));
  }
  // A failed load does not fall back to unloaded: the state remains where the exception
  // interrupted it.
  EXPECT_EQ(engine.modelState(), ModelState::loading);
  EXPECT_EQ(engine.featureExtractor()->windowSamples(), std::nullopt);  // nothing was loaded

  // Neither a folder nor downloading: the engine is built, and loading says why it cannot.
  VeltranConfig none;
  // With no folder given and downloading off there is nothing to load, yet the constructor accepts
  // this and the error waits for loadModels().
  none.download = false;
  none.verbose = false;
  Veltran empty(none);
  EXPECT_EQ(empty.modelFolder(), std::nullopt);
  EXPECT_EQ(empty.modelState(), ModelState::unloaded);
  try {
    empty.loadModels();
    ADD_FAILURE() << "loaded without a folder";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error, WhisperError::modelsUnavailable("Model folder is not set."));
  }
}

TEST_F(VeltranTest, AFailedDownloadIsReportedOnStandardOutputAndThrown) {
  VeltranConfig config;
  // A variant name the server's repository does not contain; with no model folder configured, the
  // constructor itself tries the download and throws.
  config.model = "large-v9";
  config.downloadBase = downloadBase();
  config.modelEndpoint = server_->endpoint();
  config.verbose = false;
  ::testing::internal::CaptureStdout();
  try {
    Veltran engine(config);
    ADD_FAILURE() << "built an engine for a variant the repository does not have";
  } catch (const WhisperError& error) {
    // Fetching the text also ends the capture, so this comes before the expectations, whose
    // failure messages would otherwise be swallowed.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string prefix = "Model not found. Please check the model or repo name and try again.\nError: ";
    EXPECT_EQ(error.errorCase(), WhisperError::Case::modelsUnavailable);
    // Only the fixed beginning is compared. The underlying error follows it, and the check after
    // this one requires that part to name the variant.
    EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
    EXPECT_NE(error.message().find("large-v9"), std::string::npos) << error.message();
    EXPECT_EQ(printed, error.message() + "\n");
  }
}

TEST_F(VeltranTest, TheConfiguredRetriesReachTheDownload) {
  testsupport::HubServer::Switches dropEvery;
  dropEvery.dropAfterBytes = 10;
  // Every transfer breaks off after ten bytes, not just the first, so a retry cannot succeed and
  // the attempts run out.
  dropEvery.dropOnce = false;
  server_->setSwitches(dropEvery);
  VeltranConfig config;
  config.model = "tiny";
  config.downloadBase = downloadBase();
  config.modelEndpoint = server_->endpoint();
  config.verbose = false;
  // The number counts all tries, including the first, so 2 means one retry.
  config.downloadRetry.attempts = 2;
  ::testing::internal::CaptureStdout();
  try {
    Veltran engine(config);
    ADD_FAILURE() << "built an engine from a download that always drops";
  } catch (const WhisperError& error) {
    EXPECT_NE(error.message().find("gave up after 2 attempts"), std::string::npos) << error.message();
  }
  ::testing::internal::GetCapturedStdout();
  // The download gives up on the first file and never asks for a second: one file times two
  // attempts makes two requests.
  EXPECT_EQ(server_->countRequests("GET", "/" + kRepo + "/resolve/"), 2u) << "two tries of the first file";
}

TEST_F(VeltranTest, ATokenizerMissingLocallyIsFetchedFromTheConfiguredService) {
  // The micro model is recognised as the base variant, so the engine asks for the tokenizer of
  // whisper-base. The files are put on the server before the engine is built, because this engine
  // loads during construction.
  testsupport::writeTokenizerFiles(serverRoot() / "openai/whisper-base");
  Veltran engine(localConfig(folder_ / "bare", true));
  auto tokenizer = std::dynamic_pointer_cast<const WhisperTokenizerWrapper>(engine.tokenizer());
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->tokenizerFolder(), downloadBase() / "models/openai/whisper-base");
  // The decoder and the engine share one tokenizer object, since these pointers are compared and
  // not the contents.
  EXPECT_EQ(engine.textDecoder()->tokenizer(), engine.tokenizer());
  EXPECT_GT(server_->countRequests("GET", "/openai/whisper-base/resolve/main/tokenizer.json"), 0u);

  // When the service fails too, the error names the folder and what it lacks (the service's failure
  // follows), and the engine stays loading.
  testsupport::HubServer::Switches failing500;
  failing500.listingStatus = 500;
  server_->setSwitches(failing500);
  // The first half of the test left a fetched tokenizer here, which would satisfy the second
  // engine without any request.
  fs::remove_all(downloadBase());
  // Built without loading, so that the failure comes from loadModels() inside the try block and
  // the engine is still there to be examined afterwards.
  Veltran failing(localConfig(folder_ / "bare"));
  try {
    failing.loadModels();
    ADD_FAILURE() << "loaded without a tokenizer";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.errorCase(), WhisperError::Case::tokenizerUnavailable);
    const std::string expected = "The model folder " + (folder_ / "bare").string() +
                                 " has no usable tokenizer (tokenizer.json and tokenizer_config.json missing)";
    EXPECT_EQ(error.message().substr(0, expected.size()), expected) << error.message();
    EXPECT_NE(error.message().find("openai/whisper-base instead failed: "), std::string::npos) << error.message();
    // The service's own status has to survive into the final message, so that the user sees why
    // the fallback failed as well.
    EXPECT_NE(error.message().find("500"), std::string::npos) << error.message();
  }
  EXPECT_EQ(failing.modelState(), ModelState::loading);
  EXPECT_EQ(failing.tokenizer(), nullptr);
}

TEST_F(VeltranTest, ConfiguredLogitsFiltersReachAnInjectedDecoder) {
  class NoFilter : public LogitsFiltering {
   public:
    // Returns the array it was given, unchanged. The filter is never run here; only its identity
    // is compared.
    quorvane::MLMultiArray& filterLogits(quorvane::MLMultiArray& logits, const std::vector<int>&) override {
      return logits;
    }
  };
  auto decoder = std::make_shared<TextDecoder>();
  auto filter = std::make_shared<NoFilter>();
  VeltranConfig config = localConfig(folder_ / "variant");
  config.textDecoder = decoder;
  config.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{filter};
  // The filters are handed to the decoder during construction: nothing is loaded in this test, and
  // the injected decoder has them all the same.
  Veltran engine(config);
  EXPECT_EQ(engine.textDecoder(), decoder);
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(decoder->logitsFilters().size(), 1u);
  EXPECT_EQ(decoder->logitsFilters()[0], filter);
}

}  // namespace
}  // namespace veltran
