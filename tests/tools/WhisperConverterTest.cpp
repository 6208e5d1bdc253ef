/*
 * Writes small checkpoints to disk, converts them and inspects the resulting variant folder.
 * FakeCheckpoint holds the dimensions, tensors and config in memory, so a test can damage them
 * before they are written, or damage the files afterwards, and then look at the error text.
 * Failing conversions are also checked for leaving nothing at the destination. The remaining tests
 * cover where the source comes from, either a local folder or a repository served by a local
 * server, and how alignment heads are taken from the generation config.
 */
#include "engine/conversion/WhisperConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/HubServer.h"
#include "tools/TestModelGenerator.h"
#include "tools/TestVariants.h"
#include "engine/conversion/VariantFolder.h"

using namespace veltran::conversion;
using namespace veltran::tools;
using namespace veltran::tools::test_support;
namespace fs = std::filesystem;

namespace {


// A Hugging Face style checkpoint of a generated micro model: every tensor in one model.safetensors
// (plus the tied output projection the variant does not need), config.json, generation_config.json and
// the tokenizer files.
struct FakeCheckpoint {
  // The two members below are computed from dims when the object is created and do not follow
  // later changes to it. A test that edits dims must rebuild both, or the files will contradict
  // each other.
  WhisperDimensions dims = testModelDimensions(ModelSize::micro, false);
  TensorMap tensors = generateTestTensors(dims, 3, TensorStorage::float32);
  nlohmann::json config = dims.checkpointConfig();

  // Writes the current state of the members, so edits to tensors or config have to come before
  // this call. The generation config and the tokenizer are derived from dims, not from config, and
  // stay intact when a test damages config.
  void write(const fs::path& folder) {
    fs::create_directories(folder);
    // The extra tensor goes into a copy, so that the tensors member remains exactly the set a
    // variant should contain and can be counted against the output.
    TensorMap all = tensors;
    all.emplace("proj_out.weight", tensors.at("model.decoder.embed_tokens.weight"));
    writeSafetensors(folder / "model.safetensors", all);
    writeJson(folder / "config.json", config);
    writeJson(folder / "generation_config.json", dims.generationConfig());
    writeSpecialTokenTokenizer(folder / "tokenizer.json", dims);
    // The marker key exists only to show later that this file was copied and not generated anew.
    writeJson(folder / "tokenizer_config.json", {{"tokenizer_class", "WhisperTokenizer"}, {"marker", "copied"}});
  }
};

// Turns the outcome into text for substring matching. A conversion that unexpectedly succeeds
// gives "no error", which then shows in the failed match. Exceptions not derived from
// std::runtime_error pass through and fail the test.
std::string conversionError(const fs::path& checkpoint, const fs::path& destination) {
  try {
    convertCheckpoint(checkpoint, destination);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no error";
}

}  // namespace

TEST(WhisperConverter, SplitsACheckpointIntoAVariantFolder) {
  fs::path root = freshFolder("converter-roundtrip");
  FakeCheckpoint checkpoint;
  checkpoint.write(root / "checkpoint");
  convertCheckpoint(root / "checkpoint", root / "variant");

  nlohmann::json encoder = safetensorsHeader(root / "variant/AudioEncoder.mlmodelc/weights.safetensors");
  nlohmann::json decoder = safetensorsHeader(root / "variant/TextDecoder.mlmodelc/weights.safetensors");
  size_t converted = 0;
  for (const auto& [name, tensor] : checkpoint.tensors) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Any other name is expected in the decoder file.
    const nlohmann::json& header = name.rfind("model.encoder.", 0) == 0 ? encoder : decoder;
    // Fatal, because reading a missing key from a const JSON object is undefined behaviour.
    ASSERT_TRUE(header.contains(name)) << name;
    EXPECT_EQ(header[name]["shape"], tensor.shape) << name;
    EXPECT_EQ(header[name]["dtype"], "F32") << name;
    ++converted;
  }
  // Every expected tensor was found above, so equal totals rule out extra tensors and tensors
  // stored in both files.
  EXPECT_EQ(encoder.size() + decoder.size() - 2, converted);  // each header also holds __metadata__
  EXPECT_FALSE(decoder.contains("proj_out.weight"));

  // The split copies bytes: the decoder file's token table is the checkpoint's.
  std::string decoderBytes = fileBytes(root / "variant/TextDecoder.mlmodelc/weights.safetensors");
  const auto& table = checkpoint.tensors.at("model.decoder.embed_tokens.weight");
  // 4096 bytes are 1024 float32 values, the first 16 rows of 64. A conversion to another storage
  // type would not reproduce them.
  EXPECT_NE(decoderBytes.find(table.bytes.substr(0, 4096)), std::string::npos);

  for (const char* model : {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"}) {
    SCOPED_TRACE(model);
    nlohmann::json hyper = readJson(root / "variant" / (std::string(model) + ".mlmodelc") / "model.json")["hyper_parameters"];
    EXPECT_EQ(hyper, checkpoint.dims.hyperParameters());
  }
  EXPECT_EQ(readJson(root / "variant/TextDecoder.mlmodelc/model.json")["hyper_parameters"]["alignment_heads"],
            nlohmann::json::parse("[[1, 1], [1, 0]]"));
  EXPECT_EQ(readJson(root / "variant/tokenizer_config.json")["marker"], "copied");
  EXPECT_EQ(fileBytes(root / "variant/tokenizer.json"), fileBytes(root / "checkpoint/tokenizer.json"));
  EXPECT_EQ(readJson(root / "variant/config.json"), checkpoint.config);
  EXPECT_TRUE(fs::exists(root / "variant/generation_config.json"));
}

TEST(WhisperConverter, ReadsHyperParametersFromConfig) {
  WhisperDimensions dims = testModelDimensions(ModelSize::base, true);
  WhisperDimensions back = WhisperDimensions::fromCheckpoint(dims.checkpointConfig(), dims.generationConfig(), "c");
  // The round trip alone would miss an error made alike in both directions, so a few values are
  // also compared with literals.
  EXPECT_EQ(back.hyperParameters(), dims.hyperParameters());
  EXPECT_EQ(back.nVocab, 51864);
  EXPECT_EQ(back.nTextLayer, 6);
  EXPECT_EQ(back.nAudioHead, 8);
}

TEST(WhisperConverter, ReportsWhatIsWrongAndLeavesNoOutput) {
  fs::path root = freshFolder("converter-errors");
  struct Case {
    const char* name;
    // Each case uses one of two hooks and leaves the other empty. This one changes the checkpoint
    // in memory before it is written; breakFiles works on the finished folder. For example, 5
    // decoder heads fail because the width of 64 is not a multiple of 5.
    std::function<void(FakeCheckpoint&)> breakCheckpoint;
    std::function<void(const fs::path&)> breakFiles;
    const char* message;
  } cases[] = {
      {"missing tensor", [](FakeCheckpoint& c) { c.tensors.erase("model.decoder.layers.1.fc2.bias"); }, nullptr,
       "lacks tensor model.decoder.layers.1.fc2.bias"},
      {"wrong shape",
       [](FakeCheckpoint& c) { c.tensors["model.encoder.conv1.bias"] = Tensor::fromFloats({3}, {1, 2, 3}, TensorStorage::float32); },
       nullptr, "tensor model.encoder.conv1.bias has shape [3], expected [64]"},
      {"missing config key", [](FakeCheckpoint& c) { c.config.erase("d_model"); }, nullptr, "\"d_model\""},
      {"bad heads", [](FakeCheckpoint& c) { c.config["decoder_attention_heads"] = 5; }, nullptr, "multiple of"},
      {"no config", nullptr, [](const fs::path& f) { fs::remove(f / "config.json"); }, "lacks config.json"},
      {"no weights", nullptr, [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, "lacks model.safetensors"},
      {"shard outside",
       nullptr,
       [](const fs::path& f) {
         // With the single weights file gone, the shard index is what names the weights. Its entry
         // points to the parent folder, which must be refused because shards have to lie beside
         // the index.
         fs::remove(f / "model.safetensors");
         writeJson(f / "model.safetensors.index.json", {{"weight_map", {{"model.encoder.conv1.bias", "../x.safetensors"}}}});
       },
       "not a file name beside it"},
      {"no tokenizer", nullptr, [](const fs::path& f) { fs::remove(f / "tokenizer.json"); }, "lacks tokenizer.json"},
      {"garbage weights", nullptr, [](const fs::path& f) { std::ofstream(f / "model.safetensors") << "garbage!!"; },
       "model.safetensors"},
  };
  int index = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered folders keep the cases apart, so output left by one cannot affect the existence
    // checks of another.
    fs::path checkpointFolder = root / ("checkpoint" + std::to_string(index)), destination = root / ("variant" + std::to_string(index));
    ++index;
    FakeCheckpoint checkpoint;
    // An empty std::function throws when called, hence the test before each hook.
    if (c.breakCheckpoint) c.breakCheckpoint(checkpoint);
    checkpoint.write(checkpointFolder);
    if (c.breakFiles) c.breakFiles(checkpointFolder);
    std::string message = conversionError(checkpointFolder, destination);
    EXPECT_THAT(message, testing::HasSubstr(c.message));
    // Neither the destination nor its .partial sibling may remain, whichever step the conversion
    // failed at.
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(destination.string() + ".partial"));
  }
  EXPECT_THAT(conversionError(root / "absent", root / "out"), testing::HasSubstr("absent not found"));
}

// Checkpoints whose tensors agree with their config.json but whose sizes the architecture cannot run: they
// must be refused before anything is written, not fail at their first load.
TEST(WhisperConverter, SizesTheArchitectureCannotRunAreRefusedBeforeConverting) {
  fs::path root = freshFolder("converter-sizes");
  const struct {
    std::function<void(WhisperDimensions&)> change;
    const char* message;
  } cases[] = {
      {[](WhisperDimensions& d) { d.nTextCtx = 4; },
       "config.json has max_target_positions 4; the decoder needs at least 224 (the positions of its key-value cache)"},
      {[](WhisperDimensions& d) { d.nAudioCtx = 10; },
       "config.json has max_source_positions 10; a Whisper encoder has 1500 (30 seconds of audio)"},
      {[](WhisperDimensions& d) { d.nVocab = 1000; },
       "config.json has vocab_size 1000; a Whisper vocabulary has 51864 (English-only), 51865 (multilingual) or 51866 "
       "(large-v3) tokens"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeCheckpoint checkpoint;
    c.change(checkpoint.dims);
    // Rebuilt after the change so that tensor shapes and config agree. Otherwise the conversion
    // could stop at a shape mismatch and never show that the size itself is refused.
    checkpoint.tensors = generateTestTensors(checkpoint.dims, 3, TensorStorage::float32);
    checkpoint.config = checkpoint.dims.checkpointConfig();
    fs::path source = root / ("checkpoint" + std::to_string(index)), destination = root / ("variant" + std::to_string(index));
    ++index;
    checkpoint.write(source);
    EXPECT_THAT(conversionError(source, destination), testing::HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST(WhisperConverter, FetchesACheckpointByRepositoryIdThenConvertsIt) {
  fs::path root = freshFolder("converter-hub");
  FakeCheckpoint checkpoint;
  // The path below the server's root is the repository id requested later.
  checkpoint.write(root / "server/openai/whisper-micro");
  // Weights in another format that a conversion must not fetch.
  std::ofstream(root / "server/openai/whisper-micro/pytorch_model.bin") << "not needed";
  testsupport::HubServer server(root / "server");
  try {
    server.start();
  } catch (const std::exception& error) {
    // A machine that cannot run the server skips the test, since that says nothing about the
    // converter.
    GTEST_SKIP() << "The local Hub server cannot start: " << error.what();
  }
  CheckpointHub hub;
  hub.downloadBase = root / "base";
  hub.endpoint = server.endpoint();

  convertCheckpointFrom("openai/whisper-micro", root / "fetched", hub);
  // Converting the served folder directly gives the reference: fetching first must not change a
  // byte of the files compared below.
  convertCheckpoint(root / "server/openai/whisper-micro", root / "local");
  for (const char* file : {"AudioEncoder.mlmodelc/weights.safetensors", "TextDecoder.mlmodelc/weights.safetensors",
                           "TextDecoder.mlmodelc/model.json", "tokenizer_config.json"})
    EXPECT_EQ(fileBytes(root / "fetched" / file), fileBytes(root / "local" / file)) << file;
  EXPECT_TRUE(fs::exists(root / "base/models/openai/whisper-micro/model.safetensors"));
  // The download holds the safetensors weights but not the other format, so the fetch selects
  // files and does not mirror the repository.
  EXPECT_FALSE(fs::exists(root / "base/models/openai/whisper-micro/pytorch_model.bin"));

  // A repository the service does not have: the service's answer, and nothing at the destination.
  EXPECT_THROW(convertCheckpointFrom("openai/whisper-none", root / "none", hub), quorvane::HubClientError);
  EXPECT_FALSE(fs::exists(root / "none"));
}

// Every official checkpoint's published configuration (mel bins, vocabulary, layers, heads) at reduced
// width and encoder context, some sharded or in float32 as the published files are: the converted variant states those
// numbers and holds the tensors they imply, with the special-token layout of its vocabulary.
TEST(WhisperConverter, AlignmentHeadsComeFromTheGenerationConfigOrNotAtAll) {
  fs::path root = freshFolder("converter-heads");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    // The expected list after conversion. One pair out of range discards the whole list: the
    // decoder has two layers, so layer 7 does not exist, and the pair for layer 1 is dropped with
    // it although it would fit.
    nlohmann::json heads;
  } cases[] = {
      {"as given", [](const fs::path&) {}, nlohmann::json::parse("[[1, 1], [1, 0]]")},
      {"no generation config", [](const fs::path& f) { fs::remove(f / "generation_config.json"); },
       nlohmann::json::array()},
      // A distilled decoder carrying its 32-layer teacher's heads.
      {"teacher's heads",
       [](const fs::path& f) { writeJson(f / "generation_config.json", {{"alignment_heads", {{7, 0}, {1, 1}}}}); },
       nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path checkpoint = root / c.name / "checkpoint";
    generateTestCheckpoint(checkpoint, {});
    // Edits the generated files in place, so it has to run between generation and conversion.
    c.edit(checkpoint);
    convertCheckpoint(checkpoint, root / c.name / "variant");
    nlohmann::json decoder = readJson(root / c.name / "variant/TextDecoder.mlmodelc/model.json");
    EXPECT_EQ(decoder["hyper_parameters"]["alignment_heads"], c.heads);
    bool hasWeightsOutput = decoder["outputs"].dump().find("alignment_heads_weights") != std::string::npos;
    // The decoder declares the alignment output only when it has heads to fill it. Without them
    // the conversion still succeeds, just with one output fewer.
    EXPECT_EQ(hasWeightsOutput, !c.heads.empty());
  }
}

TEST(WhisperConverter, ASourceThatIsNeitherAFolderNorARepositoryIdIsSaidToBeSo) {
  fs::path root = freshFolder("converter-source");
  // An absolute path, a relative path, a name without an owner and a name with too many parts. The
  // relative path has a single slash like a repository id, yet must not be taken for one.
  for (const char* source : {"/no/such/folder", "./nothing", "just-a-name", "a/b/c"}) {
    try {
      convertCheckpointFrom(source, root / "out");
      // Reached only if nothing was thrown; without it a silent success would pass the test.
      ADD_FAILURE() << source << " converted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "No such folder " + std::string(source) + ", and not a repository id (owner/name)");
    }
  }
  EXPECT_FALSE(fs::exists(root / "out"));
}
