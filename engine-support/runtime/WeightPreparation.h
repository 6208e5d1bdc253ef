#pragma once
// The conversions from a model's stored weights to the forms its kernels read, each made through
// PreparedWeights: read back from the prepared file when it holds them, converted (and kept for it)
// otherwise. The stored weights are read only when an array has to be converted.

#include <functional>
#include <string>
#include <vector>

#include "engine-support/kernels/Linear.h"
#include "engine-support/kernels/ModelKernels.h"
#include "engine-support/runtime/PreparedWeights.h"

namespace quorvane::runtime {

// "float32", "bfloat16", "int8": a precision as prepared forms name it.
const char* precisionName(kernels::Precision precision);

// How a decoder step's matrix is held: 8 bits with a scale a row, or as the file stores it (16-bit
// floats, else float32).
enum class RowStorage { int8, stored };

// The [rows, cols] matrix `name` for products with vectors (8-bit rows packed where packsRows allows).
// `floats` gives its values as float32, `halves` as the stored 16-bit floats (used for
// RowStorage::stored when `halves` is set).
kernels::VectorWeights prepareVectorWeights(PreparedWeights& prepared, const std::string& name, size_t rows,
                                            size_t cols, RowStorage storage,
                                            const std::function<std::vector<float>()>& floats,
                                            const std::function<std::vector<Float16>()>& halves);

// The [out, in] weight `name` of a linear layer in `precision`, from its float32 values.
kernels::LinearWeights prepareLinearWeights(PreparedWeights& prepared, const std::string& name, size_t out, size_t in,
                                            kernels::Precision precision,
                                            const std::function<std::vector<float>()>& floats);

}  // namespace quorvane::runtime
