/*
 * Checks the general helpers for collections, rounding, strings, paths, text files and globs,
 * together with the model utilities that read dimensions, locate model files and name compute
 * units. Most cases are plain calls with expected values. Those that touch the disk build their
 * files in a fresh temporary folder and delete it at the end. The model cases use a stub that
 * consists of a description and echoes its inputs, so no real model is loaded.
 */
#include "engine-support/base/Utilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine-support/runtime/ModelUtilities.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

fs::path makeTempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string. The folder is
  // created by the call, and the caller has to remove it.
  std::string pattern = (fs::temp_directory_path() / "quorvane-utilities-XXXXXX").string();
  return mkdtemp(pattern.data());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the caller reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A one-page PDF showing `text` in Helvetica, with a correct cross-reference table.
std::string minimalPdf(const std::string& text) {
  // The text goes into a PDF string literal without escaping, so it must not contain backslashes
  // or unbalanced parentheses.
  std::string stream = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  // Position decides the object number: the entry at index i becomes object i + 1. References such
  // as "2 0 R" depend on this order, so an entry cannot be moved on its own.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset has to be taken before the object is appended, because the cross-reference table
    // points at the start of its "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // The count includes the free entry for object 0, so five objects give a table of six.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter n, then a space and a newline. The space before the newline is part of that length.
    std::snprintf(line, sizeof(line), "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(UtilitiesTest, BatchedAndOrderedSet) {
  std::vector<int> seven = {1, 2, 3, 4, 5, 6, 7};
  // Seven items in groups of three leave a shorter last group, which is kept and not padded.
  EXPECT_EQ(batched(seven, 3), (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}, {7}}));
  EXPECT_TRUE(batched(std::vector<int>{}, 3).empty());
  // The first occurrence fixes an item's place; later duplicates are dropped.
  EXPECT_EQ(orderedSet(std::vector<std::string>{"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(UtilitiesTest, RoundedHalvesAwayFromZero) {
  // 0.125 has an exact binary form, so it is a true half: scaled by 100 it is 12.5, which goes to
  // 13, and -12.5 goes to -13. Rounding halves to even would give 0.12 instead.
  struct Case { float x; int places; float expected; } cases[] = {
      {0.125f, 2, 0.13f}, {-0.125f, 2, -0.13f}, {1.005f, 0, 1.0f}, {2.5f, 0, 3.0f}, {-2.5f, 0, -3.0f}, {12.3456f, 3, 12.346f},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(rounded(c.x, c.places), c.expected) << c.x << " to " << c.places;
}

TEST(UtilitiesTest, TrimmingFromEndStopsAtTheLimit) {
  // The limit caps how many characters go: with 2, one of the three marks stays. A limit beyond
  // the run, as in the next line, stops at the first other character.
  EXPECT_EQ(trimmingFromEnd("abc!!!", '!', 2), "abc!");
  EXPECT_EQ(trimmingFromEnd("abc!!!", '!', 10), "abc");
  EXPECT_EQ(trimmingFromEnd("!!", '!', 5), "");
  EXPECT_EQ(trimmingFromEnd("abc", '!', 3), "abc");
}

TEST(UtilitiesTest, ResolveAbsolutePath) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(resolveAbsolutePath("~/models"), std::string(home) + "/models");
  EXPECT_EQ(resolveAbsolutePath("/abs/path"), "/abs/path");
  EXPECT_EQ(resolveAbsolutePath("rel/x"), (fs::current_path() / "rel/x").string());
}

TEST(UtilitiesTest, ReadTextContentFromTextLatin1AndPdf) {
  fs::path dir = makeTempDir();
  writeFile(dir / "utf8.txt", "caf\xC3\xA9");
  // The lone byte E9 is not valid UTF-8, so the file is read as Latin-1 and comes back as the
  // two-byte UTF-8 form, equal to the text of utf8.txt.
  writeFile(dir / "latin1.txt", "caf\xE9");
  writeFile(dir / "empty.txt", "");
  // The upper-case extension checks that a PDF is recognised whatever the case of its suffix.
  writeFile(dir / "doc.PDF", minimalPdf("Hello PDF"));
  writeFile(dir / "broken.pdf", "%PDF-1.4 not really");

  EXPECT_EQ(readTextContent(dir / "utf8.txt"), "caf\xC3\xA9");
  EXPECT_EQ(readTextContent(dir / "latin1.txt"), "caf\xC3\xA9");
  // An empty file gives the same answer as a missing one, so callers cannot tell the two apart.
  EXPECT_EQ(readTextContent(dir / "empty.txt"), std::nullopt);
  EXPECT_EQ(readTextContent(dir / "missing.txt"), std::nullopt);
  auto pdfText = readTextContent(dir / "doc.PDF");
  ASSERT_TRUE(pdfText.has_value());
  // The text is searched for and not compared whole, as PDF extraction may add white space or line
  // breaks around it.
  EXPECT_NE(pdfText->find("Hello PDF"), std::string::npos);
  EXPECT_EQ(readTextContent(dir / "broken.pdf"), std::nullopt);
  fs::remove_all(dir);
}

TEST(UtilitiesTest, ActiveProcessorCountIsPositive) {
  EXPECT_GE(ConcurrencyUtilities::activeProcessorCount(), 1);
}

// A model that exists only through its description.
class DescribedModel : public MLModel {
 public:
  explicit DescribedModel(MLModelDescription description) : MLModel(std::move(description), {}) {}
  // The stop token is ignored here, so a cancellation seen through this model has to come from the
  // caller's own check.
  MLFeatureProvider prediction(const MLFeatureProvider& inputs, std::stop_token) override { return inputs; }
};

TEST(ModelUtilitiesTest, DimensionQueries) {
  MLModelDescription description;
  description.inputDescriptionsByName["key_cache"] = {"key_cache", true, std::vector<int>{1, 1536, 1, 224}, MLMultiArrayDataType::float16};
  description.inputDescriptionsByName["unconstrained"] = {"unconstrained", true, std::nullopt, MLMultiArrayDataType::float32};
  description.inputDescriptionsByName["image"] = {"image", false, std::vector<int>{3}, MLMultiArrayDataType::float32};
  description.outputDescriptionsByName["logits"] = {"logits", true, std::vector<int>{1, 1, 51865}, MLMultiArrayDataType::float32};
  DescribedModel model(description);

  EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "key_cache", 1), 1536);
  // Both spellings of the function name are callable and are expected to behave alike.
  EXPECT_EQ(ModelUtilities::getModelInputDimention(&model, "key_cache", 3), 224);
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(&model, "logits", 2), 51865);
  EXPECT_EQ(ModelUtilities::getModelOutputDimention(&model, "logits", 2), 51865);
  // From here on each lookup fails for its own reason: no model, an unknown name, an array without
  // a fixed shape, an input that is not an array, index 4 in a shape of four, and an input name
  // looked up among the outputs. All give nullopt and none throws.
  EXPECT_EQ(ModelUtilities::getModelInputDimension(nullptr, "key_cache", 1), std::nullopt);
  EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "missing", 0), std::nullopt);
  EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "unconstrained", 0), std::nullopt);
  EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "image", 0), std::nullopt);
  EXPECT_EQ(ModelUtilities::getModelInputDimension(&model, "key_cache", 4), std::nullopt);
  EXPECT_EQ(ModelUtilities::getModelOutputDimension(&model, "key_cache", 0), std::nullopt);
}

TEST(ModelUtilitiesTest, DetectModelURLPrefersCompiledModels) {
  fs::path dir = makeTempDir();
  EXPECT_EQ(ModelUtilities::detectModelURL(dir / "absent"), std::nullopt);
  EXPECT_EQ(ModelUtilities::detectModelURL(dir), std::nullopt);

  writeFile(dir / "Only.mlpackage/Data/com.apple.CoreML/model.mlmodel", "{}");
  // With no compiled model in the folder, the answer is the model file inside the package, not the
  // package folder itself.
  EXPECT_EQ(ModelUtilities::detectModelURL(dir), dir / "Only.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "Only"), dir / "Only.mlpackage/Data/com.apple.CoreML/model.mlmodel");

  fs::create_directories(dir / "Only.mlmodelc");
  // The package is still there, so this shows that the compiled model wins when both exist.
  EXPECT_EQ(ModelUtilities::detectModelURL(dir), dir / "Only.mlmodelc");
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "Only"), dir / "Only.mlmodelc");
  // A named search that finds nothing still returns the path where the compiled model would be. A
  // result here is no proof that the file exists, unlike in the search without a name.
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "Neither"), dir / "Neither.mlmodelc");

  fs::create_directories(dir / "nested/deeper/Deep.mlmodelc");
  // The last argument turns on the search through subfolders. Without it, the nested model is
  // missed and the path directly under the folder comes back.
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "Deep", true), dir / "nested/deeper/Deep.mlmodelc");
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "Deep", false), dir / "Deep.mlmodelc");
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "Nowhere", true), dir / "Nowhere.mlmodelc");
  fs::remove_all(dir);
}

TEST(ModelUtilitiesTest, ComputeUnitNames) {
  struct Case { int raw; const char* description; const char* display; } cases[] = {
      {0, "cpuOnly", "CPU"}, {1, "cpuAndGPU", "GPU"}, {2, "all", "All"},
      {3, "cpuAndNeuralEngine", "Neural Engine"}, {7, "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(description(static_cast<MLComputeUnits>(c.raw)), c.description);
    EXPECT_EQ(displayName(static_cast<MLComputeUnits>(c.raw)), c.display);
  }
}

TEST(ModelUtilitiesTest, PredictionChecksCancellationFirst) {
  DescribedModel model(MLModelDescription{});
  std::stop_source stop;
  EXPECT_NO_THROW(asyncPrediction(model, {}, stop.get_token()));
  stop.request_stop();
  // The model would return normally, so the exception shows that the token is checked before the
  // prediction runs.
  EXPECT_THROW(asyncPrediction(model, {}, stop.get_token()), MLCancellationError);
}

TEST(UtilitiesTest, GlobMatchingFollowsFnmatchWithoutFlags) {
  // The second row fails because a slash must follow "base" at once, and the third because
  // "openai" does not occur in the text. Matching covers the whole text, so "config.json" does not
  // match a file in a subfolder.
  struct Case { const char* pattern; const char* text; bool matches; } cases[] = {
      {"*base/*", "openai_whisper-base/AudioEncoder.mlmodelc/weights.bin", true},  // "*" crosses "/"
      {"*base/*", "openai_whisper-base.en/config.json", false},
      {"*openai*large-v3/*", "distil-whisper_distil-large-v3/a", false},
      {"*openai*large-v3/*", "openai_whisper-large-v3/a", true},
      {"m/*/*/*", "m/v1/x/file", true},
      {"m/*/*/*", "m/file", false},
      {"config.json", "config.json", true},
      {"config.json", "sub/config.json", false},
      {"*", ".hidden", true},  // no special treatment of a leading dot
      {"?", "/", true},
      {"[ab]*", "b/c", true},
      {"*.json", "model.JSON", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globMatches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;

  std::vector<std::string> names = {"openai_whisper-tiny", "openai_whisper-base", "openai_whisper-tiny.en", "x"};
  // Matches keep the order of the input list.
  EXPECT_EQ(matching(names, "*tiny*"), (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en"}));
  EXPECT_TRUE(matching(names, "nothing").empty());
}

}  // namespace
