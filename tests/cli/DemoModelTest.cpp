// The bundled demonstration model (models/demo-en, trained on synthetic speech) transcribes the bundled
// sample with default options: the words must be the spoken ones (case and punctuation aside), and the
// segments must lie in order inside the recording.
#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"

using namespace clitest;

namespace {

// Lower-case words without punctuation, so that only recognition errors count.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c == ' ' && !word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The folder is complete as the repository holds it: its tokenizer is the generator's English-only
// vocabulary, byte for byte, so no network is needed.
TEST(DemoModelTest, TheBundledTokenizerIsTheGeneratedVocabulary) {
  const fs::path bundled = fs::path(VELTRAN_SOURCE_DIR) / "models/demo-en/tokenizer.json";
  ASSERT_TRUE(fs::is_regular_file(bundled));
  EXPECT_TRUE(readText(bundled) == readText(tokenizer_test_data::whisperTokenizerJson(true)))
      << "remake it: node tools/make-tokenizer-json.mjs models/demo-en/tokenizer.json --english-only";
}

TEST(DemoModelTest, TranscribesTheBundledSampleWordForWord) {
  const fs::path source = VELTRAN_SOURCE_DIR;
  testsupport::TemporaryFolder folder("veltran-demo-model");
  // An unreachable service: the folder must be enough on its own.
  RunResult run = veltran({"transcribe", (source / "samples/sample-en.flac").string(), "--model-path",
                           (source / "models/demo-en").string(), "--endpoint", "http://127.0.0.1:9", "--format",
                           "json", "--output-dir", folder.path().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json result = nlohmann::json::parse(readText(folder.path() / "sample-en.json"));

  EXPECT_EQ(wordsOf(result["text"]), wordsOf("The quick brown fox jumps over the lazy dog. Speech recognition turns "
                                             "spoken words into written text. Veltran reads the audio, encodes it "
                                             "and decodes the text one token at a time."))
      << result["text"];
  double previousEnd = 0;
  for (const auto& segment : result["segments"]) {
    double start = segment["start"], end = segment["end"];
    EXPECT_LE(previousEnd, start + 1e-6) << segment.dump();
    EXPECT_LT(start, end) << segment.dump();
    EXPECT_LE(end, 13.5) << segment.dump();  // the sample is 13 s long
    previousEnd = end;
  }
}

}  // namespace
