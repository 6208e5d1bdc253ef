// veltran-generate-test-model: writes a variant folder with seeded random weights, for benchmarks and
// manual runs, or with --checkpoint NAME a checkpoint in the published Hugging Face layout with the
// configuration of the official model NAME (reduced width unless --full-width: the real arithmetic cost).
// Usage: veltran-generate-test-model DEST [micro|tiny|base|small] [--seed N] [--english-only] [--float32]
//                     [--tokenizer PATH/tokenizer.json] [--checkpoint NAME [--full-width] [--shards N]]
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/TestModelGenerator.h"

int main(int argc, char** argv) {
  using namespace veltran::tools;
  const bool helpAsked = argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"));
  // A first argument like --help asks for the usage; it is never a folder to write.
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(helpAsked ? stdout : stderr,
                 "usage: %s DEST [micro|tiny|base|small] [--seed N] [--english-only] [--float32] [--tokenizer FILE] "
                 "[--checkpoint NAME [--full-width] [--shards N]]\n",
                 argv[0]);
    return helpAsked ? 0 : 2;
  }
  TestModelOptions options;
  const veltran::OfficialModel* official = nullptr;
  bool fullWidth = false;
  int shards = 1;
  for (int i = 2; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "micro") options.size = ModelSize::micro;
    else if (argument == "tiny") options.size = ModelSize::tiny;
    else if (argument == "base") options.size = ModelSize::base;
    else if (argument == "small") options.size = ModelSize::small;
    else if (argument == "--english-only") options.englishOnly = true;
    else if (argument == "--float32") options.weightStorage = TensorStorage::float32;
    else if (argument == "--seed" && i + 1 < argc) options.seed = std::stoull(argv[++i]);
    else if (argument == "--tokenizer" && i + 1 < argc) options.tokenizerJson = argv[++i];
    else if (argument == "--full-width") fullWidth = true;
    else if (argument == "--shards" && i + 1 < argc) shards = std::stoi(argv[++i]);
    else if (argument == "--checkpoint" && i + 1 < argc && (official = veltran::findOfficialModel(argv[i + 1]))) ++i;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
      return 2;
    }
  }
  try {
    if (official) {
      TestCheckpointOptions checkpoint;
      checkpoint.dims = officialModelDimensions(*official, fullWidth);
      checkpoint.seed = options.seed;
      checkpoint.weightStorage = options.weightStorage;
      checkpoint.shardCount = shards;
      checkpoint.tokenizerJson = options.tokenizerJson;
      generateTestCheckpoint(argv[1], checkpoint);
    } else {
      generateTestModel(argv[1], options);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
