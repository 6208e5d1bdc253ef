// Multi-array fills and half-precision conversions: the raw-storage paths against the per-element
// number interface they replace, on the decoder's cache shape.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine-support/runtime/MLMultiArray.h"

using namespace quorvane;

namespace {
// The shape holds 1 × 1536 × 1 × 224 = 344,064 elements. The benchmarks repeat that product as
// 1536 * 224 in their item counts and buffer sizes, so a new shape must be changed there too or
// the items per second no longer match the work.
const std::vector<int> kCacheShape = {1, 1536, 1, 224};

void BM_CreateHalfFilled(benchmark::State& state) {
  for (auto _ : state) {
    // Building the array inside the loop makes each iteration pay for construction and destruction
    // as well as the fill, whereas BM_FillHalfPerElement reuses one array and times the writes
    // alone.
    auto array = MLMultiArray::make(kCacheShape, MLMultiArrayDataType::float16, -10000.0f);
    benchmark::DoNotOptimize(array.dataPointer());
  }
  state.SetItemsProcessed(state.iterations() * 1536 * 224);
}

void BM_FillHalfPerElement(benchmark::State& state) {
  MLMultiArray array(kCacheShape, MLMultiArrayDataType::float16);
  for (auto _ : state) {
    // Half precision holds -10000 exactly: its spacing between 8192 and 16384 is 8, and 10000 is
    // 1250 × 8.
    for (size_t i = 0; i < array.count(); ++i) array.setValue(i, -10000.0);
    benchmark::DoNotOptimize(array.dataPointer());
  }
  state.SetItemsProcessed(state.iterations() * 1536 * 224);
}

void BM_ConvertFloatToHalfBulk(benchmark::State& state) {
  std::vector<float> source(1536 * 224, 0.25f);
  std::vector<Float16> destination(source.size());
  for (auto _ : state) {
    convertFloatToHalf(source.data(), destination.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetItemsProcessed(state.iterations() * source.size());
}

void BM_ConvertFloatToHalfScalar(benchmark::State& state) {
  std::vector<float> source(1536 * 224, 0.25f);
  std::vector<Float16> destination(source.size());
  for (auto _ : state) {
    // One Float16 is constructed per element from the same input and length as the bulk benchmark,
    // so the two rates compare directly.
    for (size_t i = 0; i < source.size(); ++i) destination[i] = Float16(source[i]);
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetItemsProcessed(state.iterations() * source.size());
}

void BM_ConvertHalfToFloatBulk(benchmark::State& state) {
  std::vector<Float16> source(1536 * 224, Float16(0.25f));
  std::vector<float> destination(source.size());
  for (auto _ : state) {
    convertHalfToFloat(source.data(), destination.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
  }
  state.SetItemsProcessed(state.iterations() * source.size());
}

}  // namespace

BENCHMARK(BM_CreateHalfFilled);
BENCHMARK(BM_FillHalfPerElement);
BENCHMARK(BM_ConvertFloatToHalfBulk);
BENCHMARK(BM_ConvertFloatToHalfScalar);
BENCHMARK(BM_ConvertHalfToFloatBulk);
BENCHMARK_MAIN();
