/*
 * Pins down how a set of decoding options is built, written as JSON, read back and turned into
 * clip ranges. Constructed options go through JSON and return through fromJSON or decodeJSON, and
 * equality with the original is the main check. Key order, error texts and defaults are compared
 * literally, so changing a field's name, position or default needs a matching change here.
 * Failures are gathered by a helper that runs a body and hands back the error it threw. The last
 * tests cover the arithmetic from clip times to sample positions, including the inputs it must
 * refuse.
 */
#include "engine/decoding/DecodingOptions.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "engine/common/WhisperError.h"

namespace veltran {
namespace {

// Keys come back in the order the object iterates them. The tests compare this with field order,
// "verbose" before "task", so they hold only while JSON keeps insertion order instead of sorting
// keys.
std::vector<std::string> keysOf(const JSON& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Arguments are positional, so a constructor parameter inserted in the middle shifts the later
// values, and neighbouring bools or numbers may still compile. The beam values must stay different
// from their defaults, since fields at those defaults are not written and the full key list would
// come up short.
DecodingOptions everyFieldSet() {
  DecodingOptions options(true, DecodingTask::translate, "de", 0.4f, 0.1f, 3, 100, 7, false, false, true, true,
                          true, true, 1.5f, 32000, {1.0f, 2.5f}, 0.5f, std::vector<int>{1, 2},
                          std::vector<int>{50364}, true, std::vector<int>{220, 50257}, 2.0f, -0.8f, -1.2f, 0.3f, 4,
                          ChunkingStrategy::vad, 5, 1.5f, 0.6f);
  return options;
}

// Only JSONDecodingError is caught; another exception type leaves the helper and fails the calling
// test.
template <typename Body>
JSONDecodingError decodingErrorOf(Body body) {
  try {
    body();
  } catch (const JSONDecodingError& error) {
    return error;
  }
  // FAIL() returns without a value and so cannot be used in a function with a result. The failure
  // is recorded here and execution goes on.
  ADD_FAILURE() << "no JSONDecodingError thrown";
  // A placeholder to satisfy the return type. A caller expecting dataCorrupted would find its kind
  // matching, but the failure recorded above still fails the test.
  return JSONDecodingError::dataCorrupted("none");
}

TEST(DecodingOptionsTest, DefaultsAreTheEngineDefaults) {
  DecodingOptions options;
  EXPECT_EQ(options.task, DecodingTask::transcribe);
  EXPECT_FALSE(options.language);
  EXPECT_FLOAT_EQ(options.temperatureIncrementOnFallback, 0.2f);
  EXPECT_EQ(options.temperatureFallbackCount, 5);
  EXPECT_EQ(options.sampleLength, 224);
  EXPECT_EQ(options.topK, 5);
  EXPECT_TRUE(options.usePrefillPrompt);
  EXPECT_TRUE(options.usePrefillCache);
  // Follows from usePrefillPrompt being true: when the argument is not given, detection is the
  // opposite of the prompt setting.
  EXPECT_FALSE(options.detectLanguage);
  EXPECT_FLOAT_EQ(options.windowClipTime, 1.0f);
  // Comparing the optional itself also checks that it is set, because an empty optional is unequal
  // to any value.
  EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(options.logProbThreshold, -1.0f);
  EXPECT_EQ(options.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(options.noSpeechThreshold, 0.6f);
  EXPECT_EQ(options.concurrentWorkerCount, 16);
  EXPECT_FALSE(options.chunkingStrategy);
  EXPECT_EQ(DecodingOptions(false), options);
}

TEST(DecodingOptionsTest, DetectLanguageFollowsPrefillPromptUnlessGiven) {
  // Ten positional arguments have to be spelled out before detectLanguage can be reached; those
  // other than usePrefillPrompt are held fixed, so only the two settings under test vary.
  auto withPrefill = [](bool usePrefillPrompt, std::optional<bool> detectLanguage) {
    return DecodingOptions(false, DecodingTask::transcribe, std::nullopt, 0, 0.2f, 5, 224, 5, usePrefillPrompt, true,
                           detectLanguage);
  };
  EXPECT_TRUE(withPrefill(false, std::nullopt).detectLanguage);
  EXPECT_FALSE(withPrefill(true, std::nullopt).detectLanguage);
  // An explicit value wins even where the derived one would be true, so "not given" and "false"
  // have to stay distinguishable in the constructor.
  EXPECT_FALSE(withPrefill(false, false).detectLanguage);
  EXPECT_TRUE(withPrefill(true, true).detectLanguage);
}

TEST(DecodingOptionsTest, TaskAndChunkingTextForms) {
  EXPECT_EQ(description(DecodingTask::transcribe), "transcribe");
  EXPECT_EQ(description(DecodingTask::translate), "translate");
  EXPECT_EQ(allDecodingTasks.size(), 2u);
  EXPECT_EQ(rawValue(ChunkingStrategy::none), "none");
  EXPECT_EQ(chunkingStrategyFromRawValue("vad"), ChunkingStrategy::vad);
  EXPECT_EQ(chunkingStrategyFromRawValue("none"), ChunkingStrategy::none);
  // Matching is by exact case.
  EXPECT_FALSE(chunkingStrategyFromRawValue("VAD"));
}

// Nine fields are missing from the list: language, the two maximum fields, prompt and prefix
// tokens, the chunking strategy and the three beam fields. Empty lists are not absent:
// clipTimestamps and supressTokens are still written.
TEST(DecodingOptionsTest, DefaultJSONLeavesOutAbsentOptionalFields) {
  JSON json = DecodingOptions();
  EXPECT_EQ(keysOf(json),
            (std::vector<std::string>{"verbose", "task", "temperature", "temperatureIncrementOnFallback",
                                      "temperatureFallbackCount", "sampleLength", "topK", "usePrefillPrompt",
                                      "usePrefillCache", "detectLanguage", "skipSpecialTokens", "withoutTimestamps",
                                      "wordTimestamps", "clipTimestamps", "windowClipTime", "suppressBlank",
                                      "supressTokens", "compressionRatioThreshold", "logProbThreshold",
                                      "firstTokenLogProbThreshold", "noSpeechThreshold", "concurrentWorkerCount"}));
  std::string text = json.dump();
  // The task is an object with one key and an empty object as its value, not a plain string; a
  // plain string is refused when read.
  EXPECT_NE(text.find(R"("task":{"transcribe":{}})"), std::string::npos);
  // The key's spelling is part of the written form, and the reading tests use the same one, so
  // writer and reader have to agree on it.
  EXPECT_NE(text.find(R"("supressTokens":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("concurrentWorkerCount":16)"), std::string::npos);
}

TEST(DecodingOptionsTest, EveryFieldSetWritesEveryKeyInFieldOrder) {
  JSON json = everyFieldSet();
  EXPECT_EQ(keysOf(json),
            (std::vector<std::string>{
                "verbose", "task", "language", "temperature", "temperatureIncrementOnFallback",
                "temperatureFallbackCount", "sampleLength", "topK", "usePrefillPrompt", "usePrefillCache",
                "detectLanguage", "skipSpecialTokens", "withoutTimestamps", "wordTimestamps", "maxInitialTimestamp",
                "maxWindowSeek", "clipTimestamps", "windowClipTime", "promptTokens", "prefixTokens", "suppressBlank",
                "supressTokens", "compressionRatioThreshold", "logProbThreshold", "firstTokenLogProbThreshold",
                "noSpeechThreshold", "concurrentWorkerCount", "chunkingStrategy", "beamSize", "patience",
                "lengthPenalty"}));
  EXPECT_EQ(json["task"].dump(), R"({"translate":{}})");
  EXPECT_EQ(json["chunkingStrategy"], "vad");
}

TEST(DecodingOptionsTest, JSONReadsBackToAnEqualValue) {
  // The second value takes the optional fields through text and back, and floats such as 0.4f have
  // to compare equal after the trip.
  for (const DecodingOptions& options : {DecodingOptions(), everyFieldSet()}) {
    EXPECT_EQ(decodeJSON<DecodingOptions>(JSON(options).dump()), options);
    // Indented output must read the same as the compact form.
    EXPECT_EQ(decodeJSON<DecodingOptions>(JSON(options).dump(2)), options);
  }
}

// Options written before beam search existed read as greedy decoding; beam fields at their defaults are
// not written, so greedy options keep that form.
TEST(DecodingOptionsTest, BeamSearchFieldsAreWrittenOnlyWhenTheyDifferFromGreedyDecoding) {
  DecodingOptions beam;
  beam.beamSize = 5;
  JSON json = beam;
  EXPECT_EQ(json["beamSize"], 5);
  EXPECT_FALSE(json.contains("patience"));
  EXPECT_FALSE(json.contains("lengthPenalty"));
  EXPECT_EQ(fromJSON<DecodingOptions>(json), beam);
  // Without beamSize the object is what default options write, so it must read as the default
  // value and not fail over a missing key.
  json.erase("beamSize");
  EXPECT_EQ(fromJSON<DecodingOptions>(json), DecodingOptions());
  // A beam size alone is not enough: with beamSize 5 the answer is true for 0.0 and false for 0.2,
  // and default options answer false even for 0.0.
  EXPECT_TRUE(beam.usesBeamSearch(0.0f));
  EXPECT_FALSE(beam.usesBeamSearch(0.2f));
  EXPECT_FALSE(DecodingOptions().usesBeamSearch(0.0f));
}

// The default object carries detectLanguage false. Constructing with usePrefillPrompt false would
// derive true, but reading must keep the stored false, or saved options would change on loading.
TEST(DecodingOptionsTest, ReadingAppliesNoConstructionRule) {
  JSON json = DecodingOptions();
  json["usePrefillPrompt"] = false;
  EXPECT_FALSE(fromJSON<DecodingOptions>(json).detectLanguage);
}

// Messages carry the path to the value, down to the list index: 4294967296 is 2 to the power 32
// and sits second in its list, hence supressTokens[1]. A missing key has no value to point at, so
// its message names the key instead. An unknown task name gives the same message as no key or two
// keys.
TEST(DecodingOptionsTest, ReadingFailsNamingTheKeyAtFault) {
  struct Row {
    const char* name;
    std::function<void(JSON&)> spoil;
    JSONDecodingError::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {"missing required key", [](JSON& j) { j.erase("topK"); }, JSONDecodingError::Kind::keyNotFound,
       "Invalid JSON: No value associated with key \"topK\"."},
      {"wrong kind", [](JSON& j) { j["temperature"] = "hot"; }, JSONDecodingError::Kind::typeMismatch,
       "Invalid JSON at temperature: Expected a number but found string."},
      {"null for a required key", [](JSON& j) { j["verbose"] = nullptr; }, JSONDecodingError::Kind::valueNotFound,
       "Invalid JSON at verbose: Expected a value but found null."},
      {"fraction for an integer", [](JSON& j) { j["sampleLength"] = 2.5; }, JSONDecodingError::Kind::typeMismatch,
       "Invalid JSON at sampleLength: Expected an integer but found number."},
      {"token id beyond 32 bits", [](JSON& j) { j["supressTokens"] = {1, 4294967296LL}; },
       JSONDecodingError::Kind::dataCorrupted,
       "Invalid JSON at supressTokens[1]: Number 4294967296 does not fit in the integer type."},
      {"task without keys", [](JSON& j) { j["task"] = JSON::object(); }, JSONDecodingError::Kind::typeMismatch,
       "Invalid JSON at task: Invalid number of keys found, expected one."},
      {"task with two keys", [](JSON& j) { j["task"] = {{"transcribe", JSON::object()}, {"translate", JSON::object()}}; },
       JSONDecodingError::Kind::typeMismatch, "Invalid JSON at task: Invalid number of keys found, expected one."},
      {"unknown task", [](JSON& j) { j["task"] = {{"summarise", JSON::object()}}; },
       JSONDecodingError::Kind::typeMismatch, "Invalid JSON at task: Invalid number of keys found, expected one."},
      {"task as text", [](JSON& j) { j["task"] = "transcribe"; }, JSONDecodingError::Kind::typeMismatch,
       "Invalid JSON at task: Expected an object but found string."},
      {"unknown chunking strategy", [](JSON& j) { j["chunkingStrategy"] = "silence"; },
       JSONDecodingError::Kind::dataCorrupted,
       "Invalid JSON at chunkingStrategy: Cannot initialize ChunkingStrategy from invalid String value silence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row spoils a fresh, valid object, so the error can come only from that row's change.
    JSON json = DecodingOptions();
    row.spoil(json);
    auto error = decodingErrorOf([&] { (void)fromJSON<DecodingOptions>(json); });
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_STREQ(error.what(), row.message);
  }
  // The top-level value is checked too: an array in place of the object is a type mismatch.
  EXPECT_EQ(decodingErrorOf([&] { (void)fromJSON<DecodingOptions>(JSON::array()); }).kind(),
            JSONDecodingError::Kind::typeMismatch);
}

TEST(DecodingOptionsTest, MalformedTextFailsWithTheParserMessage) {
  // The text breaks off inside the literal true, so parsing fails before any field is looked at.
  auto error = decodingErrorOf([] { (void)decodeJSON<DecodingOptions>(R"({"verbose": tru)"); });
  EXPECT_EQ(error.kind(), JSONDecodingError::Kind::dataCorrupted);
  EXPECT_NE(std::string(error.what()).find("not valid JSON"), std::string::npos);
}

// Times are multiplied by 16000 and paired as start and end. An odd count leaves the last start
// open, and contentFrames closes it: 0, 10, 20 gives 0 to 160000 and 320000 to 480000. An empty
// list covers everything from 0. With 3.125e-05 the product is 0.5 and becomes 1, where rounding
// to even would give 0. Negative positions are kept, not clamped to 0.
TEST(DecodingOptionsTest, PrepareSeekClipsPairsSamplePositions) {
  struct Row {
    std::vector<float> clipTimestamps;
    int64_t contentFrames;
    std::vector<SeekClip> expected;
  };
  const Row rows[] = {
      {{}, 480000, {{0, 480000}}},
      {{1.5f}, 480000, {{24000, 480000}}},
      {{0, 10, 20}, 480000, {{0, 160000}, {320000, 480000}}},
      {{0.5f, 1.0f}, 480000, {{8000, 16000}}},
      // t × 16000 lands exactly on a half: rounded away from zero.
      {{3.125e-05f, 0.00015625f}, 10, {{1, 3}}},
      {{-3.125e-05f}, 10, {{-1, 10}}},
  };
  for (const auto& row : rows) {
    DecodingOptions options;
    options.clipTimestamps = row.clipTimestamps;
    EXPECT_EQ(options.prepareSeekClips(row.contentFrames), row.expected);
  }
}

TEST(DecodingOptionsTest, PrepareSeekClipsRejectsTimestampsWithoutASamplePosition) {
  // 1e30 is finite, but times 16000 it is about 1.6e34, far beyond the 64-bit limit of roughly
  // 9.2e18. Converting such a float, or NaN or infinity, to an integer is undefined in C++, so the
  // check has to come before the conversion.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f,
                    -1e30f}) {
    DecodingOptions options;
    // The valid 0.0 comes first, so the bad value is the end of a pair and not its start.
    options.clipTimestamps = {0.0f, bad};
    try {
      (void)options.prepareSeekClips(480000);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const WhisperError& error) {
      EXPECT_EQ(error.errorCase(), WhisperError::Case::transcriptionFailed);
      EXPECT_NE(error.message().find("Clip timestamp"), std::string::npos) << error.message();
    }
  }
}

}  // namespace
}  // namespace veltran
