/*
 * Checks the service that downloads and loads a speech model and runs transcriptions with it. Fake
 * engines supply scripted progress, texts and failures, and their gates hold a download, an engine
 * creation or a transcription at a chosen point. Two clocks are involved: work finished by the
 * engines reaches the service through the Qt event loop, while its own delayed jobs run only when
 * the ManualScheduler is advanced. A test therefore closes a gate, starts the work, waits until
 * the fake has been entered, acts, and opens the gate. The TranscriptionTextTest cases need no
 * service object and check text clean-up, decoding options and size formatting.
 */
#include "app/TranscriptionService.h"

#include "app/AppTestEnvironment.h"
#include "app/FakeSpeechEngines.h"
#include "app/ManualScheduler.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace parlavo {
namespace {

using Kind = ModelState::Kind;

// The outcome of one transcribe call.
struct Outcome {
  QString text;
  std::string error;  // the error's what(), empty on success
  // Filled only for a TranscriptionError; other exceptions leave it empty.
  std::string errorName;
};

class TranscriptionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    // Settings are redirected into the temporary folder before the first QSettings object is made,
    // so the tests neither read nor change the user's own.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path() + "/config");
    QSettings("Parlavo", "Parlavo").clear();
    // The download source is only handed on to the fake engines, so nothing is fetched from this
    // address.
    service_ = std::make_unique<TranscriptionService>(
        TranscriptionService::Platform{engines_, scheduler_, modelsDirectory(), {"owner/repo", "http://127.0.0.1:9"}});
    // Records the signalled changes in order. Waiting for a final state alone would miss a skipped
    // or repeated step in between.
    QObject::connect(service_.get(), &TranscriptionService::modelStateChanged,
                     [this](const ModelState& state) { states_.push_back(state); });
  }

  std::filesystem::path modelsDirectory() const { return folder_.path().toStdString() + "/data/Models"; }

  bool stateBecomes(const ModelState& state) {
    return test::processEventsUntil([&] { return service_->modelState() == state; });
  }

  // Forgets the transitions of this first load, so that states_ holds only what happens after it.
  void loadReady() {
    service_->loadModel();
    ASSERT_TRUE(stateBecomes(ModelState::ready()));
    states_.clear();
  }

  // The result is shared between the test and the callback, so it stays valid whichever lets go
  // first. An empty optional means the callback has not run yet, which is different from a run
  // that gave an empty text.
  std::shared_ptr<std::optional<Outcome>> transcribe(std::vector<float> samples = std::vector<float>(16000, 0.1f)) {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    service_->transcribe(std::move(samples), [outcome](QString text, std::exception_ptr error) {
      Outcome result{text, {}, {}};
      if (error) {
        // An exception_ptr can only be inspected by throwing it again. The specific type is caught
        // first, because the general handler would lose its name().
        try {
          std::rethrow_exception(error);
        } catch (const TranscriptionError& e) {
          result.error = e.what();
          result.errorName = e.name();
        } catch (const std::exception& e) {
          result.error = e.what();
        }
      }
      *outcome = result;
    });
    return outcome;
  }

  // Members are destroyed in reverse order, so the service goes before the scheduler, the engines
  // and the folder it works with.
  QTemporaryDir folder_;
  std::shared_ptr<test::FakeSpeechEngines> engines_ = std::make_shared<test::FakeSpeechEngines>();
  std::shared_ptr<test::ManualScheduler> scheduler_ = std::make_shared<test::ManualScheduler>();
  std::unique_ptr<TranscriptionService> service_;
  std::vector<ModelState> states_;
};

TEST(TranscriptionTextTest, FillerWordsAreRemovedAsWholeWordsOnly) {
  const struct {
    const char* input;
    const char* output;
  } cases[] = {
      {"Um, I think, uh, we should go.", "I think, we should go."},
      {"Umbrella", "Umbrella"},
      {"UM", "UM"},
      {"so um um yes", "so yes"},
      {"uh", ""},
      {"Hello  world", "Hello world"},
      {"  spaced   out  ", "spaced out"},
  };
  for (const auto& c : cases) EXPECT_EQ(TranscriptionService::postProcess(c.input), c.output) << c.input;
}

TEST(TranscriptionTextTest, ResultsJoinWithOneSpaceAndTrim) {
  EXPECT_EQ(TranscriptionService::finalText({"Hello", " world "}, true), "Hello world");
  // Joining "Hello" and " world " with one space gives "Hello  world ". Without filler removal
  // only the ends are trimmed, so the double space stays; with it, runs of spaces also shrink to
  // one.
  EXPECT_EQ(TranscriptionService::finalText({"Hello", " world "}, false), "Hello  world");
  EXPECT_EQ(TranscriptionService::finalText({"um"}, false), "um");
  EXPECT_EQ(TranscriptionService::finalText({}, true), "");
}

TEST(TranscriptionTextTest, DecodingOptionsAreTheDictationTable) {
  // Pins the option values, so a changed default in the engine library or an edit in the service
  // shows up here. The worker count is compared with the library's own default instead of a
  // number.
  auto options = TranscriptionService::decodingOptions();
  EXPECT_FALSE(options.verbose);
  EXPECT_EQ(options.task, veltran::DecodingTask::transcribe);
  EXPECT_FALSE(options.language.has_value());
  EXPECT_EQ(options.temperature, 0.0f);
  EXPECT_EQ(options.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(options.temperatureFallbackCount, 5);
  EXPECT_EQ(options.sampleLength, 224);
  EXPECT_EQ(options.topK, 5);
  EXPECT_TRUE(options.usePrefillPrompt && options.usePrefillCache);
  EXPECT_FALSE(options.detectLanguage);  // the engine's default for a prefilled prompt
  EXPECT_FALSE(options.skipSpecialTokens || options.withoutTimestamps || options.wordTimestamps);
  EXPECT_TRUE(options.clipTimestamps.empty());
  EXPECT_EQ(options.windowClipTime, 1.0f);
  EXPECT_TRUE(options.suppressBlank);
  EXPECT_TRUE(options.supressTokens.empty());
  EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(options.logProbThreshold, -1.0f);
  EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(options.noSpeechThreshold, 0.6f);
  EXPECT_EQ(options.concurrentWorkerCount, veltran::DecodingOptions().concurrentWorkerCount);
  EXPECT_FALSE(options.chunkingStrategy.has_value());
}

TEST(TranscriptionTextTest, ByteCountsReadLikeAFileManager) {
  // Units are powers of 1000, not 1024: 42'000 bytes are 42 KB. The cases show no decimals for KB,
  // one for MB and two for GB, and a whole value such as 142 MB drops its ".0".
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {512, "512 bytes"},         {42'000, "42 KB"},
               {1'500'000, "1.5 MB"},  {142'000'000, "142 MB"}, {1'460'000'000, "1.46 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatFileByteCount(c.bytes), c.text) << c.bytes;
}

TEST_F(TranscriptionServiceTest, SelectedModelDefaultsToBaseAndPersists) {
  EXPECT_EQ(service_->selectedModel(), "base");
  service_->setSelectedModel("small");
  // Reads through a separate QSettings object, so the choice must have been stored and not just
  // kept in the service.
  EXPECT_EQ(QSettings("Parlavo", "Parlavo").value("selectedModel").toString(), "small");
  EXPECT_EQ(TranscriptionService::availableModels(), (QStringList{"tiny", "base", "small", "medium"}));
}

TEST_F(TranscriptionServiceTest, LoadGoesThroughDownloadProgressAndLoadingToReady) {
  engines_->setScript({.progress = {0.25, 0.5, 1.0}});
  service_->setSelectedModel("tiny");
  EXPECT_EQ(service_->modelState().kind, Kind::unloaded);
  service_->loadModel();
  ASSERT_TRUE(stateBecomes(ModelState::ready()));
  // The leading zero comes from the service when the load starts; the fake's first report is 0.25.
  // Loading follows only once the download is complete.
  std::vector<ModelState> expected{ModelState::downloading(0),    ModelState::downloading(0.25),
                                   ModelState::downloading(0.5),  ModelState::downloading(1.0),
                                   ModelState::loading(),         ModelState::ready()};
  EXPECT_EQ(states_, expected);
  ASSERT_EQ(engines_->downloads.size(), 1u);
  EXPECT_EQ(engines_->downloads[0].variant, "tiny");
  EXPECT_EQ(engines_->downloads[0].base, modelsDirectory());
  EXPECT_EQ(engines_->downloads[0].source.repository, "owner/repo");
  EXPECT_TRUE(std::filesystem::is_directory(modelsDirectory()));
  EXPECT_EQ(engines_->createdFrom, std::vector<std::filesystem::path>{modelsDirectory() / "tiny"});
}

TEST_F(TranscriptionServiceTest, SecondLoadWhileDownloadingChangesNothing) {
  engines_->downloadGate.close();
  service_->loadModel();
  // The count shows that the worker is inside the download and held by the gate, so the second
  // load really meets one in progress.
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->downloadCount() == 1; }));
  service_->loadModel();
  EXPECT_EQ(service_->modelState(), ModelState::downloading(0));
  engines_->downloadGate.open();
  ASSERT_TRUE(stateBecomes(ModelState::ready()));
  // The model and precision are unchanged, so the repeated request joins the running load instead
  // of starting another.
  EXPECT_EQ(engines_->downloadCount(), 1u);
}

// A model chosen while another one downloads replaces it: that download is cancelled and the state
// follows the new choice at once; nothing the cancelled one reports shows.
TEST_F(TranscriptionServiceTest, AnotherModelChosenDuringADownloadReplacesIt) {
  engines_->downloadGate.close();
  service_->loadModel();
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->downloadCount() == 1; }));
  engines_->setScript({.progress = {0.5}});
  service_->setSelectedModel("tiny");
  service_->loadModel();
  EXPECT_EQ(service_->modelState(), ModelState::downloading(0));
  // The gate is still closed, so a second download can begin only if cancelling released the first
  // one.
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->downloadCount() == 2; }))
      << "the earlier download was not cancelled";
  engines_->downloadGate.open();
  ASSERT_TRUE(stateBecomes(ModelState::ready()));
  EXPECT_EQ(engines_->downloads[0].variant, "base");
  EXPECT_EQ(engines_->downloads[1].variant, "tiny");
  EXPECT_EQ(engines_->createdFrom, std::vector<std::filesystem::path>{modelsDirectory() / "tiny"});
  // Two loads ran but zero progress appears once: the second load set an equal state, which is not
  // signalled again. The single 0.5 belongs to the new model.
  EXPECT_EQ(states_, (std::vector<ModelState>{ModelState::downloading(0), ModelState::downloading(0.5),
                                              ModelState::loading(), ModelState::ready()}));
}

// Another choice while the engine is being made (which cannot be interrupted): the state says at once
// that the new one is on its way, and the engine made for the old choice is never used.
TEST_F(TranscriptionServiceTest, AnotherPrecisionChosenWhileLoadingIsLoadedNext) {
  EXPECT_EQ(service_->precision(), veltran::ComputePrecision::fast);
  engines_->createGate.close();
  // Adds the number of the engine to its texts, so the result tells which engine produced it.
  engines_->tagTextsWithEngine = true;
  service_->loadModel();
  ASSERT_TRUE(stateBecomes(ModelState::loading()));
  service_->setPrecision(veltran::ComputePrecision::exact);
  EXPECT_EQ(QSettings("Parlavo", "Parlavo").value("precision").toString(), "exact");
  service_->loadModel();
  // The first engine is still being made behind the closed gate, yet the state already describes
  // the load for the new precision.
  EXPECT_EQ(service_->modelState(), ModelState::downloading(0));
  engines_->createGate.open();
  ASSERT_TRUE(stateBecomes(ModelState::ready()));
  using veltran::ComputePrecision;
  // Both engines were made, the old choice first. The text below must then come from the second.
  EXPECT_EQ(engines_->createdWith, (std::vector<ComputePrecision>{ComputePrecision::fast, ComputePrecision::exact}));
  auto outcome = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ((*outcome)->text, "Hello engine2");
}

TEST_F(TranscriptionServiceTest, PrecisionIsFastUnlessExactIsStored) {
  const struct {
    const char* stored;
    veltran::ComputePrecision precision;
  } cases[] = {{nullptr, veltran::ComputePrecision::fast},
               {"exact", veltran::ComputePrecision::exact},
               {"fast", veltran::ComputePrecision::fast},
               {"float64", veltran::ComputePrecision::fast}};
  // One service object sees each change, so the precision is read from the settings on every call.
  // A missing key and an unknown word such as "float64" both read as fast.
  for (const auto& c : cases) {
    if (c.stored) QSettings("Parlavo", "Parlavo").setValue("precision", c.stored);
    else QSettings("Parlavo", "Parlavo").remove("precision");
    EXPECT_EQ(service_->precision(), c.precision) << (c.stored ? c.stored : "absent");
  }
}

TEST_F(TranscriptionServiceTest, FailuresBecomeErrorStateAndTheNextLoadRetries) {
  engines_->setScript({.downloadFailure = "Repository owner/repo has no folder for base"});
  service_->loadModel();
  ASSERT_TRUE(stateBecomes(ModelState::error("Repository owner/repo has no folder for base")));

  engines_->setScript({.createFailure = "Model file not found at /x/TextDecoder.mlmodelc"});
  service_->loadModel();
  ASSERT_TRUE(stateBecomes(ModelState::error("Model file not found at /x/TextDecoder.mlmodelc")));
  // The entry before the last one: the download had succeeded, so the failure came while the
  // engine was being made.
  EXPECT_EQ(states_.end()[-2], ModelState::loading());

  engines_->setScript({});
  service_->loadModel();
  EXPECT_TRUE(stateBecomes(ModelState::ready()));
  // All three loads went through the download step, including the one that failed only afterwards.
  // An earlier error does not block a new attempt.
  EXPECT_EQ(engines_->downloadCount(), 3u);
}

TEST_F(TranscriptionServiceTest, TranscribeLoadsAnUnloadedModelAndPollsUntilReady) {
  engines_->downloadGate.close();
  auto outcome = transcribe();
  EXPECT_EQ(service_->modelState().kind, Kind::unloaded);  // the load is a job of its own
  scheduler_->advance(0);
  EXPECT_EQ(service_->modelState(), ModelState::downloading(0));
  scheduler_->advance(0.1);  // first poll: still downloading, next one in 0.2 s
  engines_->downloadGate.open();
  ASSERT_TRUE(stateBecomes(ModelState::ready()));
  // Real time passes here but the manual clock stands still, so a ready model alone must not start
  // the transcription.
  test::processEventsFor(50);
  EXPECT_EQ(engines_->transcriptionCount(), 0u) << "the wait ends only at a poll";
  // The first poll was at 0.1 s and the next is due 0.2 s later, at 0.3 s. This step reaches 0.29
  // s and the following one completes the interval.
  scheduler_->advance(0.19);
  EXPECT_EQ(engines_->transcriptionCount(), 0u);
  scheduler_->advance(0.01);
  ASSERT_TRUE(test::processEventsUntil([&] { return outcome->has_value(); }));
  EXPECT_EQ((*outcome)->text, "Hello");
  EXPECT_EQ((*outcome)->error, "");
}

TEST_F(TranscriptionServiceTest, TranscribeAfterAFailedLoadRetriesThenFailsWithTheMessage) {
  engines_->setScript({.downloadFailure = "offline"});
  service_->loadModel();
  ASSERT_TRUE(stateBecomes(ModelState::error("offline")));
  engines_->setScript({.downloadFailure = "still offline"});
  auto outcome = transcribe();
  // Runs the job that retries the load. The different failure text shows that the final error
  // comes from this attempt and not from the earlier one.
  scheduler_->advance(0);
  ASSERT_TRUE(stateBecomes(ModelState::error("still offline")));
  EXPECT_FALSE(outcome->has_value());
  scheduler_->advance(0.1);
  // The callback runs inside advance, when the poll at 0.1 s finds the error state, so no events
  // need to be pumped first.
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->error, "Model failed to load: still offline");
  EXPECT_EQ((*outcome)->errorName, "modelLoadFailed(\"still offline\")");
  EXPECT_EQ(engines_->transcriptionCount(), 0u);
}

TEST_F(TranscriptionServiceTest, TextIsJoinedAndCleanedUnlessFillerRemovalIsOff) {
  loadReady();
  // Joined with a space, these give " Um, so uh  it works ". Clean-up removes "Um," and "uh" and
  // closes the gaps; with the setting off only the outer spaces go.
  engines_->setScript({.texts = {" Um, so", "uh  it works "}});
  auto cleaned = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return cleaned->has_value(); }));
  EXPECT_EQ((*cleaned)->text, "so it works");

  // The model is not loaded again, so the setting has to be read for each transcription.
  QSettings("Parlavo", "Parlavo").setValue("removeFillerWords", false);
  auto raw = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return raw->has_value(); }));
  EXPECT_EQ((*raw)->text, "Um, so uh  it works");
}

TEST_F(TranscriptionServiceTest, EngineGetsTheSamplesAndFixedOptionsAndItsErrorsPassThrough) {
  loadReady();
  std::vector<float> samples{0.5f, -0.25f, 0.125f};
  auto ok = transcribe(samples);
  ASSERT_TRUE(test::processEventsUntil([&] { return ok->has_value(); }));
  ASSERT_EQ(engines_->transcribed.size(), 1u);
  EXPECT_EQ(engines_->transcribed[0].samples, samples);
  EXPECT_EQ(engines_->transcribed[0].options, TranscriptionService::decodingOptions());

  engines_->setScript({.transcribeFailure = "Decoding failed at token 3"});
  auto failed = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return failed->has_value(); }));
  // An engine's own error keeps its message unchanged, without the "Model failed to load" prefix
  // that a failed load gets.
  EXPECT_EQ((*failed)->error, "Decoding failed at token 3");
  EXPECT_EQ((*failed)->text, "");
}

TEST_F(TranscriptionServiceTest, AReloadDuringATranscriptionLeavesTheRunItsEngine) {
  loadReady();
  engines_->tagTextsWithEngine = true;
  engines_->transcribeGate.close();
  auto outcome = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->transcriptionCount() == 1; }));
  service_->loadModel();  // drops the service's engine while the run still uses it
  EXPECT_EQ(service_->modelState(), ModelState::downloading(0));
  engines_->transcribeGate.open();
  ASSERT_TRUE(test::processEventsUntil([&] { return outcome->has_value(); }));
  // The run holds its own share of the engine it began with, so it finishes on the first one
  // although the service has already let go of it.
  EXPECT_EQ((*outcome)->text, "Hello engine1");
  ASSERT_TRUE(stateBecomes(ModelState::ready()));
  auto next = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return next->has_value(); }));
  EXPECT_EQ((*next)->text, "Hello engine2");
}

TEST_F(TranscriptionServiceTest, DestroyingTheServiceStopsTheRunningTranscriptionAndJoins) {
  loadReady();
  // The closed gate keeps the transcription from finishing by itself, so the destructor has to ask
  // it to stop.
  engines_->transcribeGate.close();
  auto outcome = transcribe();
  ASSERT_TRUE(test::processEventsUntil([&] { return engines_->transcriptionCount() == 1; }));
  service_.reset();  // returns only once the worker has stopped
  EXPECT_TRUE(engines_->sawStop);
  // Gives a result that was already queued the chance to arrive. The outcome is still held by the
  // test, so a late callback would be noticed.
  test::processEventsFor(20);
  EXPECT_FALSE(outcome->has_value()) << "no callback after the service is gone";
}

TEST_F(TranscriptionServiceTest, DiskUsageIsZeroMegabytesWithoutAFolderAndCountsFilesBelowIt) {
  EXPECT_EQ(service_->modelsDiskUsage(), "0 MB");
  std::filesystem::create_directories(modelsDirectory());
  EXPECT_EQ(service_->modelsDiskUsage(), "0 MB") << "an empty folder reads as a missing one";
  std::filesystem::create_directories(modelsDirectory() / "repo" / "variant");
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // its size is measured.
  std::ofstream(modelsDirectory() / "repo" / "variant" / "weights.bin") << std::string(1'500'000, 'x');
  // This counts allocated space, which file systems hand out in blocks, so the result may lie
  // somewhat above the 1'500'000 bytes written. The checks allow a range instead of an exact
  // number.
  std::uint64_t size = allocatedSizeOfDirectory(modelsDirectory());
  EXPECT_GE(size, 1'500'000u);
  EXPECT_LT(size, 1'600'000u);
  EXPECT_EQ(service_->modelsDiskUsage(), formatFileByteCount(size));
  EXPECT_TRUE(service_->modelsDiskUsage().endsWith(" MB"));
}

}  // namespace
}  // namespace parlavo
