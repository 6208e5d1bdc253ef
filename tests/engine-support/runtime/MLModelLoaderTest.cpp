// Loading model folders: every malformed case fails with a message naming the file and the problem.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine-support/runtime/MLModel.h"
#include "support/ExpectError.h"
#include "support/TestModels.h"

namespace fs = std::filesystem;
using quorvane::MLModel;
using quorvane::MLModelError;

namespace {

// The claimed length is separate from the header so that a case can write a length that does not
// match.
void writeRawSafetensors(const fs::path& file, const std::string& header, size_t dataBytes, uint64_t claimedLength) {
  std::ofstream out(file, std::ios::binary);
  // The length goes out as 8 bytes, lowest first, whatever the byte order of the machine: 1 << 20
  // becomes 00 00 10 followed by five zero bytes.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((claimedLength >> (8 * i)) & 0xff));
  out << header << std::string(dataBytes, '\0');
}

// Damage: replaces the weights with this header followed by `dataBytes` zero bytes.
std::function<void(const fs::path&)> weightsWithHeader(std::string header, size_t dataBytes) {
  // The captures are copies because the returned function is stored in kCases and runs long after
  // these parameters are gone.
  return [=](const fs::path& m) { writeRawSafetensors(m / "weights.safetensors", header, dataBytes, header.size()); };
}

void editDescription(const fs::path& model, const std::function<void(nlohmann::json&)>& edit) {
  // The temporary stream closes at the end of this statement, so the file is no longer open for
  // reading when it is rewritten below.
  nlohmann::json json = nlohmann::json::parse(std::ifstream(model / "model.json"));
  edit(json);
  // This temporary is destroyed at the semicolon, which flushes the file before a test loads the
  // model.
  std::ofstream(model / "model.json") << json.dump();
}

// The damage is applied to a valid model written just before, so each case has a single cause, and
// the message must contain both strings.
struct MalformedCase {
  const char* name;
  std::function<void(const fs::path& model)> damage;
  const char* file;     // the file the message must name
  const char* problem;  // and a part of the problem it must state
};

// The cases that edit features address them by position: inputs[0] must be input_ids, inputs[2]
// key_cache and outputs[0] logits, so reordering the generated description breaks them. The
// numbers in the messages follow from the damage: 8 length bytes plus "{}" make the file size 10,
// and four F32 values need 16 bytes where only 8 are given.
const MalformedCase kCases[] = {
    {"missing folder", [](const fs::path& m) { fs::remove_all(m); }, "text_decoder.mlmodelc", "model not found"},
    {"missing description", [](const fs::path& m) { fs::remove(m / "model.json"); }, "model.json", "file not found"},
    {"description not JSON", [](const fs::path& m) { std::ofstream(m / "model.json") << "{\"kind\": "; },
     "model.json", "not a JSON object"},
    {"unknown kind", [](const fs::path& m) { editDescription(m, [](auto& j) { j["kind"] = "vocoder"; }); },
     "model.json", "unknown model kind \"vocoder\""},
    {"missing hyper-parameter",
     [](const fs::path& m) { editDescription(m, [](auto& j) { j["hyper_parameters"].erase("n_vocab"); }); },
     "model.json", "hyper-parameter n_vocab is missing"},
    {"feature shape disagrees with hyper-parameters",
     [](const fs::path& m) { editDescription(m, [](auto& j) { j["inputs"][2]["shape"] = {1, 7, 1, 8}; }); },
     "model.json", "input key_cache has shape [1, 7, 1, 8], expected [1, 32, 1, 8]"},
    {"input element type the kind cannot read",
     [](const fs::path& m) { editDescription(m, [](auto& j) { j["inputs"][2]["dtype"] = "float32"; }); },
     "model.json", "input key_cache holds float32 elements, expected float16"},
    {"integer input declared as float",
     [](const fs::path& m) { editDescription(m, [](auto& j) { j["inputs"][0]["dtype"] = "float16"; }); },
     "model.json", "input input_ids holds float16 elements, expected int32"},
    {"output element type the kind cannot write",
     [](const fs::path& m) { editDescription(m, [](auto& j) { j["outputs"][0]["dtype"] = "int32"; }); },
     "model.json", "output logits holds int32 elements, expected float16 or float32"},
    {"missing weights", [](const fs::path& m) { fs::remove(m / "weights.safetensors"); }, "weights.safetensors",
     "No such file or directory"},
    {"weights shorter than a header", [](const fs::path& m) { std::ofstream(m / "weights.safetensors") << "abc"; },
     "weights.safetensors", "too short"},
    {"header length beyond the file",
     [](const fs::path& m) { writeRawSafetensors(m / "weights.safetensors", "{}", 0, 1u << 20); },
     "weights.safetensors", "header length 1048576 exceeds the file size 10"},
    {"header not JSON", [](const fs::path& m) { writeRawSafetensors(m / "weights.safetensors", "[1,", 0, 3); },
     "weights.safetensors", "header is not a JSON object"},
    {"offsets beyond the data",
     weightsWithHeader(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8),
     "weights.safetensors", "tensor a has data_offsets [0, 16) outside the data of 8 bytes"},
    {"shape disagrees with its bytes",
     weightsWithHeader(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,8]}})", 8),
     "weights.safetensors", "tensor a has shape [4] that does not match its 8 data bytes"},
    {"unsupported dtype",
     weightsWithHeader(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})", 8),
     "weights.safetensors", "unsupported dtype \"F64\""},
};

// GoogleTest builds a new fixture object for each test, so every test has its own temporary folder
// and none sees another's models.
class MLModelLoaderTest : public ::testing::Test {
 protected:
  fs::path writeDecoder(std::vector<testmodels::Tensor> tensors) {
    return testmodels::writeModel(folder.path(), "text_decoder", dims, tensors);
  }
  testmodels::TempFolder folder;
  testmodels::Dimensions dims;
};

TEST_F(MLModelLoaderTest, MalformedFoldersFailNamingFileAndProblem) {
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.name);
    // The model is written anew for every case, since the previous one was damaged.
    fs::path model = writeDecoder(testmodels::randomWeights("text_decoder", dims, 1));
    testCase.damage(model);
    testsupport::expectErrorMentioning<MLModelError>([&] { MLModel::load(model); }, testCase.file, testCase.problem);
    // Removing the folder keeps leftovers of one case out of the next. After the missing-folder
    // case there is nothing to remove, which remove_all does not treat as an error.
    fs::remove_all(model);
  }
}

TEST_F(MLModelLoaderTest, MissingOrMisshapenTensorIsNamed) {
  auto tensors = testmodels::randomWeights("text_decoder", dims, 1);
  // Only this one bias is dropped, so the message must single it out among all the other tensors.
  std::erase_if(tensors, [](const auto& t) { return t.name == "model.decoder.layers.1.encoder_attn.v_proj.bias"; });
  testsupport::expectErrorMentioning<MLModelError>(
      [&] { MLModel::load(writeDecoder(tensors)); },
      "weights.safetensors: missing tensor model.decoder.layers.1.encoder_attn.v_proj.bias");

  // A fresh set brings the erased bias back; otherwise the load could fail over that tensor and
  // never report the shape.
  tensors = testmodels::randomWeights("text_decoder", dims, 1);
  // The swapped shape still has 16 * 40 = 640 elements, so it matches its byte count and only the
  // comparison with the shape the model expects can catch it.
  testmodels::find(tensors, "model.decoder.embed_tokens.weight").shape = {dims.textState, dims.vocab};
  testsupport::expectErrorMentioning<MLModelError>(
      [&] { MLModel::load(writeDecoder(tensors)); },
      "weights.safetensors: tensor model.decoder.embed_tokens.weight has shape [16, 40], expected [40, 16]");
}

TEST_F(MLModelLoaderTest, LoadsDescriptionAndRecordsComputeUnits) {
  fs::path model = writeDecoder(testmodels::randomWeights("text_decoder", dims, 1));
  // The units are passed explicitly so that the next check can show the loaded model hands back
  // what the caller asked for.
  auto loaded = MLModel::load(model, {quorvane::MLComputeUnits::cpuAndNeuralEngine});
  EXPECT_EQ(loaded->configuration().computeUnits, quorvane::MLComputeUnits::cpuAndNeuralEngine);
  const auto& description = loaded->modelDescription();
  EXPECT_EQ(description.kind, "text_decoder");
  // These numbers are written out, not computed from dims, so a change to the default test
  // dimensions has to be carried over here.
  EXPECT_EQ(description.inputDescriptionsByName.at("key_cache").shapeConstraint, (std::vector<int>{1, 32, 1, 8}));
  EXPECT_EQ(description.inputDescriptionsByName.at("key_cache").dataType, quorvane::MLMultiArrayDataType::float16);
  EXPECT_EQ(description.outputDescriptionsByName.at("logits").shapeConstraint, (std::vector<int>{1, 1, 40}));
  EXPECT_EQ(description.hyperParameters["n_text_layer"], 2);
}

TEST_F(MLModelLoaderTest, LoadsPackageFormWithWeightsInsideThePackage) {
  const fs::path package = folder.path() / "MelSpectrogram.mlpackage";
  const fs::path modelFile = package / "Data/com.apple.CoreML/model.mlmodel";
  // Creating the weights folder also creates its parents, including the one that receives the
  // model file.
  fs::create_directories(modelFile.parent_path() / "weights");
  auto description = testmodels::description("mel_spectrogram", dims);
  std::ofstream(modelFile) << description.dump();
  testmodels::writeSafetensors(modelFile.parent_path() / "weights/weights.safetensors",
                               testmodels::randomWeights("mel_spectrogram", dims, 1));
  // The same package is loaded twice, first through the model file inside it and then through its
  // top folder; both must lead to the same description.
  EXPECT_EQ(MLModel::load(modelFile)->modelDescription().kind, "mel_spectrogram");
  EXPECT_EQ(MLModel::load(package)->modelDescription().kind, "mel_spectrogram");

  // No file of this name is written, so the expected message shows that the name itself is
  // refused, not that opening the file failed.
  description["weights"] = "../../outside.safetensors";
  // Opening the stream truncates the earlier description, so only the changed one remains.
  std::ofstream(modelFile) << description.dump();
  testsupport::expectErrorMentioning<MLModelError>([&] { MLModel::load(modelFile); },
                                                   "model.mlmodel: \"weights\" must name a file inside the package");
}

TEST_F(MLModelLoaderTest, PredictionChecksCancellationAndInputs) {
  auto model = MLModel::load(testmodels::writeModel(folder.path(), "mel_spectrogram", dims,
                                                    testmodels::randomWeights("mel_spectrogram", dims, 1)));
  auto audio = std::make_shared<quorvane::MLMultiArray>(std::vector<int>{dims.samples()},
                                                       quorvane::MLMultiArrayDataType::float32);
  std::stop_source stop;
  // The stop is requested before any prediction starts, so the outcome does not depend on timing.
  stop.request_stop();
  // The exception must leave the call itself; one stored in a result and raised later would not
  // satisfy this check.
  EXPECT_THROW(quorvane::asyncPrediction(*model, quorvane::MLFeatureProvider({{"audio", audio}}), stop.get_token()),
               quorvane::MLCancellationError);
  // The audio has the right shape and type, so cancellation is the only reason for this call to
  // fail.
  EXPECT_THROW(model->prediction(quorvane::MLFeatureProvider({{"audio", audio}}), stop.get_token()),
               quorvane::MLCancellationError);

  // The empty braces pass a stop token without a source, which can never request a stop, so these
  // failures come from the inputs alone.
  auto check = [&](quorvane::MLFeatureProvider inputs, const std::string& expected) {
    testsupport::expectErrorMentioning<std::runtime_error>([&] { model->prediction(inputs, {}); }, expected);
  };
  check({}, "Missing input feature audio");
  // The element type is right here and only the shape is wrong, so the message has to be about the
  // shape.
  check({{{"audio", std::make_shared<quorvane::MLMultiArray>(std::vector<int>{5}, quorvane::MLMultiArrayDataType::float32)}}},
        "Input feature audio has shape [5], expected [3200]");
  // Here the shape is right and only the type is wrong. The literal 3200 has to equal
  // dims.samples(), or the shape would be at fault too.
  check({{{"audio", std::make_shared<quorvane::MLMultiArray>(std::vector<int>{3200}, quorvane::MLMultiArrayDataType::int32)}}},
        "Input feature audio holds int32 elements, expected float32");
}

}  // namespace
