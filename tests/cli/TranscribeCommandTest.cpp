// veltran transcribe and detect-language, run as a subprocess on spoken recordings and generated micro
// models: every output format, several inputs with failures among them, bad models and usage errors.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"

using namespace clitest;

namespace {

class TranscribeCommandTest : public SpokenSuite {
 protected:
  // Makes the recordings and the model once for the suite, or nothing at all when makeSuiteFolder
  // returns false. The sox effect plays the file once and then repeats it 12 times, so long.wav is
  // 13 copies of hello.wav.
  static void SetUpTestSuite() {
    if (!makeSuiteFolder("veltran-cli-transcribe")) return;
    writeSpeech(path("hello.wav"), "Hello there, this is a test of the command line tool.");
    writeSpeech(path("numbers.flac"), "One two three four five.");
    makeMicroModel(path("model"));
    // Two 30-second windows, so that progress has a step between start and end.
    testsupport::runProgram({"sox", path("hello.wav"), path("long.wav"), "repeat", "12"});
  }

  // Puts the suite's model and the decoding options before the caller's arguments. Tests that need
  // another model or a faulty command line spell out the whole list instead.
  static std::vector<std::string> transcribe(const std::vector<std::string>& arguments) {
    return joined(joined({"transcribe", "--model-path", path("model")}, kKeepFirstDecoding), arguments);
  }
};

TEST_F(TranscribeCommandTest, WritesEveryFormatNamedAfterTheInputAndTheyAgree) {
  testsupport::TemporaryFolder out;
  RunResult run = veltran(transcribe({path("hello.wav"), "--format", "txt,json,srt,vtt", "--output-dir", out.path()}));
  ASSERT_EQ(run.status, 0) << run.err;
  // With an output folder the text goes to files, and standard output stays empty.
  EXPECT_EQ(run.out, "");

  nlohmann::json json = nlohmann::json::parse(readText(out.path() / "hello.json"));
  ASSERT_FALSE(json["segments"].empty());
  std::string text = json["text"];
  ASSERT_FALSE(text.empty()) << "the micro model should decode some (meaningless) text";
  // The text file drops the leading blanks of the JSON text and ends with a line break.
  EXPECT_EQ(readText(out.path() / "hello.txt"), text.substr(text.find_first_not_of(' ')) + "\n");

  std::string srt = readText(out.path() / "hello.srt");
  std::string vtt = readText(out.path() / "hello.vtt");
  // A match at position 0 is the start of the file, so the first cue must be numbered 1 with
  // nothing before it.
  EXPECT_EQ(srt.rfind("1\n", 0), 0u) << srt;
  EXPECT_NE(srt.find(" --> "), std::string::npos);
  EXPECT_EQ(vtt.rfind("WEBVTT\n\n", 0), 0u) << vtt;
  // One cue per segment that shows any text in both subtitle files, with that text (no special tokens).
  std::vector<std::string> shown;
  for (const auto& segment : json["segments"]) {
    // Removes tokens written as <|...|>, so a segment such as "<|0.00|> Hello<|2.00|>" becomes "
    // Hello". One that consists of tokens alone leaves nothing to show and must have no cue.
    std::string segmentText = std::regex_replace(segment["text"].get<std::string>(), std::regex("<\\|[^|]*\\|>"), "");
    if (segmentText.find_first_not_of(' ') != std::string::npos) shown.push_back(segmentText);
  }
  ASSERT_FALSE(shown.empty());
  std::string lastText = shown.back();
  // Each cue has one timing line, so counting the arrows counts the cues in both formats, whatever
  // their headers and numbering look like.
  auto cues = [](const std::string& subtitles) {
    size_t count = 0;
    for (size_t at = subtitles.find(" --> "); at != std::string::npos; at = subtitles.find(" --> ", at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(cues(srt), shown.size()) << srt;
  EXPECT_EQ(cues(vtt), shown.size()) << vtt;
  EXPECT_NE(srt.find(lastText), std::string::npos);
  EXPECT_NE(vtt.find(lastText), std::string::npos);
}

TEST_F(TranscribeCommandTest, TextGoesToStandardOutputByDefaultWithTheReportOnStandardError) {
  testsupport::TemporaryFolder out;
  RunResult files = veltran(transcribe({path("hello.wav"), "--output-dir", out.path()}));
  RunResult printed = veltran(transcribe({path("hello.wav"), "--report"}));
  ASSERT_EQ(printed.status, 0) << printed.err;
  ASSERT_EQ(files.status, 0) << files.err;
  // The two runs decode the same recording separately, so equality relies on the model giving the
  // same text each time. It also shows that the report does not leak into standard output.
  EXPECT_EQ(printed.out, readText(out.path() / "hello.txt"));
  EXPECT_FALSE(printed.out.empty());
  EXPECT_NE(printed.err.find("---- Transcription Timings ----"), std::string::npos) << printed.err;
  EXPECT_NE(printed.err.find("Real Time Factor:"), std::string::npos);
}

TEST_F(TranscribeCommandTest, SpecialTokensStayOutOfTextAndSubtitlesUnlessKept) {
  testsupport::TemporaryFolder plain, kept;
  // The list ends with an option that still lacks its value, so whatever is joined to it must
  // begin with the folder.
  const std::vector<std::string> everyFormat = {path("hello.wav"), "--format", "txt,json,srt,vtt", "--output-dir"};
  RunResult plainRun = veltran(transcribe(joined(everyFormat, {plain.path()})));
  RunResult keptRun = veltran(transcribe(joined(everyFormat, {kept.path(), "--keep-special-tokens"})));
  RunResult shown = veltran(transcribe({path("hello.wav"), "--format", "srt"}));
  ASSERT_EQ(plainRun.status, 0) << plainRun.err;
  ASSERT_EQ(keptRun.status, 0) << keptRun.err;
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (const char* file : {"hello.txt", "hello.srt", "hello.vtt"})
    EXPECT_EQ(readText(plain.path() / file).find("<|"), std::string::npos) << file << ":\n" << readText(plain.path() / file);
  // A single subtitle format without an output folder is printed, and must match the file byte for
  // byte.
  EXPECT_EQ(shown.out, readText(plain.path() / "hello.srt"));
  // The start token is looked for because it shows that the tokens were kept as decoded, not
  // merely that some "<|" is present.
  for (const char* file : {"hello.srt", "hello.vtt"})
    EXPECT_NE(readText(kept.path() / file).find("<|startoftranscript|>"), std::string::npos) << file;
  // JSON keeps the engine's segments either way.
  nlohmann::json plainJson = nlohmann::json::parse(readText(plain.path() / "hello.json"));
  nlohmann::json keptJson = nlohmann::json::parse(readText(kept.path() / "hello.json"));
  EXPECT_EQ(plainJson["segments"], keptJson["segments"]);
  // This is the run without --keep-special-tokens, so the option affects the text and subtitle
  // files but not the JSON segments.
  EXPECT_NE(plainJson["segments"][0]["text"].get<std::string>().find("<|"), std::string::npos);
}

TEST_F(TranscribeCommandTest, WordTimestampsGiveWordsInJsonAndOneSubtitleCuePerWord) {
  testsupport::TemporaryFolder out;
  RunResult run = veltran(transcribe({path("numbers.flac"), "--word-timestamps", "--format", "json,vtt", "--output-dir", out.path()}));
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json json = nlohmann::json::parse(readText(out.path() / "numbers.json"));
  size_t words = 0;
  for (const auto& segment : json["segments"]) {
    // The key must be present even for a segment that has no words, so that readers of the JSON
    // need not test for it.
    ASSERT_TRUE(segment.contains("words")) << segment.dump();
    words += segment["words"].size();
  }
  // Without this guard the last comparison would hold for a run that found no words and wrote no
  // cues, 0 == 0.
  ASSERT_GT(words, 0u);
  std::string vtt = readText(out.path() / "numbers.vtt");
  size_t cues = 0;
  for (size_t at = vtt.find(" --> "); at != std::string::npos; at = vtt.find(" --> ", at + 1)) ++cues;
  EXPECT_EQ(cues, words);
}

TEST_F(TranscribeCommandTest, OnATerminalProgressNamesTheFileBeingTranscribed) {
  testsupport::TemporaryFolder out;
  // The other tests run without a terminal and see no progress. The long file goes first, so its
  // bar has to end before the second name appears.
  RunResult run = veltranOnTerminal(transcribe({path("long.wav"), path("hello.wav"), "--output-dir", out.path()}));
  ASSERT_EQ(run.status, 0) << run.err;
  size_t first = run.err.find("Transcribing long.wav (1/2) [");
  size_t second = run.err.find("Transcribing hello.wav (2/2) [");
  ASSERT_NE(first, std::string::npos) << run.err;
  ASSERT_NE(second, std::string::npos) << run.err;
  EXPECT_LT(first, second);
  // The long file's bar moves before the file is done.
  bool between = false;
  // Looks at the text between the two names, which belongs to the long file. The number follows
  // the "] " that closes the bar, two characters on, so "] 50%" gives 50. When nothing more is
  // found, npos is larger than any position and ends the loop.
  for (size_t at = run.err.find("] ", first); at < second; at = run.err.find("] ", at + 1)) {
    int percent = std::atoi(run.err.c_str() + at + 2);
    between = between || (percent > 0 && percent < 100);
  }
  EXPECT_TRUE(between) << run.err;
  // Four characters: a carriage return and the three-character terminal sequence that clears to
  // the end of the line. Text printed afterwards then starts on an empty line.
  EXPECT_EQ(run.err.substr(run.err.size() - 4), "\r\033[K") << "the bar is erased at the end";
  EXPECT_TRUE(fs::exists(out.path() / "long.txt"));
  EXPECT_EQ(run.out, "");
}

TEST_F(TranscribeCommandTest, FailingInputsGetOneLineEachAndTheOthersAreStillWritten) {
  testsupport::TemporaryFolder out;
  std::string missing = path("missing.wav");
  std::string garbage = out.file("garbage.mp3");
  std::ofstream(garbage) << "this is not audio at all";
  // The two bad inputs stand between good ones, so numbers.flac is written only if the run carries
  // on after a failure. The results folder does not exist beforehand; the run has to create it.
  RunResult run = veltran(transcribe({path("hello.wav"), missing, garbage, path("numbers.flac"), "--output-dir",
                                out.file("results")}));
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> errors = lines(run.err);
  ASSERT_EQ(errors.size(), 2u) << run.err;
  // The errors come in input order, and each starts with the path as it was given.
  EXPECT_EQ(errors[0].rfind("veltran: " + missing + ": ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("veltran: " + garbage + ": ", 0), 0u) << errors[1];
  EXPECT_TRUE(fs::exists(out.path() / "results" / "hello.txt"));
  EXPECT_TRUE(fs::exists(out.path() / "results" / "numbers.txt"));
  EXPECT_FALSE(fs::exists(out.path() / "results" / "missing.txt"));
  // A failed input must leave no empty or partial file behind that could pass for a transcript.
  EXPECT_FALSE(fs::exists(out.path() / "results" / "garbage.txt"));
}

TEST_F(TranscribeCommandTest, SameNamedInputsNeverOverwriteEachOthersOutputs) {
  testsupport::TemporaryFolder work;
  for (const char* folder : {"a", "b", "c"}) fs::create_directories(work.path() / folder);
  // The names come from the stem, so talk.wav and talk.flac collide although their extensions
  // differ.
  fs::copy_file(path("hello.wav"), work.path() / "a" / "talk.wav");
  fs::copy_file(path("numbers.flac"), work.path() / "b" / "talk.flac");
  fs::copy_file(path("numbers.flac"), work.path() / "c" / "talk-2.flac");
  // The second "talk" must not take "talk-2", which belongs to a later input of the same run.
  const std::vector<std::pair<std::string, std::string>> inputsAndNames = {
      {work.file("a/talk.wav"), "talk"}, {work.file("b/talk.flac"), "talk-3"}, {work.file("c/talk-2.flac"), "talk-2"}};
  RunResult run = veltran(transcribe({inputsAndNames[0].first, inputsAndNames[1].first, inputsAndNames[2].first,
                                      "--format", "txt,json", "--output-dir", work.file("out")}));
  ASSERT_EQ(run.status, 0) << run.err;
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work.path() / "out")) ++files;
  // Three inputs in two formats give six files; an overwritten output would make the number
  // smaller.
  EXPECT_EQ(files, 6u);
  for (const auto& [input, name] : inputsAndNames) {
    // Transcribing the input by itself gives the text its file should hold, which shows that the
    // names are attached to the right recordings and not just present.
    testsupport::TemporaryFolder alone;
    ASSERT_EQ(veltran(transcribe({input, "--format", "txt", "--output-dir", alone.path()})).status, 0);
    std::string aloneName = fs::path(input).stem().string();
    EXPECT_EQ(readText(work.path() / "out" / (name + ".txt")), readText(alone.path() / (aloneName + ".txt"))) << input;
    EXPECT_TRUE(fs::exists(work.path() / "out" / (name + ".json"))) << name;
  }
}

TEST_F(TranscribeCommandTest, BadModelFoldersFailWithOneLineNamingTheFolder) {
  testsupport::TemporaryFolder bad;
  fs::create_directories(bad.path() / "empty");
  fs::create_directories(bad.path() / "broken");
  // The model is copied before it is damaged, because the original serves the other tests of the
  // suite.
  fs::copy(path("model"), bad.path() / "broken", fs::copy_options::recursive);
  std::ofstream(bad.path() / "broken" / "AudioEncoder.mlmodelc" / "model.json") << "{ not json";
  // Three stages of failure: no folder, a folder without a model, and a complete model with one
  // unreadable description. All must end in the same kind of single line.
  for (const std::string& folder : {bad.file("absent"), bad.file("empty"), bad.file("broken")}) {
    RunResult run = veltran({"transcribe", "--model-path", folder, path("hello.wav")});
    EXPECT_EQ(run.status, 1) << folder;
    EXPECT_EQ(run.out, "");
    std::vector<std::string> errors = lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0].rfind("veltran: " + folder + ": ", 0), 0u) << errors[0];
  }
}

TEST_F(TranscribeCommandTest, UsageErrorsExitWithTwoAndTranscribeNothing) {
  // Each transcribe row has one mistake and is otherwise valid, so status 2 can be traced to that
  // mistake. The rows are complete command lines because the last two, an unknown command and no
  // command, have no transcribe in them.
  const std::vector<std::vector<std::string>> cases = {
      {"transcribe", "--model-path", path("model"), "--no-such-option", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--format", "txt,docx", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--task", "summarise", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--language", "klingon", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--clip-timestamps", "1,two", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--logprob-threshold", "low", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--precision", "slow", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--precision", "mel=exact", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--precision", "exact,", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--beam-size", "0", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--patience", "0", path("hello.wav")},
      {"transcribe", "--model-path", path("model"), "--length-penalty", "long", path("hello.wav")},
      {"transcribe", "--model-path", path("model")},
      {"transcribe", "--model", "tiny", "--model-path", path("model"), path("hello.wav")},
      {"no-such-command"},
      {},
  };
  for (const auto& arguments : cases) {
    RunResult run = veltran(arguments);
    // Status 2 marks a wrong command line, while an input or model that fails during the run gives
    // 1, so scripts can tell the two apart.
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments) << run.err;
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(arguments);
    EXPECT_NE(run.err, "") << ::testing::PrintToString(arguments);
  }
}

TEST_F(TranscribeCommandTest, EveryCommandHasHelpListingItsOptions) {
  // Each pair is a command and one word its help must contain. Some commands appear twice, so that
  // --precision is checked in addition to another option.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"transcribe", "--output-dir"}, {"detect-language", "--model-path"}, {"stream", "--language"},
      {"devices", "--help"},          {"download", "--download-base"},     {"models", "--endpoint"},
      {"convert", "--token"},         {"inspect", "MODEL_FOLDER"},         {"run-model", "--input"},
      {"make-test-model", "--seed"},  {"stream", "--precision"},         {"detect-language", "--precision"},
      {"run-model", "--precision"}};
  for (const auto& [command, option] : commands) {
    RunResult run = veltran({command, "--help"});
    EXPECT_EQ(run.status, 0) << command;
    EXPECT_NE(run.out.find(option), std::string::npos) << command << ":\n" << run.out;
  }
}

// --precision reaches each stage, and the engine's log says what the stage really computes with (the
// fast encoder's arithmetic depends on the CPU; the decoder's does not).
TEST_F(TranscribeCommandTest, PrecisionChoosesEachStagesArithmetic) {
  // The last two columns are fragments to find in the log. In the third row the encoder is not
  // named and stays fast, so its log must match that of the second row.
  const struct {
    const char* precision;
    const char* encoder;
    const char* decoder;
  } cases[] = {
      {"exact", "float32 (exact precision)", "float32 over the stored weights (exact precision)"},
      {"fast", "(fast precision)", "8-bit weights, 16-bit cross-attention keys and values"},
      {"decoder=exact", "(fast precision)", "float32 over the stored weights (exact precision)"},
  };
  for (const auto& c : cases) {
    RunResult run =
        veltran(joined({"--log-level", "info"}, transcribe({path("numbers.flac"), "--precision", c.precision})));
    ASSERT_EQ(run.status, 0) << c.precision << run.err;
    // The matches point into run.err and copy nothing, so that string has to stay unchanged until
    // they have been read.
    std::smatch encoder, decoder;
    // The group takes the rest of the line up to the line break, so the checks below cannot be
    // satisfied by a later line about the other stage.
    ASSERT_TRUE(std::regex_search(run.err, encoder, std::regex("The audio encoder computes with ([^\n]*)"))) << run.err;
    ASSERT_TRUE(std::regex_search(run.err, decoder, std::regex("The text decoder computes with ([^\n]*)"))) << run.err;
    EXPECT_NE(encoder[1].str().find(c.encoder), std::string::npos) << c.precision << ": " << encoder[1];
    EXPECT_NE(decoder[1].str().find(c.decoder), std::string::npos) << c.precision << ": " << decoder[1];
  }
}

TEST_F(TranscribeCommandTest, DetectLanguagePrintsTheCodeAndDescendingProbabilities) {
  RunResult run = veltran({"detect-language", "--model-path", path("model"), path("hello.wav")});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> output = lines(run.out);
  // The first line is the detected code, followed by one to five candidates with their
  // probabilities.
  ASSERT_GE(output.size(), 2u) << run.out;
  ASSERT_LE(output.size(), 6u) << run.out;
  std::stringstream best(output[1]);
  std::string code;
  // Starting from 1 lets the loop check the first candidate too: no probability may exceed 1, and
  // after that none may exceed the one before it.
  float previous = 1;
  best >> code;
  EXPECT_EQ(code, output[0]) << "the detected language is the most probable one";
  for (size_t i = 1; i < output.size(); ++i) {
    std::stringstream line(output[i]);
    // If the number is missing from a line the value stays at -1, and if it cannot be read it
    // becomes 0. Both fail the check that it is above 0.
    float probability = -1;
    line >> code >> probability;
    EXPECT_GT(probability, 0) << output[i];
    EXPECT_LE(probability, previous) << output[i];
    previous = probability;
  }
}

TEST_F(TranscribeCommandTest, DetectLanguageFailsOnAnEnglishOnlyModelAndOnAMissingFile) {
  testsupport::TemporaryFolder folder;
  // This model is made for English alone and so has no languages to choose from. The command must
  // say so in one line and not print a guess.
  makeMicroModel(folder.path() / "english", {"--english-only"});
  RunResult english = veltran({"detect-language", "--model-path", folder.file("english"), path("hello.wav")});
  EXPECT_EQ(english.status, 1);
  EXPECT_EQ(lines(english.err).size(), 1u) << english.err;
  // The model is good here, so the error line must name the recording, in the same form that
  // transcribe uses.
  RunResult missing = veltran({"detect-language", "--model-path", path("model"), path("nothing.wav")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("veltran: " + path("nothing.wav") + ": ", 0), 0u) << missing.err;
}

}  // namespace
