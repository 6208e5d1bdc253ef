// Prepared weights: arrays are converted once and read back by later loads; a prepared file is not used
// when it was made from other weights (even ones copied in with the old modification time), for another
// form, or is damaged; a folder that cannot take the file sends it to the cache; processes preparing at
// once leave a usable file; and a model loaded from its prepared file predicts what a fresh load does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "engine-support/runtime/MLModel.h"
#include "engine-support/runtime/PreparedWeights.h"
#include "engine/conversion/WhisperTensors.h"
#include "support/TestModels.h"
#include "support/TestProcess.h"

namespace fs = std::filesystem;
using quorvane::runtime::PreparedWeights;
using veltran::conversion::Tensor;
using veltran::conversion::TensorStorage;

namespace {

const std::string kForm = "test-int8";

class PreparedWeightsTest : public ::testing::Test {
 public:
  void SetUp() override {
    setenv("XDG_CACHE_HOME", (folder.path() / "cache").c_str(), 1);
    writeWeights(1.0f);
  }
  void TearDown() override { unsetenv("XDG_CACHE_HOME"); }

  void writeWeights(float scale) {
    std::vector<float> values(kCount);
    for (size_t i = 0; i < kCount; ++i) values[i] = scale * static_cast<float>(i % 7) - 3.0f;
    veltran::conversion::writeSafetensors(weights, {{"w", Tensor::fromFloats({kCount}, values, TensorStorage::float32)}});
  }

  // The prepared array "w" of the weights as they are now, and whether this load had to make it.
  std::pair<std::vector<int8_t>, bool> load(const std::string& form = kForm) {
    quorvane::SafetensorsFile file(weights);
    PreparedWeights prepared(file, form);
    bool made = false;
    auto array = prepared.array<int8_t>("w", kCount, [&] {
      made = true;
      auto values = file.floats("w", {kCount});
      return std::vector<int8_t>(values.begin(), values.end());
    });
    prepared.save();
    return {std::vector<int8_t>(array.begin(), array.end()), made};
  }

  static constexpr size_t kCount = 1000;
  testsupport::TemporaryFolder folder{"prepared-weights"};
  fs::path weights = folder.path() / "weights.safetensors";
  fs::path besideWeights = PreparedWeights::besideWeights(weights, kForm);
};

TEST_F(PreparedWeightsTest, AnArrayIsMadeOnceAndReadBackByLaterLoads) {
  const auto [first, madeFirst] = load();
  EXPECT_TRUE(madeFirst);
  EXPECT_TRUE(fs::exists(besideWeights));
  const auto [second, madeSecond] = load();
  EXPECT_FALSE(madeSecond);
  EXPECT_EQ(second, first);
  EXPECT_EQ(first[8], -2);  // 8 % 7 − 3
}

TEST_F(PreparedWeightsTest, AFileThatDoesNotMatchTheWeightsOrFormIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(PreparedWeightsTest&)> change;
    std::string form;
    int8_t expectedAt8;
  };
  const Case cases[] = {
      {"weights rewritten", [](PreparedWeightsTest& t) { t.writeWeights(2.0f); }, kForm, -1},
      {"other weights copied in with the old time",
       [](PreparedWeightsTest& t) {
         const auto time = fs::last_write_time(t.weights);
         t.writeWeights(2.0f);
         fs::last_write_time(t.weights, time);
       },
       kForm, -1},
      {"another form", [](PreparedWeightsTest&) {}, "test-other", -2},
      {"prepared file cut short", [](PreparedWeightsTest& t) { fs::resize_file(t.besideWeights, 100); }, kForm, -2},
      {"prepared file overwritten",
       [](PreparedWeightsTest& t) { std::ofstream(t.besideWeights, std::ios::binary) << std::string(4096, '\x7f'); },
       kForm, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeWeights(1.0f);
    load();  // prepared for the original weights and form
    ASSERT_FALSE(load().second);
    c.change(*this);
    const auto [values, made] = load(c.form);
    EXPECT_TRUE(made);
    EXPECT_EQ(values[8], c.expectedAt8);
    EXPECT_FALSE(load(c.form).second);  // and the file made now serves the next load
  }
}

TEST_F(PreparedWeightsTest, AFolderThatCannotTakeTheFileSendsItToTheCache) {
  fs::create_directory(besideWeights);  // a folder where the file should go: the rename into place fails
  EXPECT_TRUE(load().second);
  EXPECT_TRUE(fs::is_regular_file(PreparedWeights::inCache(weights, kForm)));
  EXPECT_TRUE(fs::path(PreparedWeights::inCache(weights, kForm)).string().starts_with((folder.path() / "cache").string()));
  EXPECT_FALSE(load().second);
}

TEST_F(PreparedWeightsTest, ProcessesPreparingAtOnceLeaveAUsableFile) {
  constexpr int kProcesses = 4;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(load().first[8] == -2 ? 0 : 1);
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto [values, made] = load();
  EXPECT_FALSE(made);
  EXPECT_EQ(values[8], -2);
  for (const auto& entry : fs::directory_iterator(folder.path()))
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
}

// The outputs of one prediction of the model at `file` on fixed inputs: int32 inputs all 1 (a valid token,
// position and mask), float inputs a fixed pattern.
std::map<std::string, std::vector<float>> predict(const fs::path& file) {
  auto model = quorvane::MLModel::load(file);
  quorvane::MLFeatureProvider inputs;
  for (const auto& [name, feature] : model->modelDescription().inputDescriptionsByName) {
    auto input = std::make_shared<quorvane::MLMultiArray>(*feature.shapeConstraint, feature.dataType);
    for (size_t i = 0; i < input->count(); ++i)
      input->setValue(i, feature.dataType == quorvane::MLMultiArrayDataType::int32 ? 1.0f : float(i % 13) * 0.1f - 0.6f);
    inputs.set(name, input);
  }
  std::map<std::string, std::vector<float>> outputs;
  const auto predicted = model->prediction(inputs);
  for (const auto& [name, output] : predicted.features())
    for (size_t i = 0; i < output->count(); ++i) outputs[name].push_back(static_cast<float>(output->valueAt(i)));
  return outputs;
}

class PreparedModelTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PreparedModelTest, AModelPredictsTheSameFromItsPreparedFileAndNeverFromAStaleOne) {
  testmodels::TempFolder folder;
  const std::string kind = GetParam();
  const testmodels::Dimensions dims;
  const fs::path first = testmodels::writeModel(folder.path() / "first", kind, dims, testmodels::randomWeights(kind, dims, 7));
  const fs::path second = testmodels::writeModel(folder.path() / "second", kind, dims, testmodels::randomWeights(kind, dims, 8));
  const auto fresh = predict(first);
  EXPECT_EQ(predict(first), fresh);  // now from the prepared file the first load wrote
  const fs::path weights = first / "weights.safetensors";
  const auto time = fs::last_write_time(weights);
  fs::copy_file(second / "weights.safetensors", weights, fs::copy_options::overwrite_existing);
  fs::last_write_time(weights, time);
  const auto replaced = predict(first);
  EXPECT_NE(replaced, fresh);
  EXPECT_EQ(replaced, predict(second));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PreparedModelTest, ::testing::Values("audio_encoder", "text_decoder"));

}  // namespace
