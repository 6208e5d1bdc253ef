/*
 * Runs matrix products through oneDNN and picks, per CPU, between the AVX-512 and plain versions
 * of the bfloat16, softmax and 8-bit helpers. A product's shape is the key into a mutex-guarded,
 * process-wide map of plans; a miss builds the primitive, and multiply then wraps the caller's
 * pointers in the plan's descriptors and executes it on the calling thread's own stream and
 * scratch buffer. Data pointers and int8 column scales are call arguments and not part of a plan,
 * so layers of equal shape share one. The CPU tests run once and their answers are kept.
 */
#include "engine-support/kernels/MatrixProduct.h"

#include "engine-support/kernels/KernelsAvx512.h"
#include "engine-support/kernels/TensorOps.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quorvane::kernels {
namespace {

using dnnl::memory;
using Dims = memory::dims;

const dnnl::engine& cpu() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// A primitive with the descriptors its arguments are wrapped in.
struct Plan {
  // Descriptors that a shape does not use, such as bias or columnScales, stay default-constructed.
  dnnl::matmul primitive;
  memory::desc a, b, bias, c, scratchpad, columnScales;
};

Dims dims(size_t first, size_t second) { return {static_cast<int64_t>(first), static_cast<int64_t>(second)}; }

memory::data_type elementType(Precision precision) {
  switch (precision) {
    case Precision::float32: return memory::data_type::f32;
    case Precision::bfloat16: return memory::data_type::bf16;
    case Precision::int8: return memory::data_type::s8;
  }
  return memory::data_type::undef;
}

Plan makePlan(const ProductShape& shape) {
  const auto type = elementType(shape.precision);
  Plan plan;
  plan.a = memory::desc(dims(shape.rows, shape.inner), type, dims(shape.aStride, 1));
  // Swapping the strides reads a [cols, inner] weight as [inner, cols] without moving it: with
  // bStride 512, element (3, 2) lies at 3 + 2 · 512 = 1027.
  plan.b = memory::desc(dims(shape.inner, shape.cols), type,
                        shape.bTransposed ? dims(1, shape.bStride) : dims(shape.bStride, 1));
  plan.c = memory::desc(dims(shape.rows, shape.cols), shape.bfloat16Result ? memory::data_type::bf16 : memory::data_type::f32,
                        dims(shape.cStride, 1));
  if (shape.bias) plan.bias = memory::desc(dims(1, shape.cols), memory::data_type::f32, dims(shape.cols, 1));
  // Post-ops run in the order they are appended. The column scales must stay first, because
  // multiply binds them at index 0 and because the sum after them then adds the old c unscaled.
  dnnl::post_ops postOps;
  // oneDNN's own output scales would be fixed when the kernel is made (or force its slower generic
  // kernel); a per-column product with the call's scales keeps one kernel per shape for every layer.
  if (shape.precision == Precision::int8) {
    plan.columnScales = memory::desc(dims(1, shape.cols), memory::data_type::f32, dims(shape.cols, 1));
    postOps.append_binary(dnnl::algorithm::binary_mul, plan.columnScales);
  }
  if (shape.accumulate) postOps.append_sum(1.0f);
  if (shape.activation == Activation::gelu) postOps.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
  dnnl::primitive_attr attributes;
  attributes.set_post_ops(postOps);
  // Mask 0 means one factor for the whole result. It is fixed in the primitive, so scale has to be
  // part of the cache key.
  if (shape.scale != 1.0f) attributes.set_output_scales(0, {shape.scale});
  // Scratch memory comes from the calling thread, so concurrent runs of one primitive never share it.
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const dnnl::matmul::desc description(plan.a, plan.b, plan.bias, plan.c);
  const dnnl::matmul::primitive_desc primitive(description, attributes, cpu());
  plan.primitive = dnnl::matmul(primitive);
  plan.scratchpad = primitive.scratchpad_desc();
  return plan;
}

// The lock is held while a kernel is generated, so threads asking for the same new shape build it
// once. The returned reference outlives the lock: finished plans are never erased, and each sits
// at a fixed heap address.
const Plan& planFor(const ProductShape& shape) {
  static std::mutex mutex;
  static std::map<ProductShape, std::unique_ptr<const Plan>> plans;
  std::lock_guard lock(mutex);
  auto& plan = plans[shape];
  if (!plan) {
    try {
      plan = std::make_unique<const Plan>(makePlan(shape));
    } catch (const dnnl::error& error) {
      // The lookup above has already inserted a null entry; it is removed so that a failed shape
      // leaves nothing in the map.
      plans.erase(shape);
      throw std::runtime_error("No matrix product kernel for [" + std::to_string(shape.rows) + "×" +
                               std::to_string(shape.inner) + "]·[" + std::to_string(shape.inner) + "×" +
                               std::to_string(shape.cols) + "] on this CPU: " + error.what());
    }
  }
  return *plan;
}

// The calling thread's scratch memory, grown to the largest size asked for.
void* threadScratch(size_t bytes) {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  constexpr size_t kAlignment = 64;
  thread_local std::unique_ptr<void, Free> buffer;
  thread_local size_t capacity = 0;
  if (bytes > capacity) {
    // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128. Growing does not
    // keep the old contents, and it invalidates pointers handed out earlier on this thread.
    capacity = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    buffer.reset(std::aligned_alloc(kAlignment, capacity));
    if (!buffer) throw std::bad_alloc();
  }
  return buffer.get();
}

}  // namespace

Precision nativePrecision() {
  static const Precision precision = [] {
    // The ISA values are bit sets, so every required bit must be present; a wider set that
    // includes them passes too.
    const auto required = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    const auto available = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    return (available & required) == required ? Precision::bfloat16 : Precision::float32;
  }();
  return precision;
}

// Tested apart from bfloat16, since a CPU can have VNNI without BF16.
bool multipliesInt8Natively() {
  static const bool native = [] {
    const auto required = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_vnni);
    const auto available = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    return (available & required) == required;
  }();
  return native;
}

void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out) {
  if (nativePrecision() == Precision::bfloat16) avx512::convertToBFloat16(x, rows, cols, stride, out);
  else reference::convertToBFloat16(x, rows, cols, stride, out);
}

void softmaxNumeratorRows(float* x, size_t rows, size_t cols, float* inverseSums) {
  if (nativePrecision() == Precision::bfloat16) return avx512::softmaxNumeratorRows(x, rows, cols, inverseSums);
  for (size_t r = 0; r < rows; ++r) inverseSums[r] = 1.0f / ops::softmaxNumerators({x + r * cols, cols});
}

// Callers must treat x as lost: the fallback first writes the terms over it and then rounds them
// into out.
void softmaxNumeratorsToBFloat16(float* x, size_t rows, size_t cols, BFloat16* out, float* inverseSums) {
  if (nativePrecision() == Precision::bfloat16) return avx512::softmaxNumeratorsToBFloat16(x, rows, cols, out, inverseSums);
  softmaxNumeratorRows(x, rows, cols, inverseSums);
  reference::convertToBFloat16(x, rows, cols, cols, out);
}

float largestMagnitude(const float* x, size_t rows, size_t cols, size_t stride) {
  if (multipliesInt8Natively()) return avx512::largestMagnitude(x, rows, cols, stride);
  return reference::largestMagnitude(x, rows, cols, stride);
}

void convertToInt8(const float* x, size_t rows, size_t cols, size_t stride, float inverseScale, int8_t* out) {
  if (multipliesInt8Natively()) return avx512::convertToInt8(x, rows, cols, stride, inverseScale, out);
  reference::convertToInt8(x, rows, cols, stride, inverseScale, out);
}

float int8Scale(float largest) {
  // Below this the scale would not be a normal float and its inverse would overflow.
  constexpr float kSmallest = 127.0f * std::numeric_limits<float>::min();
  // A largest of 2.54 gives 0.02, and 2.54 / 0.02 is 127 again. Zero gives 1, so callers can
  // invert the result; infinity stays infinite and its inverse is 0.
  return largest >= kSmallest ? largest / 127.0f : 1.0f;
}

namespace reference {

float largestMagnitude(const float* x, size_t rows, size_t cols, size_t stride) {
  float largest = 0.0f;
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      const float magnitude = std::fabs(x[r * stride + c]);
      // std::max would keep the old value when compared with a NaN and so hide it; infinity
      // reports it to the caller.
      if (std::isnan(magnitude)) return std::numeric_limits<float>::infinity();
      largest = std::max(largest, magnitude);
    }
  return largest;
}

void convertToInt8(const float* x, size_t rows, size_t cols, size_t stride, float inverseScale, int8_t* out) {
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) {
      // A NaN passes through clamp, and infinity times an inverse of 0 makes one, so the next line
      // turns NaN into 0 before the cast, which would be undefined for it. In the default rounding
      // mode ties go to even: 2.5 becomes 2.
      const float scaled = std::clamp(x[r * stride + c] * inverseScale, -127.0f, 127.0f);
      out[r * cols + c] = static_cast<int8_t>(std::isnan(scaled) ? 0.0f : std::nearbyint(scaled));
    }
}

void convertToBFloat16(const float* x, size_t rows, size_t cols, size_t stride, BFloat16* out) {
  for (size_t r = 0; r < rows; ++r) {
    const uint32_t* source = reinterpret_cast<const uint32_t*>(x + r * stride);
    uint16_t* target = &out[r * cols].bits;
#pragma omp simd
    for (size_t c = 0; c < cols; ++c) {
      const uint32_t bits = source[c];
      // Adding 0x7FFF plus the lowest kept bit carries into the upper half only above a tie, or at
      // a tie when that half is odd: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82. A carry out
      // of the mantissa correctly raises the exponent, up to infinity.
      const uint32_t rounded = bits + 0x7FFFu + ((bits >> 16) & 1u);
      // NaNs bypass the rounding, whose carry could turn 0x7FFFFFFF into negative zero. Setting
      // 0x40 keeps 0x7F800001 a NaN (0x7FC0) where truncation alone would leave infinity.
      const bool isNaN = (bits & 0x7FFFFFFFu) > 0x7F800000u;
      target[c] = static_cast<uint16_t>(isNaN ? (bits >> 16) | 0x40u : rounded >> 16);
    }
  }
}

}  // namespace reference

float toFloat(BFloat16 value) { return std::bit_cast<float>(static_cast<uint32_t>(value.bits) << 16); }

// Only helps a later multiply whose shape matches in every field, strides and flags included.
void prepare(const ProductShape& shape) { planFor(shape); }

void multiply(const ProductShape& shape, const void* a, const void* b, const float* bias, void* c,
              const float* columnScales) {
  const Plan& plan = planFor(shape);
  thread_local dnnl::stream stream(cpu());
  // The memory object refers to the caller's buffer without copying; the cast is there because its
  // constructor takes a non-const pointer, also for operands that are only read.
  auto wrap = [](const memory::desc& description, const void* data) {
    return memory(description, cpu(), const_cast<void*>(data));
  };
  std::unordered_map<int, memory> arguments{{DNNL_ARG_SRC, wrap(plan.a, a)},
                                            {DNNL_ARG_WEIGHTS, wrap(plan.b, b)},
                                            {DNNL_ARG_DST, wrap(plan.c, c)},
                                            {DNNL_ARG_SCRATCHPAD, wrap(plan.scratchpad, threadScratch(plan.scratchpad.get_size()))}};
  // Without shape.bias the pointer is ignored, so it may be null.
  if (shape.bias) arguments.emplace(DNNL_ARG_BIAS, wrap(plan.bias, bias));
  if (shape.precision == Precision::int8) {
    if (!columnScales) throw std::logic_error("an int8 product needs its column scales");
    arguments.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, wrap(plan.columnScales, columnScales));
  }
  plan.primitive.execute(stream, arguments);
  // The operands and the scratch buffer must stay valid until execution ends, so c is complete on
  // return.
  stream.wait();
}

}  // namespace quorvane::kernels
