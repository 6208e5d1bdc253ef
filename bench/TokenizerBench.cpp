// Encode and decode throughput of the byte-level BPE tokenizer on a large text, line by line (the way
// bench/tokenizer_vs_node.sh runs the Node.js reference encoder on the same text).
// Inputs: VELTRAN_BENCH_TOKENIZER (a tokenizer.json) and VELTRAN_BENCH_TEXT (a UTF-8 text file); the
// script makes both.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/text/BPETokenizer.h"

namespace {

using veltran::BPETokenizer;

std::string requiredPath(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) throw std::runtime_error(std::string(variable) + " is not set; run bench/tokenizer_vs_node.sh");
  return value;
}

struct Fixture {
  std::shared_ptr<BPETokenizer> tokenizer;
  std::vector<std::string> lines;  // each with its line feed
  size_t bytes = 0;

  Fixture() {
    tokenizer = BPETokenizer::fromFile(requiredPath("VELTRAN_BENCH_TOKENIZER"));
    std::ifstream file(requiredPath("VELTRAN_BENCH_TEXT"), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) lines.push_back(line + "\n");
    for (const auto& l : lines) bytes += l.size();
  }
};

const Fixture& fixture() {
  static const Fixture shared;
  return shared;
}

void BM_Encode(benchmark::State& state) {
  const Fixture& f = fixture();
  size_t tokens = 0;
  for (auto _ : state)
    for (const auto& line : f.lines) {
      auto ids = f.tokenizer->encode(line);
      tokens += ids.size();
      benchmark::DoNotOptimize(ids.data());
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["tokens_per_round"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Decode(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::vector<int>> encoded;
  for (const auto& line : f.lines) encoded.push_back(f.tokenizer->encode(line));
  for (auto _ : state)
    for (const auto& ids : encoded) benchmark::DoNotOptimize(f.tokenizer->decode(ids).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
