// The converter on a checkpoint of every official Whisper family, in the published layout (mel bins,
// vocabulary, layer and head counts, sharded weights) at one channel a head. The multilingual ones get
// their prompt table computed over the encoder's 1500 positions for every language, which makes this the
// slowest of the converter's tests; the sanitizer build leaves it out.
#include <gtest/gtest.h>

#include "engine/conversion/WhisperConverter.h"
#include "engine/models/OfficialModels.h"
#include "tools/TestModelGenerator.h"
#include "tools/TestVariants.h"

using namespace veltran::conversion;
using namespace veltran::tools;
using namespace veltran::tools::test_support;
namespace fs = std::filesystem;

TEST(OfficialFamiliesConversionTest, ConvertsEveryOfficialFamilyWithItsPublishedShapes) {
  fs::path root = freshFolder("converter-official");
  for (const veltran::OfficialModel& model : veltran::officialModels()) {
    const std::string name(model.name);
    SCOPED_TRACE(name);
    TestCheckpointOptions options;
    options.dims = officialModelDimensions(model, false);
    options.shardCount = model.decoderLayers >= 24 ? 3 : 1;
    options.weightStorage = model.melBins == 128 ? TensorStorage::float16 : TensorStorage::float32;
    generateTestCheckpoint(root / name / "checkpoint", options);
    convertCheckpoint(root / name / "checkpoint", root / name / "variant");

    const fs::path variant = root / name / "variant";
    nlohmann::json hyper = readJson(variant / "TextDecoder.mlmodelc/model.json")["hyper_parameters"];
    EXPECT_EQ(hyper["n_mels"], model.melBins);
    EXPECT_EQ(hyper["n_vocab"], model.vocabulary);
    EXPECT_EQ(hyper["n_audio_layer"], model.encoderLayers);
    EXPECT_EQ(hyper["n_audio_head"], model.encoderHeads);
    EXPECT_EQ(hyper["n_text_layer"], model.decoderLayers);
    EXPECT_EQ(hyper["n_text_head"], model.decoderHeads);
    EXPECT_EQ(hyper["language_count"], model.vocabulary == 51866 ? 100 : 99);
    EXPECT_EQ(hyper["language_token_begin"], model.vocabulary == 51864 ? 50258 : 50259);
    EXPECT_EQ(safetensorsHeader(variant / "MelSpectrogram.mlmodelc/weights.safetensors")["mel_filters"]["shape"],
              nlohmann::json::array({model.melBins, 201}));
    nlohmann::json encoder = safetensorsHeader(variant / "AudioEncoder.mlmodelc/weights.safetensors");
    EXPECT_EQ(encoder["model.encoder.conv1.weight"]["shape"],
              nlohmann::json::array({options.dims.nAudioState, model.melBins, 3}));
    EXPECT_TRUE(encoder.contains("model.encoder.layers." + std::to_string(model.encoderLayers - 1) + ".fc2.bias"));
    nlohmann::json decoder = safetensorsHeader(variant / "TextDecoder.mlmodelc/weights.safetensors");
    EXPECT_EQ(decoder["model.decoder.embed_tokens.weight"]["shape"],
              nlohmann::json::array({model.vocabulary, options.dims.nTextState}));
    EXPECT_TRUE(decoder.contains("model.decoder.layers." + std::to_string(model.decoderLayers - 1) + ".fc2.bias"));
    EXPECT_FALSE(decoder.contains("model.decoder.layers." + std::to_string(model.decoderLayers) + ".fc2.bias"));
    EXPECT_EQ(fs::exists(variant / "TextDecoderContextPrefill.mlmodelc"), model.vocabulary != 51864);
  }
}
