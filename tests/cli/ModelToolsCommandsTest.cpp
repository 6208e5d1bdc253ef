// veltran make-test-model, inspect and run-model as subprocesses: the generated folder is complete and
// reproducible, inspect shows what the runtime reads, and a prediction through .npy files gives what the
// library's own prediction gives.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"
#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/Npy.h"

using namespace clitest;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {

// Generates one micro model folder through the command line and lets the tests share it, since
// they only read it. Set-up records the command's status and output instead of asserting, and the
// first test judges them. The other tests take their models from that folder and write into
// temporary folders of their own. Inspect is checked by its text, and run-model by comparing its
// files with the library's prediction on the same inputs.
class ModelToolsCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testsupport::TemporaryFolder("veltran-cli-model-tools");
    RunResult run = veltran({"make-test-model", (folder_->path() / "micro").string(), "--size", "micro", "--seed", "5"});
    makeStatus_ = run.status;
    makeOutput_ = run.out + run.err;
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  // Valid only between suite set-up and tear-down, because it dereferences the shared folder
  // pointer.
  static fs::path micro() { return folder_->path() / "micro"; }

  static inline testsupport::TemporaryFolder* folder_ = nullptr;
  // Starts at -1 so that a status of 0 can only come from a run that really succeeded.
  static inline int makeStatus_ = -1;
  static inline std::string makeOutput_;
};

TEST_F(ModelToolsCommandsTest, MakeTestModelWritesACompleteReproducibleVariantFolder) {
  ASSERT_EQ(makeStatus_, 0) << makeOutput_;
  for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"})
    EXPECT_TRUE(fs::exists(micro() / (std::string(model) + ".mlmodelc") / "weights.safetensors")) << model;
  nlohmann::json tokenizer = nlohmann::json::parse(readText(micro() / "tokenizer.json"));
  EXPECT_EQ(tokenizer["added_tokens"][0]["content"], "<|endoftext|>");
  EXPECT_TRUE(fs::exists(micro() / "tokenizer_config.json"));

  // Reproducibility is checked by a second run with the suite's size and seed 5, whose decoder
  // weights must match byte for byte. The English-only run has no seed because only the absence of
  // the prefill model is checked there.
  testsupport::TemporaryFolder other;
  RunResult same = veltran({"make-test-model", other.file("same"), "--size", "micro", "--seed", "5"});
  RunResult english = veltran({"make-test-model", other.file("english"), "--size", "micro", "--english-only"});
  ASSERT_EQ(same.status, 0) << same.err;
  ASSERT_EQ(english.status, 0) << english.err;
  EXPECT_EQ(readText(other.path() / "same/TextDecoder.mlmodelc/weights.safetensors"),
            readText(micro() / "TextDecoder.mlmodelc/weights.safetensors"));
  EXPECT_FALSE(fs::exists(other.path() / "english/TextDecoderContextPrefill.mlmodelc"));

  // The folder "same" was filled a few lines above, so this run meets an existing target and must
  // fail with 1. An unknown size is a usage error and gives 2 instead.
  RunResult occupied = veltran({"make-test-model", other.file("same"), "--size", "micro"});
  EXPECT_EQ(occupied.status, 1);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The reason after the path is left open.
  EXPECT_EQ(occupied.err.rfind("veltran: " + other.file("same") + ": ", 0), 0u) << occupied.err;
  EXPECT_EQ(veltran({"make-test-model", other.file("x"), "--size", "huge"}).status, 2);
}

TEST_F(ModelToolsCommandsTest, InspectShowsFeaturesAndHyperParametersOfOneOrAllModels) {
  RunResult all = veltran({"inspect", micro().string()});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("TextDecoder.mlmodelc (text_decoder)\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("TextDecoderContextPrefill.mlmodelc (text_decoder_prefill)\n"), std::string::npos);
  EXPECT_NE(all.out.find("AudioEncoder.mlmodelc (audio_encoder)\n"), std::string::npos);

  RunResult one = veltran({"inspect", (micro() / "MelSpectrogram.mlmodelc").string()});
  ASSERT_EQ(one.status, 0) << one.err;
  std::vector<std::string> output = lines(one.out);
  // Stops the test before the fixed indexes below could read past the end of a shorter output.
  ASSERT_GE(output.size(), 4u);
  EXPECT_EQ(output[0], "MelSpectrogram.mlmodelc (mel_spectrogram)");
  // Splitting on white space keeps the checks independent of column padding. It also splits a
  // shape at its blanks: "[1, 80, 1, 3000]" becomes the four words "[1,", "80,", "1,", "3000]".
  auto words = [](const std::string& line) {
    std::vector<std::string> result;
    std::stringstream stream(line);
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
  };
  EXPECT_EQ(words(output[1]), (std::vector<std::string>{"input", "audio", "[480000]", "float32"}));
  EXPECT_EQ(words(output[2]),
            (std::vector<std::string>{"output", "melspectrogram_features", "[1,", "80,", "1,", "3000]", "float32"}));
  EXPECT_NE(one.out.find("n_vocab"), std::string::npos);
  EXPECT_NE(one.out.find("51865"), std::string::npos);
}

TEST_F(ModelToolsCommandsTest, InspectRejectsWhatIsNoModel) {
  testsupport::TemporaryFolder bad;
  fs::create_directories(bad.path() / "Broken.mlmodelc");
  // The closing brace is left out on purpose, so the file exists but is not valid JSON.
  std::ofstream(bad.path() / "Broken.mlmodelc" / "model.json") << "{\"kind\": \"text_decoder\"";
  // The second path is a folder whose only entry is the broken model. The message must still begin
  // with the path given on the command line, not with that of the model inside.
  for (const std::string& path : {bad.file("absent"), bad.path().string(), bad.file("Broken.mlmodelc")}) {
    RunResult run = veltran({"inspect", path});
    EXPECT_EQ(run.status, 1) << path;
    ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("veltran: " + path + ": ", 0), 0u) << run.err;
  }
}

// Runs the model through the tool (with --precision exact or fast, or the tool's default when none is
// given) and through the library on the matching compute units and the same inputs; every output file
// must hold exactly the library's array (shape, element type and bytes).
void expectToolMatchesLibrary(const fs::path& model, const std::map<std::string, const MLMultiArray*>& inputs,
                              std::optional<std::string> precision = std::nullopt) {
  testsupport::TemporaryFolder work;
  std::vector<std::string> arguments = {"run-model", model.string(), "--output-dir", work.file("out")};
  if (precision) arguments.insert(arguments.end(), {"--precision", *precision});
  // An empty optional never equals "exact", so a call without a precision is compared with the
  // same compute units as "fast".
  const auto units =
      precision == "exact" ? quorvane::MLComputeUnits::cpuOnly : quorvane::MLComputeUnits::cpuAndNeuralEngine;
  quorvane::MLFeatureProvider provider;
  for (const auto& [name, array] : inputs) {
    // The tool reads the array from this file while the library gets a copy of the same array, so
    // both sides start from equal values.
    quorvane::Npy::write(work.path() / (name + ".npy"), *array);
    arguments.insert(arguments.end(), {"--input", name + "=" + work.file(name + ".npy")});
    provider.set(name, std::make_shared<MLMultiArray>(array->copy()));
  }
  RunResult run = veltran(arguments);
  // A failed ASSERT returns from this helper only; the calling test carries on with its next
  // model.
  ASSERT_EQ(run.status, 0) << run.err;

  quorvane::MLFeatureProvider expected =
      quorvane::MLModel::load(model, {.computeUnits = units})->prediction(provider);
  // One printed line per output. The equal count rules out extra lines, and the loop below finds
  // each expected path.
  ASSERT_EQ(lines(run.out).size(), expected.features().size()) << run.out;
  for (const auto& [name, array] : expected.features()) {
    fs::path file = work.path() / "out" / (name + ".npy");
    EXPECT_NE(run.out.find(file.string() + "\n"), std::string::npos) << run.out;
    // Comparing the serialized bytes allows no rounding tolerance, and covers shape and element
    // type along with the values.
    EXPECT_EQ(readText(file), quorvane::Npy::serialize(*array)) << name;
  }
}

TEST_F(ModelToolsCommandsTest, RunModelWritesWhatTheLibraryPredicts) {
  MLMultiArray audio({480000}, MLMultiArrayDataType::float32);
  float* samples = audio.data<float>();
  // The comparison yields 1 or 0 and so switches the sine on and off: samples 0 to 7999 sound,
  // 8000 to 15999 are zero, and the pattern repeats 30 times over the 480000 samples.
  for (int i = 0; i < 480000; ++i) samples[i] = 0.3f * std::sin(float(i) * 0.05f) * float(i % 16000 < 8000);
  expectToolMatchesLibrary(micro() / "MelSpectrogram.mlmodelc", {{"audio", &audio}});

  // Integer inputs (the transcribe task, the German token), half-float outputs.
  MLMultiArray task = MLMultiArray::from({1}, 1);
  MLMultiArray language = MLMultiArray::from({50261}, 1);
  expectToolMatchesLibrary(micro() / "TextDecoderContextPrefill.mlmodelc", {{"task", &task}, {"language", &language}});

  // The encoder on the exact path and on the fast one.
  MLMultiArray mel({1, 80, 1, 3000}, MLMultiArrayDataType::float32);
  for (size_t i = 0; i < mel.count(); ++i) mel.data<float>()[i] = std::sin(float(i) * 0.01f);
  for (std::string precision : {"exact", "fast"}) {
    SCOPED_TRACE(precision);
    expectToolMatchesLibrary(micro() / "AudioEncoder.mlmodelc", {{"melspectrogram_features", &mel}}, precision);
  }
}

TEST_F(ModelToolsCommandsTest, RunModelRefusesBadInputs) {
  testsupport::TemporaryFolder work;
  // A well-formed file with 100 values where the model takes 480000, so only its shape is wrong.
  quorvane::Npy::write(work.path() / "short.npy", MLMultiArray({100}, MLMultiArrayDataType::float32));
  std::string model = (micro() / "MelSpectrogram.mlmodelc").string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // Status 2 stands for a malformed command line, 1 for inputs that fail once they are used. The
  // "gpu" case also passes the short file, which alone gives 1, so expecting 2 requires the option
  // error to win.
  const std::vector<Case> cases = {
      {{"--input", "audio=" + work.file("short.npy")}, 1},        // wrong shape
      {{"--input", "sound=" + work.file("short.npy")}, 1},        // no such input
      {{"--input", "audio=" + work.file("missing.npy")}, 1},      // no such file
      {{"--input", "audio=" + model + "/model.json"}, 1},         // not an .npy file
      {{"--input", "audio"}, 2},                                  // not NAME=FILE
      {{"--input", "audio=" + work.file("short.npy"), "--precision", "gpu"}, 2},  // no such precision
      {{}, 2},                                                    // no input at all
  };
  for (const auto& c : cases) {
    RunResult run = veltran(joined({"run-model", model, "--output-dir", work.file("out")}, c.arguments));
    EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.arguments) << run.err;
    // The cases share one output folder, so a file written by one case would make the later ones
    // fail here too.
    EXPECT_FALSE(fs::exists(work.path() / "out/melspectrogram_features.npy"));
    if (c.status == 1) {
      // The message starts with the model's path even when the input file is at fault.
      EXPECT_EQ(run.err.rfind("veltran: " + model + ": ", 0), 0u) << run.err;
    }
  }
}

}  // namespace
