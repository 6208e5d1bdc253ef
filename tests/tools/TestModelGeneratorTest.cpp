/*
 * Generates model variants on disk and reads them back, comparing JSON descriptions and
 * safetensors headers with literal numbers, so that a change in naming, shape or storage type
 * shows up as a mismatch. Each generated variant gets its own emptied folder, with the tokenizer
 * placed beside it. Other tests compare raw bytes between seeds, check the dimension tables
 * without touching the disk, and confirm that an occupied folder is left alone. The last test
 * stands apart and checks the mel filter bank numerically.
 */
#include "tools/TestModelGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/conversion/MelFilterBank.h"
#include "tools/TestVariants.h"
#include "engine/conversion/VariantFolder.h"

using namespace veltran::conversion;
using namespace veltran::tools;
using namespace veltran::tools::test_support;
namespace fs = std::filesystem;

namespace {

TestModelOptions options(uint64_t seed, bool englishOnly = false, TensorStorage storage = TensorStorage::float16) {
  TestModelOptions options;
  options.seed = seed;
  options.englishOnly = englishOnly;
  options.weightStorage = storage;
  return options;
}

// Takes the options by value because it fills in tokenizerJson before passing them on. The
// tokenizer is built from the same size and englishOnly, so its special tokens match the variant's
// vocabulary. It lies beside the variant folder, not in it, because generateTestModel throws when
// its target already holds files. A second call with the same name deletes the first result.
fs::path generate(const std::string& name, TestModelOptions options) {
  fs::path root = freshFolder(name);
  writeSpecialTokenTokenizer(root / "tokenizer.json", testModelDimensions(options.size, options.englishOnly));
  options.tokenizerJson = root / "tokenizer.json";
  generateTestModel(root / "variant", options);
  return root / "variant";
}

}  // namespace

TEST(TestModelGenerator, WritesAMicroVariantFolderOfTheDocumentedLayout) {
  fs::path variant = generate("generator-micro", {});

  struct Expected { const char* folder; const char* kind; } models[] = {
      {"MelSpectrogram.mlmodelc", "mel_spectrogram"},
      {"AudioEncoder.mlmodelc", "audio_encoder"},
      {"TextDecoder.mlmodelc", "text_decoder"},
  };
  for (const auto& model : models) {
    SCOPED_TRACE(model.folder);
    nlohmann::json description = readJson(variant / model.folder / "model.json");
    EXPECT_EQ(description["kind"], model.kind);
    const auto& hyper = description["hyper_parameters"];
    EXPECT_EQ(hyper["n_text_state"], 64);
    EXPECT_EQ(hyper["n_text_head"], 2);
    EXPECT_EQ(hyper["n_audio_layer"], 2);
    EXPECT_EQ(hyper["n_vocab"], 51865);
    EXPECT_EQ(hyper["n_audio_ctx"], 1500);
    EXPECT_EQ(hyper["kv_cache_length"], 224);
    EXPECT_EQ(hyper["language_token_begin"], 50259);
    // Pairs are layer, then head. Both lie in layer 1, the upper half of the two layers.
    EXPECT_EQ(hyper["alignment_heads"], nlohmann::json::parse("[[1, 1], [1, 0]]"));
    EXPECT_TRUE(fs::exists(variant / model.folder / "weights.safetensors"));
  }

  nlohmann::json decoder = readJson(variant / "TextDecoder.mlmodelc/model.json");
  std::vector<std::string> inputNames;
  for (const auto& input : decoder["inputs"]) inputNames.push_back(input["name"]);
  EXPECT_THAT(inputNames, testing::ElementsAre("input_ids", "cache_length", "key_cache", "value_cache",
                                               "kv_cache_update_mask", "encoder_output_embeds",
                                               "decoder_key_padding_mask"));
  // Index 2 is key_cache by the order checked just above. Its 128 channels are 2 layers times 64
  // state values, and 224 is the cache length.
  EXPECT_EQ(decoder["inputs"][2]["shape"], nlohmann::json::parse("[1, 128, 1, 224]"));
  EXPECT_EQ(decoder["outputs"][3]["name"], "alignment_heads_weights");

  nlohmann::json mel = safetensorsHeader(variant / "MelSpectrogram.mlmodelc/weights.safetensors");
  EXPECT_EQ(mel["mel_filters"]["shape"], nlohmann::json::parse("[80, 201]"));
  // The filter bank stays in float32 even though the default weight storage gives the encoder F16.
  EXPECT_EQ(mel["mel_filters"]["dtype"], "F32");

  nlohmann::json encoder = safetensorsHeader(variant / "AudioEncoder.mlmodelc/weights.safetensors");
  EXPECT_EQ(encoder["model.encoder.conv1.weight"]["shape"], nlohmann::json::parse("[64, 80, 3]"));
  EXPECT_EQ(encoder["model.encoder.conv1.weight"]["dtype"], "F16");
  EXPECT_TRUE(encoder.contains("model.encoder.layers.1.fc2.bias"));
  // Whisper's key projections carry no bias, unlike its query, value and output projections.
  EXPECT_FALSE(encoder.contains("model.encoder.layers.0.self_attn.k_proj.bias"));
  EXPECT_FALSE(encoder.contains("model.decoder.layer_norm.weight"));

  nlohmann::json prefill = safetensorsHeader(variant / "TextDecoderContextPrefill.mlmodelc/weights.safetensors");
  // Two tasks, 99 languages, 128 cache channels (2 layers of 64) and 3 prompt positions. A
  // prediction picks one task and one language, hence the leading 1 in the output shape below.
  EXPECT_EQ(prefill["key_cache_prefill"]["shape"], nlohmann::json::parse("[2, 99, 128, 3]"));
  EXPECT_EQ(prefill["value_cache_prefill"]["dtype"], "F16");
  EXPECT_EQ(readJson(variant / "TextDecoderContextPrefill.mlmodelc/model.json")["outputs"][0]["shape"],
            nlohmann::json::parse("[1, 128, 1, 3]"));

  nlohmann::json textDecoder = safetensorsHeader(variant / "TextDecoder.mlmodelc/weights.safetensors");
  EXPECT_EQ(textDecoder["model.decoder.embed_tokens.weight"]["shape"], nlohmann::json::parse("[51865, 64]"));
  EXPECT_TRUE(textDecoder.contains("model.decoder.layers.1.encoder_attn.v_proj.bias"));

  EXPECT_TRUE(fs::exists(variant / "tokenizer.json"));
  EXPECT_EQ(readJson(variant / "tokenizer_config.json")["tokenizer_class"], "WhisperTokenizer");
  EXPECT_EQ(readJson(variant / "config.json")["d_model"], 64);
  EXPECT_EQ(readJson(variant / "generation_config.json")["lang_to_id"]["<|en|>"], 50259);
  EXPECT_FALSE(fs::exists(variant.string() + ".partial"));
}

TEST(TestModelGenerator, EnglishOnlyVariantShiftsTheSpecialTokens) {
  fs::path variant = generate("generator-english", options(1, true, TensorStorage::float32));
  nlohmann::json hyper = readJson(variant / "TextDecoder.mlmodelc/model.json")["hyper_parameters"];
  EXPECT_EQ(hyper["n_vocab"], 51864);
  EXPECT_EQ(hyper["language_token_begin"], 50258);
  // With a single language and no translation task there is nothing to select a prefilled cache
  // by, so this model is absent.
  EXPECT_FALSE(fs::exists(variant / "TextDecoderContextPrefill.mlmodelc"));
  nlohmann::json generation = readJson(variant / "generation_config.json");
  EXPECT_EQ(generation["is_multilingual"], false);
  EXPECT_EQ(generation["no_timestamps_token_id"], 50362);
  nlohmann::json encoder = safetensorsHeader(variant / "AudioEncoder.mlmodelc/weights.safetensors");
  EXPECT_EQ(encoder["model.encoder.conv2.weight"]["dtype"], "F32");
}

TEST(TestModelGenerator, SameSeedSameBytesOtherSeedOtherWeights) {
  fs::path first = generate("generator-seed-a", options(7));
  fs::path again = generate("generator-seed-b", options(7));
  fs::path other = generate("generator-seed-c", options(8));
  const char* weights = "TextDecoder.mlmodelc/weights.safetensors";
  std::string bytes = fileBytes(first / weights);
  EXPECT_EQ(bytes, fileBytes(again / weights));
  EXPECT_NE(bytes, fileBytes(other / weights));
  // The seed may change only values. Names, shapes and storage types stay fixed, so the files keep
  // the same length.
  EXPECT_EQ(bytes.size(), fileBytes(other / weights).size());
}

TEST(TestModelGenerator, RealSizesHaveThePublishedShapes) {
  struct Case { ModelSize size; int state, heads, layers; } cases[] = {
      {ModelSize::micro, 64, 2, 2}, {ModelSize::tiny, 384, 6, 4}, {ModelSize::base, 512, 8, 6}};
  for (const auto& c : cases) {
    WhisperDimensions dims = testModelDimensions(c.size, false);
    EXPECT_EQ(dims.nAudioState, c.state);
    EXPECT_EQ(dims.nTextHead, c.heads);
    EXPECT_EQ(dims.nTextLayer, c.layers);
    // There are as many alignment heads as decoder layers, all from the upper half: tiny has 4
    // heads, spread over layers 2 and 3.
    EXPECT_EQ(dims.alignmentHeads.size(), size_t(c.layers));
    for (const auto& [layer, head] : dims.alignmentHeads) {
      EXPECT_GE(layer, c.layers / 2);
      EXPECT_LT(layer, c.layers);
      EXPECT_LT(head, c.heads);
    }
  }
  // 4 + 4 tiny layers: 15 tensors per encoder layer, 24 per decoder layer, 7 + 4 outside the layers.
  EXPECT_EQ(whisperTensorShapes(testModelDimensions(ModelSize::tiny, false)).size(), 4u * 15 + 4 * 24 + 7 + 4);
}

TEST(TestModelGenerator, RefusesToOverwriteAFolderThatHoldsFiles) {
  fs::path root = freshFolder("generator-occupied");
  fs::create_directories(root / "variant");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // generator looks at the folder.
  std::ofstream(root / "variant" / "notes.txt") << "keep me";
  EXPECT_THROW(generateTestModel(root / "variant", {}), std::runtime_error);
  EXPECT_EQ(fileBytes(root / "variant" / "notes.txt"), "keep me");
}

TEST(MelFilterBank, MatchesTheSlaneyScaleAndNormalisation) {
  // The Slaney scale is linear up to 1 kHz at 200/3 Hz per mel, so 1000 Hz is 15 mel. Above that
  // it is logarithmic, with 27 mel for each factor of 6.4, which puts 8000 Hz at about 45.25 mel.
  EXPECT_DOUBLE_EQ(hzToSlaneyMel(1000), 15);
  EXPECT_NEAR(hzToSlaneyMel(8000), 15 + 27 * std::log(8.0) / std::log(6.4), 1e-12);
  for (double hz : {0.0, 300.0, 999.0, 1000.0, 1234.5, 7999.0})
    EXPECT_NEAR(slaneyMelToHz(hzToSlaneyMel(hz)), hz, 1e-9);

  std::vector<float> bank = slaneyMelFilterBank();
  // Row-major, one row of 201 bins per filter. The size check must be fatal because the loops
  // below index the whole table.
  ASSERT_EQ(bank.size(), 80u * 201);
  // Filter 0 spans 0 to 74.5 Hz; bin 1 (40 Hz) sits just past its peak.
  EXPECT_NEAR(bank[1], 0.02486259f, 1e-7);
  EXPECT_EQ(bank[0], 0.0f);
  EXPECT_EQ(bank[3], 0.0f);
  // Below 1 kHz the filters are equally wide, so at every bin the two overlapping triangles add up to
  // the common peak height 1 / spacing.
  const double spacingHz = hzToSlaneyMel(8000) / 81 * 200 / 3;
  // Bin 0 is left out because 0 Hz is the foot of the first filter, where the sum is zero. Bin 23
  // is 920 Hz, still in the linear part. The spacing is about 37.24 Hz, so each sum should be near
  // 0.02685.
  for (int k = 1; k < 24; ++k) {
    double sum = 0;
    for (int m = 0; m < 80; ++m) sum += bank[m * 201 + k];
    EXPECT_NEAR(sum, 1 / spacingHz, 1e-6) << "bin " << k;
  }
  for (int m = 0; m < 80; ++m) {
    double area = 0;
    for (int k = 0; k < 201; ++k) {
      EXPECT_GE(bank[m * 201 + k], 0.0f);
      area += bank[m * 201 + k] * 40.0;  // 40 Hz per bin
    }
    // Unit area in Hz, checked where the filters span enough bins for the sampled sum to show it.
    if (m >= 45) {
      EXPECT_NEAR(area, 1.0, 0.02) << "filter " << m;
    }
  }
}
