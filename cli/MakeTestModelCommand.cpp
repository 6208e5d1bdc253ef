// veltran make-test-model DEST --size micro|tiny|base|small: writes a variant folder with seeded random
// weights (the four models and the tokenizer files). Its transcripts are not meaningful text; it exists so
// that every stage of the pipeline can run without downloading a model.
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cli/Commands.h"
#include "cli/ScratchFolder.h"
#include "engine-support/base/AtomicFile.h"
#include "tools/SpecialTokensJson.h"
#include "tools/TestModelGenerator.h"

namespace veltran::cli {

namespace {

namespace fs = std::filesystem;
using tools::ModelSize;

struct MakeTestModelOptions {
  std::string destination;
  ModelSize size = ModelSize::micro;
  uint64_t seed = 1;
  bool englishOnly = false;
  std::string tokenizer;  // a tokenizer.json to copy; empty: special tokens only
};

// Without a tokenizer file of the caller's, the folder gets one holding the special tokens only.
void makeTestModel(const MakeTestModelOptions& options) {
  tools::TestModelOptions generator;
  generator.size = options.size;
  generator.seed = options.seed;
  generator.englishOnly = options.englishOnly;
  ScratchFolder scratch;
  if (!options.tokenizer.empty()) {
    if (!fs::is_regular_file(options.tokenizer)) throw std::runtime_error("Tokenizer file not found at " + options.tokenizer);
    generator.tokenizerJson = options.tokenizer;
  } else {
    generator.tokenizerJson = scratch.path() / "tokenizer.json";
    auto dims = tools::testModelDimensions(options.size, options.englishOnly);
    quorvane::writeFileAtomically(*generator.tokenizerJson, tools::specialTokensTokenizerJson(dims).dump());
  }
  tools::generateTestModel(options.destination, generator);
  std::printf("%s\n", options.destination.c_str());
}

}  // namespace

void addMakeTestModelCommand(CLI::App& app, CommandAction& selected) {
  auto options = std::make_shared<MakeTestModelOptions>();
  auto* command = app.add_subcommand("make-test-model", "write a variant folder with seeded random weights");
  command->add_option("DEST", options->destination, "the new variant folder (must not exist or be empty)")->required();
  const std::map<std::string, ModelSize> sizes = {{"micro", ModelSize::micro}, {"tiny", ModelSize::tiny},
                                                  {"base", ModelSize::base}, {"small", ModelSize::small}};
  command->add_option("--size", options->size, "micro, tiny, base or small")
      ->required()
      ->transform(CLI::CheckedTransformer(sizes, CLI::ignore_case));
  command->add_option("--seed", options->seed, "random seed; the same seed gives the same folder")->capture_default_str();
  command->add_flag("--english-only", options->englishOnly, "English-only vocabulary (no language or task tokens)");
  command->add_option("--tokenizer", options->tokenizer,
                      "tokenizer.json to copy in (default: special tokens only, text decodes to nothing)");
  command->callback([&selected, options] {
    selected = [options] { return runReportingFailure(options->destination, [&] { makeTestModel(*options); }); };
  });
}

}  // namespace veltran::cli
