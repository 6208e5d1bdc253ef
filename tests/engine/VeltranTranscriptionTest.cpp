/*
 * Runs the speech engine end to end over small generated models and checks the answers its public
 * calls give for arrays, files, long recordings and cancelled runs. The model folders are written
 * once for the suite, while each test builds its own engine, so callbacks or a replaced encoder do
 * not carry over to the next test. The random weights make no meaningful text, so the tests
 * compare runs with each other or force known tokens through a prefix and look for them in reports
 * and segments. Callbacks may come from other threads, so most tests that collect from them lock a
 * mutex and inspect the collected data after the call returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <stop_token>

#include "engine-support/kernels/InstructionSet.h"
#include "engine-support/runtime/MLModel.h"
#include "engine/pipeline/AudioChunker.h"
#include "engine/Veltran.h"
#include "support/MicroVariant.h"
#include "support/TestModels.h"

namespace veltran {
namespace {

namespace fs = std::filesystem;
using testsupport::speechLikeAudio;

// Samples per second; sample positions such as seek offsets are divided by it to get seconds.
constexpr int64_t kRate = 16000;
// One full window in samples: 480000 / 16000 = 30 s. Longer audio is chunked when a chunking
// strategy is set, while audio of exactly this length is not.
constexpr int64_t kWindow = 480000;

// Engines over generated micro variants (multilingual and English-only), loaded from local folders.
class VeltranTranscriptionTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the variants are generated a
  // single time. The subfolder names are the values makeEngine accepts.
  static void SetUpTestSuite() {
    folder_ = new testmodels::TempFolder();
    testsupport::writeMicroVariant(folder_->path() / "multilingual");
    testsupport::MicroVariantOptions english;
    english.englishOnly = true;
    testsupport::writeMicroVariant(folder_->path() / "english", english);
  }
  // Runs after the last test, when no fixture and so no engine_ built from these folders is left.
  static void TearDownTestSuite() { delete folder_; }

  // The variant must name a subfolder that SetUpTestSuite has written. The models come from that
  // local path alone.
  static std::unique_ptr<Veltran> makeEngine(const std::string& variant = "multilingual") {
    VeltranConfig config;
    config.modelFolder = (folder_->path() / variant).string();
    config.verbose = false;
    return std::make_unique<Veltran>(config);
  }

  // Options under which the random models decode text rather than stopping at the first token.
  static DecodingOptions textOptions() {
    // With no first-token threshold and no fallback attempts, a decode is not given up or repeated
    // because of a poor score, which lets tests compare the texts of separate runs over the same
    // samples. The limit of 12 keeps decoding short; a test that needs more tokens raises it.
    DecodingOptions options;
    options.firstTokenLogProbThreshold.reset();
    options.temperatureFallbackCount = 0;
    options.sampleLength = 12;
    return options;
  }

  // Files land in the folder shared by the whole suite, so names must differ between tests, and
  // "missing.wav" and "nowhere.wav" must stay unwritten because tests rely on their absence.
  fs::path audioFile(const std::string& name, const std::vector<float>& samples) const {
    fs::path file = folder_->path() / name;
    testsupport::writeWav(file, samples);
    return file;
  }

  // Static because the suite-level set-up fills it before any fixture object exists; the
  // initializer of engine_ below already reads it.
  static inline testmodels::TempFolder* folder_ = nullptr;
  // GoogleTest constructs a new fixture for each test, so this initializer gives each one a new
  // engine over the multilingual variant.
  std::unique_ptr<Veltran> engine_ = makeEngine();
};

std::string messageOf(const TranscriptionOutcome& outcome) { return outcome.errorMessage(); }

TEST_F(VeltranTranscriptionTest, BatchesRunOneAfterAnotherAndAnswerInInputOrder) {
  // Array p is decoded after the forced text token 1000 + p, so every report and segment tells which
  // array it came from.
  std::vector<std::vector<float>> arrays;
  // One entry per array, since the forced token has to differ between arrays.
  std::vector<std::optional<DecodingOptions>> options;
  std::vector<int64_t> offsets;
  for (int p = 0; p < 5; ++p) {
    // Lengths run from 1.5 s to 3.5 s, far below one window, so each array's own seek is 0 and a
    // reported seek equals its offset exactly.
    arrays.push_back(speechLikeAudio(1.5 + 0.5 * p, 150 + 60 * p));
    DecodingOptions entry = textOptions();
    entry.prefixTokens = std::vector<int>{1000 + p};
    // Four entries ask for one worker and array 3 asks for two, so batches of two show that the
    // maximum is taken and not the first entry.
    entry.concurrentWorkerCount = p == 3 ? 2 : 1;  // the largest entry decides
    options.push_back(entry);
    // Offsets are 160000, 320000 and so on up to 800000: none is 0 and none repeats, so a missing
    // or swapped shift shows up.
    offsets.push_back(160000 * (p + 1));
  }
  // Maps a token list to the array it belongs to: a list holding 1003 and no other mark gives 3.
  // No mark, or marks of several arrays, gives -1, which callers treat as unknown.
  auto arrayOf = [](const std::vector<int>& tokens) {
    std::set<int> marks;
    for (int token : tokens)
      if (token >= 1000 && token < 1005) marks.insert(token - 1000);
    return marks.size() == 1 ? *marks.begin() : -1;
  };

  // Guards segmentsSeen and reportedIds, which the two callbacks fill while arrays of one batch
  // may be decoding at the same time.
  std::mutex mutex;
  std::vector<std::pair<int64_t, int>> segmentsSeen;  // (seek, array) in the order the engine reported them
  std::set<int64_t> reportedIds;
  engine_->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    std::lock_guard lock(mutex);
    for (const auto& segment : segments)
      if (arrayOf(segment.tokens) >= 0) segmentsSeen.emplace_back(segment.seek, arrayOf(segment.tokens));
  });
  auto outcomes = engine_->transcribeWithOptions(
      arrays, options, offsets, [&](const TranscriptionProgress& progress) -> std::optional<bool> {
        std::lock_guard lock(mutex);
        const int array = arrayOf(progress.tokens);
        // A report may come before the forced token is in its list; it then cannot be matched to
        // an array, but its id is still recorded below.
        if (array >= 0) {
          // The id has to be the position in the whole input, not in the batch: array 3 is second
          // in its batch {2, 3} and must still report 3.
          EXPECT_EQ(progress.windowId, array) << "a report of array " << array;
        }
        reportedIds.insert(progress.windowId);
        return std::nullopt;
      });
  // The comparison runs further down use the same engine and would otherwise add their unshifted
  // segments to segmentsSeen.
  engine_->setSegmentDiscoveryCallback(nullptr);

  EXPECT_EQ(reportedIds, (std::set<int64_t>{0, 1, 2, 3, 4}));
  // Shifted by the array's offset; batches {0, 1}, {2, 3}, {4} one after another.
  std::set<int> arraysSeen;
  // array / 2 is the batch number: 0 and 1 give 0, 2 and 3 give 1, 4 gives 2. It may stay equal or
  // grow but not drop, so the order inside a batch is left free.
  int previousBatch = 0;
  for (const auto& [seek, array] : segmentsSeen) {
    EXPECT_EQ(seek, offsets[array]);
    EXPECT_GE(array / 2, previousBatch) << "array " << array << " reported after a later batch";
    previousBatch = array / 2;
    // Collected so that the loop cannot pass on an empty or partial list of segments.
    arraysSeen.insert(array);
  }
  EXPECT_EQ(arraysSeen, (std::set<int>{0, 1, 2, 3, 4}));

  ASSERT_EQ(outcomes.size(), 5u);
  for (size_t p = 0; p < 5; ++p) {
    // The order of outcomes is checked by content: each text must match a separate run over the
    // same array with the same options.
    SCOPED_TRACE("array " + std::to_string(p));
    ASSERT_TRUE(outcomes[p].succeeded()) << messageOf(outcomes[p]);
    ASSERT_EQ(outcomes[p].results.size(), 1u);
    // The answer holds each array's own transcription; only the reported segments were shifted.
    EXPECT_EQ(outcomes[p].results[0]->text.get(), engine_->transcribeFirst(arrays[p], options[p])->text.get());
    for (const auto& segment : outcomes[p].results[0]->segments.get()) EXPECT_EQ(segment.seek, 0);
  }
}

// A count mismatch is found for the call as a whole, so three arrays give one failed outcome and
// not three. The message names which of the two lists is out of step.
TEST_F(VeltranTranscriptionTest, InconsistentInputsGiveOneFailureAndNoInputGivesNoAnswer) {
  const std::vector<std::vector<float>> three(3, speechLikeAudio(2));
  const std::optional<DecodingOptions> options = textOptions();
  struct Case {
    size_t optionCount;
    std::optional<std::vector<int64_t>> offsets;
    std::string message;
  } cases[] = {
      {2, std::nullopt, "The number of audio arrays and decoding options must be balanced."},
      {3, std::vector<int64_t>{0, 1}, "The number of audio arrays and seek offset indexes must be balanced."},
  };
  for (const auto& c : cases) {
    // Both cases pass three arrays; the first has only two options, the second three options but
    // two offsets.
    auto outcomes = engine_->transcribeWithOptions(three, std::vector(c.optionCount, options), c.offsets);
    ASSERT_EQ(outcomes.size(), 1u) << c.message;
    EXPECT_EQ(messageOf(outcomes[0]), c.message);
    // An outcome can be read two ways: errorMessage() describes the failure, value() throws it.
    EXPECT_THROW(outcomes[0].value(), WhisperError);
  }
  // Empty input is no mismatch: 0 arrays and 0 options agree, so the answer is an empty list
  // without a failure in it.
  EXPECT_TRUE(engine_->transcribeWithOptions({}, {}).empty());
  EXPECT_TRUE(engine_->transcribeWithResults(std::vector<std::vector<float>>{}).empty());
}

// One unreadable path must cost only its own slot, whereas a call with a single path throws. The
// state callback shows how far each call got.
TEST_F(VeltranTranscriptionTest, FilesReportTheirStatesAndFailPerPath) {
  std::vector<TranscriptionState> states;
  engine_->setTranscriptionStateCallback([&](TranscriptionState state) { states.push_back(state); });
  const std::vector<float> samples = speechLikeAudio(2);
  const std::string good = audioFile("good.wav", samples).string();
  const std::string missing = (folder_->path() / "missing.wav").string();
  const std::vector<TranscriptionState> allThree = {TranscriptionState::convertingAudio,
                                                    TranscriptionState::transcribing, TranscriptionState::finished};

  // The missing path comes first, so the good file's result has to stay at index 1 and cannot move
  // up into the failed slot.
  auto outcomes = engine_->transcribeWithResults(std::vector<std::string>{missing, good}, textOptions());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].succeeded());
  EXPECT_NE(messageOf(outcomes[0]).find("missing.wav"), std::string::npos) << messageOf(outcomes[0]);
  ASSERT_TRUE(outcomes[1].succeeded()) << messageOf(outcomes[1]);
  // Loading the file by hand and transcribing the array must give the same text as handing over
  // the path.
  EXPECT_EQ(outcomes[1].results[0]->text.get(),
            engine_->transcribeFirst(AudioProcessor::loadAudioAsFloatArray(good), textOptions())->text.get());
  // Compared after both the two-path call and the array call above, so together they may add just
  // one sequence: the failed path adds no second convertingAudio, and the array run adds no
  // states.
  EXPECT_EQ(states, allThree);
  // This form drops the error: the failed path becomes an empty optional at the same index.
  auto optional = engine_->transcribe(std::vector<std::string>{missing, good}, textOptions());
  ASSERT_EQ(optional.size(), 2u);
  EXPECT_FALSE(optional[0]);
  EXPECT_TRUE(optional[1]);

  // One missing file: the loading error after convertingAudio alone.
  states.clear();
  try {
    engine_->transcribe(missing);
    // Reached only when nothing was thrown; without it a silent success would pass the test.
    ADD_FAILURE() << "transcribed a missing file";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error.errorCase(), WhisperError::Case::loadAudioFailed);
  }
  EXPECT_EQ(states, std::vector<TranscriptionState>{TranscriptionState::convertingAudio});

  // Starts from an empty list again, because the failed load left convertingAudio behind.
  states.clear();
  ASSERT_TRUE(engine_->transcribeFirst(good, textOptions()));
  EXPECT_EQ(states, allThree);
  EXPECT_GT(engine_->currentTimings().audioLoading, 0);
}

// The test cuts the same audio with its own chunker and uses the resulting offsets as the expected
// values for results, segments and callbacks alike.
TEST_F(VeltranTranscriptionTest, LongAudioIsCutAtQuietPlacesAndShiftedIntoPlace) {
  const std::vector<float> audio = speechLikeAudio(50);
  DecodingOptions options = textOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  options.clipTimestamps = {0.0f};  // emptied for the chunks, which start at their own zero

  // These settings have to give the same cuts as the engine's own chunking; if one side changes,
  // the offsets compared below no longer match.
  VADAudioChunker chunker(16000, std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f));
  const std::vector<AudioChunk> chunks = chunker.chunkAll(audio, kWindow, options);
  // 50 s are 800000 samples, more than one window of 480000, so at least one cut is needed for the
  // shifts to be visible.
  ASSERT_GE(chunks.size(), 2u);

  // The chunks are transcribed side by side, so the callback may run on several workers at once.
  std::mutex discoveredMutex;
  std::vector<int64_t> discovered;
  engine_->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
    std::lock_guard lock(discoveredMutex);
    for (const auto& segment : segments) discovered.push_back(segment.seek);
  });
  // Counts calls of the callback passed to transcribe itself, as opposed to the one set on the
  // engine.
  size_t givenCallbackCalls = 0;
  auto results = engine_->transcribe(std::span<const float>(audio), options, nullptr,
                                     [&](const std::vector<TranscriptionSegment>&) { ++givenCallbackCalls; });

  // Must hold before the loop, which indexes results by chunk number.
  ASSERT_EQ(results.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    // The offset is in samples and seekTime in seconds: a chunk starting at sample 400000 would
    // report 25 s.
    EXPECT_FLOAT_EQ(*results[i]->seekTime.get(), float(chunks[i].seekOffsetIndex) / kRate);
    for (const auto& segment : results[i]->segments.get()) {
      EXPECT_EQ(segment.seek, chunks[i].seekOffsetIndex);
      EXPECT_GE(segment.start, float(chunks[i].seekOffsetIndex) / kRate);
    }
  }
  // For chunked audio the segments go to the engine's callback, and the one given to the call
  // stays unused.
  EXPECT_EQ(givenCallbackCalls, 0u);
  // Chunks finish in no fixed order and one chunk may report several segments, so the seeks are
  // sorted and repeats removed before the comparison with the chunk offsets.
  std::sort(discovered.begin(), discovered.end());
  discovered.erase(std::unique(discovered.begin(), discovered.end()), discovered.end());
  std::vector<int64_t> offsets;
  for (const auto& chunk : chunks) offsets.push_back(chunk.seekOffsetIndex);
  EXPECT_EQ(discovered, offsets);

  // The single-result form answers the first chunk only.
  EXPECT_FLOAT_EQ(*engine_->transcribeFirst(audio, options)->seekTime.get(), 0.0f);

  // Exactly one window is not chunked, and then the given segment callback is used.
  auto single = engine_->transcribe(std::span<const float>(audio).first(kWindow), options, nullptr,
                                    [&](const std::vector<TranscriptionSegment>&) { ++givenCallbackCalls; });
  // The window-long run must answer with one result, and the same counter that stayed at 0 above
  // now has to move.
  EXPECT_EQ(single.size(), 1u);
  EXPECT_GT(givenCallbackCalls, 0u);
}

// An encoder that lets the first `passing` windows through and fails every later one.
class FailingEncoder : public AudioEncoding {
 public:
  FailingEncoder(std::shared_ptr<AudioEncoding> encoder, int passing) : encoder_(std::move(encoder)), passing_(passing) {}
  // Forwarded so that the model looks unchanged to the engine and only the encoding fails.
  std::optional<int> embedSize() const override { return encoder_->embedSize(); }
  AudioEncoderOutputType encodeFeatures(const FeatureExtractorOutputType& features, std::stop_token stop) override {
    // fetch_sub returns the value before the subtraction. With passing = 1 the first call sees 1
    // and encodes, the second sees 0 and returns an empty output; with passing = 0 the first call
    // already fails.
    if (passing_.fetch_sub(1) <= 0) return {};
    return encoder_->encodeFeatures(features, stop);
  }

 private:
  // Shared, because the test wraps the same encoder again in a second FailingEncoder.
  std::shared_ptr<AudioEncoding> encoder_;
  // Atomic so that the count stays exact if windows are encoded by several workers.
  std::atomic<int> passing_;
};

// A chunk that fails fails the recording, naming the chunk's time range: neither a transcript with a
// silent gap nor, when every chunk fails, an empty success.
TEST_F(VeltranTranscriptionTest, AFailedChunkFailsTheRecordingNamingItsTimeRange) {
  const std::vector<float> audio = speechLikeAudio(50);
  DecodingOptions options = textOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  // With one worker the chunks are encoded in order, so the first call to the encoder belongs to
  // the first chunk and the failing range can be predicted.
  options.concurrentWorkerCount = 1;
  VADAudioChunker chunker(16000, std::make_shared<EnergyVAD>(16000, 1600, 0, 0.02f));
  const std::vector<AudioChunk> chunks = chunker.chunkAll(audio, kWindow, options);
  ASSERT_GE(chunks.size(), 2u);
  // Time ranges worded as the error message words them. A chunk from sample 0 with 400000 samples
  // would give "from 0.00 s to 25.00 s".
  std::vector<std::string> ranges;
  for (const auto& chunk : chunks) {
    char range[64];
    std::snprintf(range, sizeof range, "from %.2f s to %.2f s", double(chunk.seekOffsetIndex) / kRate,
                  double(chunk.seekOffsetIndex + int64_t(chunk.audioSamples.size())) / kRate);
    ranges.push_back(range);
  }

  // Loads the models explicitly so that the encoder can be fetched and replaced before any
  // transcription. It is fetched once, outside the loop, so the second round wraps the working
  // encoder and not the first FailingEncoder.
  engine_->loadModels();
  const auto encoder = engine_->audioEncoder();
  // 1 covers a recording that fails part of the way, 0 one in which no window is encoded at all.
  for (int passing : {1, 0}) {
    SCOPED_TRACE(std::to_string(passing) + " windows pass");
    engine_->setAudioEncoder(std::make_shared<FailingEncoder>(encoder, passing));
    try {
      engine_->transcribe(std::span<const float>(audio), options);
      ADD_FAILURE() << "a recording with a failed chunk was transcribed";
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.errorCase(), WhisperError::Case::transcriptionFailed);
      EXPECT_TRUE(error.message().starts_with("Transcribing the audio ")) << error.message();
      // The message ends with the cause, the empty encoder output, after the prefix and the time
      // range.
      EXPECT_TRUE(error.message().ends_with(" failed: Encoder output is nil")) << error.message();
      // The first chunk's first window passes when one window does: a later chunk or window fails.
      const auto named = std::find_if(ranges.begin(), ranges.end(),
                                      [&](const std::string& range) { return error.message().find(range) != std::string::npos; });
      // Any known range is accepted when one window passes, since it is not fixed which later
      // window fails.
      ASSERT_NE(named, ranges.end()) << error.message();
      if (passing == 0) {
        // Nothing passes here, so the first chunk is the first to fail and has to be the one
        // named.
        EXPECT_EQ(named, ranges.begin()) << error.message();
      }
    }
  }
}

// A prefix starts the transcript: with chunking, only the first chunk begins with it.
TEST_F(VeltranTranscriptionTest, APrefixStartsTheFirstChunkOnly) {
  const std::vector<float> audio = speechLikeAudio(50);
  DecodingOptions options = textOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  const std::vector<int> prefix{1000, 2000};
  // Two tokens in a row make a chance match in a later chunk's random output less likely than a
  // single token would.
  options.prefixTokens = prefix;
  auto results = engine_->transcribe(std::span<const float>(audio), options);
  // With a single result the loop over later chunks would check nothing.
  ASSERT_GE(results.size(), 2u);
  auto startsWithPrefix = [&](const TranscriptionResult& result) {
    // Taken as a local so that the reference to the first segment's tokens stays valid for the
    // search.
    const auto segments = result.segments.get();
    if (segments.empty()) return false;
    const auto& tokens = segments.front().tokens;
    // The pair is searched for anywhere in the first segment, as other tokens may stand before it.
    return std::search(tokens.begin(), tokens.end(), prefix.begin(), prefix.end()) != tokens.end();
  };
  EXPECT_TRUE(startsWithPrefix(*results[0]));
  for (size_t i = 1; i < results.size(); ++i) EXPECT_FALSE(startsWithPrefix(*results[i])) << "chunk " << i;
}

TEST_F(VeltranTranscriptionTest, LanguageIsDetectedOnMultilingualModelsOnly) {
  const std::vector<float> samples = speechLikeAudio(3);
  LanguageDetection fromArray = engine_->detectLangauge(samples);
  ASSERT_FALSE(fromArray.langProbs.empty());
  // langProbs pairs a language with its score. Comparing by second finds the highest score, whose
  // language must be the one reported.
  auto best = std::max_element(fromArray.langProbs.begin(), fromArray.langProbs.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(fromArray.language, best->first);
  const fs::path file = audioFile("language.wav", samples);
  // The path form must agree with the array form on the same samples.
  EXPECT_EQ(engine_->detectLanguage(file.string()).language, fromArray.language);

  const std::string missing = (folder_->path() / "nowhere.wav").string();
  try {
    engine_->detectLanguage(missing);
    ADD_FAILURE() << "detected the language of a missing file";
  } catch (const WhisperError& error) {
    // Compares the whole error, so the text including the path is part of what callers can rely
    // on.
    EXPECT_EQ(error, WhisperError::loadAudioFailed("Resource path does not exist " + missing));
  }

  auto english = makeEngine("english");
  // Confirms that the variant really is English-only, so that the refusal below comes from the
  // model and not from the audio.
  EXPECT_FALSE(english->textDecoder()->isModelMultilingual());
  try {
    english->detectLangauge(samples);
    ADD_FAILURE() << "detected a language with an English-only model";
  } catch (const WhisperError& error) {
    EXPECT_EQ(error, WhisperError::decodingFailed("Language detection not supported for this model"));
  }
}

// What a CPU without AVX2 runs, the portable kernels, transcribes the same tokens as the AVX2 kernels.
TEST_F(VeltranTranscriptionTest, ThePortableKernelsTranscribeTheSameTokens) {
  using quorvane::kernels::InstructionSet;
  // Without AVX2 there is no second kernel set to compare with, so the test is skipped and not
  // counted as passed.
  if (quorvane::kernels::bestInstructionSet() != InstructionSet::avx2) GTEST_SKIP() << "this CPU has no AVX2";
  // The instruction set is chosen through a free function and not per engine, so it would outlast
  // this test. The destructor puts it back even when an exception ends the test early.
  struct Restore {
    ~Restore() { quorvane::kernels::useInstructionSet(quorvane::kernels::bestInstructionSet()); }
  } restore;
  const std::vector<float> audio = speechLikeAudio(4);
  DecodingOptions options = textOptions();
  // Raised from 12, since the check below asks for at least 20 tokens.
  options.sampleLength = 48;
  auto transcribe = [&](InstructionSet set) {
    quorvane::kernels::useInstructionSet(set);
    auto results = engine_->transcribe(std::span<const float>(audio), options);
    EXPECT_EQ(results.size(), 1u);
    std::vector<int> tokens;  // log probabilities and times differ in their last bits
    for (const auto& segment : results.at(0)->segments.get())
      tokens.insert(tokens.end(), segment.tokens.begin(), segment.tokens.end());
    return std::make_pair(results.at(0)->text.get(), tokens);
  };
  const auto avx2 = transcribe(InstructionSet::avx2);
  const auto portable = transcribe(InstructionSet::baseline);
  // Guards against a hollow match: two runs that stop at once would also have equal tokens.
  EXPECT_GE(avx2.second.size(), 20u);
  EXPECT_EQ(portable.second, avx2.second);
  EXPECT_EQ(portable.first, avx2.first);
}

TEST_F(VeltranTranscriptionTest, CancellationLeavesAFreshProgress) {
  const std::vector<float> audio = speechLikeAudio(2);
  engine_->transcribe(std::span<const float>(audio), textOptions());
  EXPECT_EQ(engine_->progress()->totalUnitCount(), 0) << "a finished run's progress is replaced";

  // Reports reach the callback on their own thread while decoding goes on, so a stop from the first one
  // needs a run that outlasts it: three windows, where one can end before the report arrives.
  const std::vector<float> longAudio = speechLikeAudio(70);
  struct Case {
    const char* name;
    // Chooses between a token already stopped when the run starts and one stopped while the run is
    // under way.
    bool stopFirst;  // before the run, or from its first progress report
  };
  for (const Case c : {Case{"before", true}, Case{"during", false}}) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stopFirst) stop.request_stop();
    // Kept to show that a cancelled run leaves a different progress object and not the old one set
    // back to zero.
    const auto before = engine_->progress();
    EXPECT_THROW(engine_->transcribe(
                     std::span<const float>(c.stopFirst ? audio : longAudio), textOptions(),
                     [&](const TranscriptionProgress&) -> std::optional<bool> {
                       // The callback answers nullopt in both cases, so the stop request alone
                       // ends the run. Requesting a stop twice is harmless.
                       stop.request_stop();
                       return std::nullopt;
                     },
                     nullptr, stop.get_token()),
                 quorvane::MLCancellationError);
    EXPECT_NE(engine_->progress(), before);
    EXPECT_EQ(engine_->progress()->totalUnitCount(), 0);
    EXPECT_EQ(engine_->progress()->fractionCompleted(), 0.0);
  }

  // In a batch every input reports the cancellation.
  std::stop_source stop;
  // Stopped before the call, so none of the three inputs can finish first.
  stop.request_stop();
  auto outcomes = engine_->transcribeWithResults(std::vector<std::vector<float>>(3, audio), textOptions(), nullptr,
                                                 stop.get_token());
  ASSERT_EQ(outcomes.size(), 3u);
  // The cancellation is kept in each outcome and thrown by value(), so the batch call itself
  // returns normally.
  for (const auto& outcome : outcomes) EXPECT_THROW(outcome.value(), quorvane::MLCancellationError);
}

}  // namespace
}  // namespace veltran
