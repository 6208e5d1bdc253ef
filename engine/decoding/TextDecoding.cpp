/*
 * Copies a decoder step's output slices into the long-lived cache and alignment arrays, and
 * supplies the batch wrappers and the clock. Both copy routines first clip the target range to the
 * array, then walk it with explicit strides, moving each element through halfAt and storeAt so
 * that source and target may differ in element type. They keep no state of their own and take no
 * locks, so the caller must not let two calls write the same arrays at once.
 */
#include "engine/decoding/TextDecoding.h"

#include <algorithm>
#include <chrono>

namespace veltran {
using quorvane::Float16;
using quorvane::MLMultiArray;
using quorvane::MLMultiArrayDataType;

namespace {
// Below this many copied elements the copy is cheaper than waking worker threads.
constexpr long kParallelCopyThreshold = 1 << 16;

// A missing axis counts as size 1 here and as stride 0 in stride(), so together they address it as
// a single index at offset 0.
int dimension(const MLMultiArray& array, size_t axis) {
  return axis < array.shape().size() ? array.shape()[axis] : 1;
}
int stride(const MLMultiArray& array, size_t axis) {
  return axis < array.strides().size() ? array.strides()[axis] : 0;
}

// Reads element `offset` of an array of any element type as a half float.
Float16 halfAt(const MLMultiArray& array, size_t offset) {
  // Values pass through half precision whatever the source type, so a float32 slice loses digits
  // even when its target is float32 too.
  switch (array.dataType()) {
    case MLMultiArrayDataType::float16: return array.data<Float16>()[offset];
    case MLMultiArrayDataType::float32: return Float16(array.data<float>()[offset]);
    default: return Float16(static_cast<float>(array.valueAt(offset)));
  }
}

void storeAt(MLMultiArray& array, size_t offset, Float16 value) {
  if (array.dataType() == MLMultiArrayDataType::float16) array.data<Float16>()[offset] = value;
  else array.setValue(offset, value.toFloat());
}
}  // namespace

double currentAbsoluteTime() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<DecodingResult> TextDecoding::decodeTextBatch(const std::shared_ptr<MLMultiArray>& from,
                                                          DecodingInputs& using_, TokenSampling& sampler,
                                                          const DecodingOptions& options,
                                                          const DecodingCallback& callback, std::stop_token stop) {
  // The braces build the one-element list; an exception from the single form passes through and no
  // list is returned.
  return {decodeText(AudioEncoderOutputType(from), using_, sampler, options, callback, stop)};
}

std::vector<DecodingResult> TextDecoding::detectLanguageBatch(const std::shared_ptr<MLMultiArray>& from,
                                                              DecodingInputs& using_, TokenSampling& sampler,
                                                              const DecodingOptions& options, float temperature,
                                                              std::stop_token stop) {
  return {detectLanguage(AudioEncoderOutputType(from), using_, sampler, options, temperature, stop)};
}

void TextDecoding::updateKVCache(MLMultiArray& keyTensor, const MLMultiArray& keySlice, MLMultiArray& valueTensor,
                                 const MLMultiArray& valueSlice, int insertAtIndex) {
  // Channels and positions present in every array; positions past the caches are dropped.
  const int channels = std::min({dimension(keyTensor, 1), dimension(valueTensor, 1), dimension(keySlice, 1),
                                 dimension(valueSlice, 1)});
  // The shorter cache sets the limit, so one position range is valid for both.
  const int cacheLength = std::min(dimension(keyTensor, 3), dimension(valueTensor, 3));
  // A negative index skips the head of the slice: with index -1 and three slice positions, first
  // is 0 and last is 2, so slice positions 1 and 2 land in cache positions 0 and 1.
  const int first = std::max(insertAtIndex, 0);
  // Clips the tail: index 5 with three slice positions and a cache of 7 gives last = min(8, 7) =
  // 7, so only positions 5 and 6 are written.
  const int last = std::min(insertAtIndex + dimension(keySlice, 3), cacheLength);
  if (channels <= 0 || first >= last) return;
  // Both slices share one layout: the value slice is read with the key slice's strides.
  const int sliceChannelStride = stride(keySlice, 1), slicePositionStride = stride(keySlice, 3);
  const int keyChannelStride = stride(keyTensor, 1), keyPositionStride = stride(keyTensor, 3);
  const int valueChannelStride = stride(valueTensor, 1), valuePositionStride = stride(valueTensor, 3);
  // 384 channels at one position make 384 copies and stay on the calling thread; at 200 positions
  // they make 76800, above the threshold of 65536, and are shared out.
  const long work = static_cast<long>(channels) * (last - first);
#pragma omp parallel for if (work >= kParallelCopyThreshold)
  // Each iteration writes only its own channel's elements, so the threads need no synchronisation;
  // keep any added state local to the loop body.
  for (int j = 0; j < channels; ++j) {
    for (int position = first; position < last; ++position) {
      // Axes 0 and 2 stay at index 0. Subtracting insertAtIndex turns the cache position back into
      // a slice position, and it cannot go negative because first is at least insertAtIndex.
      const size_t source = static_cast<size_t>(j) * sliceChannelStride +
                            static_cast<size_t>(position - insertAtIndex) * slicePositionStride;
      storeAt(keyTensor, static_cast<size_t>(j) * keyChannelStride + static_cast<size_t>(position) * keyPositionStride,
              halfAt(keySlice, source));
      storeAt(valueTensor,
              static_cast<size_t>(j) * valueChannelStride + static_cast<size_t>(position) * valuePositionStride,
              halfAt(valueSlice, source));
    }
  }
}

void TextDecoding::updateAlignmentWeights(MLMultiArray& alignmentTensor, const MLMultiArray& alignmentSlice,
                                          int insertAtIndex) {
  // The weights go one row below the step's index: index 0 fills row 1, and row 0 is reached only
  // with index -1. In an array of 224 rows, index 223 gives row 224 and nothing is written.
  const int row = insertAtIndex + 1;
  if (row < 0 || row >= dimension(alignmentTensor, 0)) return;
  const int columns = std::min(dimension(alignmentTensor, 1), static_cast<int>(alignmentSlice.count()));
  // A one-dimensional slice has no axis 1 and is read as contiguous; otherwise axis 1 is the
  // column axis.
  const size_t sliceStride = static_cast<size_t>(alignmentSlice.shape().size() > 1 ? stride(alignmentSlice, 1) : 1);
  const size_t rowStart = static_cast<size_t>(row) * stride(alignmentTensor, 0);
  const size_t columnStride = static_cast<size_t>(stride(alignmentTensor, 1));
  for (int c = 0; c < columns; ++c) {
    const size_t source = static_cast<size_t>(c) * sliceStride;
    // columns is capped by the element count, not by stride, so a wider stride could step past the
    // data: with count 10 and stride 2, c = 5 gives 10 and the loop ends. Columns not reached keep
    // their earlier values.
    if (source >= alignmentSlice.count()) break;
    storeAt(alignmentTensor, rowStart + static_cast<size_t>(c) * columnStride, halfAt(alignmentSlice, source));
  }
}

}  // namespace veltran
