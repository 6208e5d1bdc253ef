/*
 * Turns a model's stored matrices into the arrays its kernels multiply with, asking the prepared
 * store for each array by name and giving it a callback to produce the array if need be. Quantized
 * forms need two arrays, the bytes and their scales, which one conversion yields together, so both
 * callbacks draw on a shared, lazily made result.
 */
#include "engine-support/runtime/WeightPreparation.h"

#include <optional>

namespace quorvane::runtime {

const char* precisionName(kernels::Precision precision) {
  switch (precision) {
    case kernels::Precision::float32: return "float32";
    case kernels::Precision::bfloat16: return "bfloat16";
    case kernels::Precision::int8: return "int8";
  }
  // Reached only for a value outside the enumerators above.
  return "unknown";
}

namespace {

// An 8-bit matrix's two arrays, converted once when the prepared file lacks either.
template <typename Convert>
auto convertedOnce(Convert convert) {
  // The result lives inside the closure and is returned by reference, so both array callbacks must
  // call the same closure object, and each can take its own half.
  return [convert, made = std::optional<decltype(convert())>()]() mutable -> decltype(convert())& {
    if (!made) made = convert();
    return *made;
  };
}

}  // namespace

kernels::VectorWeights prepareVectorWeights(PreparedWeights& prepared, const std::string& name, size_t rows,
                                            size_t cols, RowStorage storage,
                                            const std::function<std::vector<float>()>& floats,
                                            const std::function<std::vector<Float16>()>& halves) {
  kernels::VectorWeights weights;
  weights.rows = rows;
  weights.cols = cols;
  if (storage == RowStorage::stored) {
    // The 16-bit source wins when it is set, and `floats` is then not called.
    if (halves) weights.halves = prepared.array<Float16>(name, rows * cols, halves);
    else weights.floats = prepared.array<float>(name, rows * cols, floats);
    return weights;
  }
  auto quantized = convertedOnce([&] {
    std::pair<std::vector<int8_t>, std::vector<float>> made{std::vector<int8_t>(rows * cols), std::vector<float>(rows)};
    kernels::quantizeRows(floats().data(), rows, cols, made.first.data(), made.second.data());
    // Packing comes before the bytes are handed over, so the array kept under `name` is already in
    // packed order.
    if (kernels::packsRows(cols)) kernels::packRows(made.first, rows, cols);
    return made;
  });
  // The two callbacks move out different members, so neither empties what the other needs. If only
  // the scales are absent, the rows are still quantized again, but just the scales are taken.
  weights.bytes = prepared.array<int8_t>(name, rows * cols, [&] { return std::move(quantized().first); });
  weights.rowScales = prepared.array<float>(name + ".scales", rows, [&] { return std::move(quantized().second); });
  // Uses the same packsRows test as the conversion, because bytes that were read back carry no
  // mark of their layout.
  weights.packed = kernels::packsRows(cols);
  return weights;
}

kernels::LinearWeights prepareLinearWeights(PreparedWeights& prepared, const std::string& name, size_t out, size_t in,
                                            kernels::Precision precision,
                                            const std::function<std::vector<float>()>& floats) {
  using kernels::Precision;
  kernels::LinearWeights weights;
  weights.precision = precision;
  if (precision == Precision::float32) {
    weights.floats = prepared.array<float>(name, out * in, floats);
    return weights;
  }
  auto converted = convertedOnce([&] { return kernels::convertLinearWeights(floats(), out, in, precision); });
  // The parentheses matter: braces would make a vector holding two iterators instead of the
  // elements between them.
  auto copyOf = [](const auto& buffer) { return std::vector(buffer.begin(), buffer.end()); };
  if (precision == Precision::bfloat16) {
    weights.bfloats = prepared.array<kernels::BFloat16>(name, out * in, [&] { return copyOf(converted().bfloats); });
    return weights;
  }
  weights.bytes = prepared.array<int8_t>(name, out * in, [&] { return copyOf(converted().bytes); });
  weights.scales = prepared.array<float>(name + ".scales", out, [&] { return copyOf(converted().scales); });
  return weights;
}

}  // namespace quorvane::runtime
