// The bundled demo model (models/demo-en, trained on synthetic espeak-ng speech by tools/train/) run by
// the veltran binary with default decoding options: it must print the bundled sample's words, and the
// words of a sentence it has never heard, spoken by the same synthesiser.
#include <gtest/gtest.h>

#include <cctype>

#include "cli/CliTestSupport.h"

using namespace clitest;

namespace {

const fs::path kSourceDir = VELTRAN_SOURCE_DIR;
const fs::path kDemoModel = kSourceDir / "models" / "demo-en";

// Lower-case words without punctuation: what a listener would check.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> result;
  std::string word;
  for (char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      result.push_back(word);
      word.clear();
    }
  }
  return result;
}

std::string transcribeWithDefaults(const fs::path& audio) {
  RunResult run = veltran({"transcribe", audio.string(), "--model-path", kDemoModel.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(DemoModelTest, PrintsTheBundledSamplesSentences) {
  // The text samples/make-sample.sh speaks.
  const std::string spoken =
      "The quick brown fox jumps over the lazy dog. Speech recognition turns spoken words into written text. "
      "Veltran reads the audio, encodes it and decodes the text one token at a time.";
  EXPECT_EQ(words(transcribeWithDefaults(kSourceDir / "samples" / "sample-en.flac")), words(spoken));
}

TEST(DemoModelTest, PrintsTheWordsOfASentenceItNeverHeard) {
  if (!testsupport::hasProgram("espeak-ng") || !testsupport::hasProgram("sox"))
    GTEST_SKIP() << "espeak-ng and sox are needed to make the recording";
  testsupport::TemporaryFolder folder("veltran-demo-model");
  // Words of the training vocabulary in an order no training sentence is likely to have had.
  const std::string spoken = "The water was cold and the children played in the park.";
  const fs::path audio = folder.file("unheard.wav");
  writeSpeech(audio, spoken);
  EXPECT_EQ(words(transcribeWithDefaults(audio)), words(spoken));
}

}  // namespace
