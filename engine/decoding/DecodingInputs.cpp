/*
 * Keeps the decoder's position and its two masks in step as a window moves through the cache, and
 * hands out the per-beam arrays of a beam search. A window starts with reset() or
 * openMasksThrough(), which mark one position as the next to write, and advanceMasks() then shifts
 * that mark after each step. Arrays are held by shared pointer and written in place, so other
 * holders see each change.
 */
#include "engine/decoding/DecodingInputs.h"

#include <algorithm>

#include "engine/decoding/DecodingProgressWorker.h"

namespace veltran {
using quorvane::Float16;
using quorvane::MLMultiArray;

namespace {
// Padding value of a closed position; an open one holds 0. It lies within float16's finite range,
// which ends at -65504.
constexpr float kMasked = -10000.0f;
}

DecodingInputs::DecodingInputs(std::vector<int> initialPrompt, std::shared_ptr<MLMultiArray> inputIds,
                               std::shared_ptr<MLMultiArray> cacheLength, std::shared_ptr<MLMultiArray> keyCache,
                               std::shared_ptr<MLMultiArray> valueCache, std::shared_ptr<MLMultiArray> alignmentWeights,
                               std::shared_ptr<MLMultiArray> kvCacheUpdateMask,
                               std::shared_ptr<MLMultiArray> decoderKeyPaddingMask)
    : initialPrompt_(std::move(initialPrompt)),
      inputIds_(std::move(inputIds)),
      cacheLength_(std::move(cacheLength)),
      keyCache_(std::move(keyCache)),
      valueCache_(std::move(valueCache)),
      alignmentWeights_(std::move(alignmentWeights)),
      kvCacheUpdateMask_(std::move(kvCacheUpdateMask)),
      decoderKeyPaddingMask_(std::move(decoderKeyPaddingMask)) {}

// Defined here because the header only forward-declares DecodingProgressWorker, and destroying the
// unique_ptr needs the complete type.
DecodingInputs::~DecodingInputs() = default;

DecodingProgressWorker& DecodingInputs::progressWorker() {
  if (!progressWorker_) progressWorker_ = std::make_unique<DecodingProgressWorker>();
  return *progressWorker_;
}

// May return more than `count` rows: after a call for 5, a call for 3 still returns 5. Growing the
// vector can move its elements, so references to single rows do not outlive a later, larger
// request.
const std::vector<DecodingInputs::BeamRow>& DecodingInputs::beamRows(size_t count) {
  if (beamRows_.empty()) beamRows_.push_back({inputIds_, cacheLength_, keyCache_, valueCache_});
  beamRows_.front() = {inputIds_, cacheLength_, keyCache_, valueCache_};  // the own arrays may have been replaced
  auto like = [](const std::shared_ptr<MLMultiArray>& array) {
    return std::make_shared<MLMultiArray>(array->shape(), array->dataType());
  };
  while (beamRows_.size() < count)
    beamRows_.push_back({like(inputIds_), like(cacheLength_), like(keyCache_), like(valueCache_)});
  return beamRows_;
}

void DecodingInputs::setPrefillCaches(std::shared_ptr<MLMultiArray> key, std::shared_ptr<MLMultiArray> value) {
  prefillKeyCache_ = std::move(key);
  prefillValueCache_ = std::move(value);
}

// The smaller of the two mask lengths, so that loops writing both masks stay inside each.
int DecodingInputs::maxSequenceLength() const {
  return static_cast<int>(std::min(kvCacheUpdateMask_->count(), decoderKeyPaddingMask_->count()));
}

int DecodingInputs::inputId() const { return inputIds_->data<int32_t>()[0]; }
void DecodingInputs::setInputId(int token) { inputIds_->data<int32_t>()[0] = token; }
int DecodingInputs::position() const { return cacheLength_->data<int32_t>()[0]; }
void DecodingInputs::setPosition(int position) { cacheLength_->data<int32_t>()[0] = position; }

// For n = 3, positions 0 to 3 become attendable and only position 3 is marked for writing. Later
// positions keep their state, unlike in reset(). A negative n changes nothing.
void DecodingInputs::openMasksThrough(int n) {
  int32_t* update = kvCacheUpdateMask_->data<int32_t>();
  Float16* padding = decoderKeyPaddingMask_->data<Float16>();
  const int end = std::min(n + 1, maxSequenceLength());
  for (int p = 0; p < end; ++p) {
    update[p] = 0;
    padding[p] = Float16(0.0f);
  }
  // Has to follow the loop, which clears the mark at n too. When n is at or beyond the end, no
  // position is marked.
  if (n >= 0 && n < maxSequenceLength()) update[n] = 1;
}

// After t = 3, the write mark moves from 3 to 4 and position 4 opens. At the last position the
// mark is cleared and none replaces it.
void DecodingInputs::advanceMasks(int t) {
  int32_t* update = kvCacheUpdateMask_->data<int32_t>();
  Float16* padding = decoderKeyPaddingMask_->data<Float16>();
  const int length = maxSequenceLength();
  if (t >= 0 && t < length) update[t] = 0;
  if (t + 1 >= 0 && t + 1 < length) {
    padding[t + 1] = Float16(0.0f);
    update[t + 1] = 1;
  }
}

void DecodingInputs::reset(int prefilledCacheSize, int /*maxTokenContext*/) {
  // The position fed to the decoder must equal the one marked in the update mask below. The input
  // token is left as it was.
  setPosition(prefilledCacheSize);
  int32_t* update = kvCacheUpdateMask_->data<int32_t>();
  Float16* padding = decoderKeyPaddingMask_->data<Float16>();
  const Float16 open(0.0f), masked(kMasked);
  // Every position, not only those below maxTokenContext: a window that used its whole budget opened
  // position maxTokenContext itself, and a stale open position would be attended to and written twice.
  const int end = maxSequenceLength();
  for (int p = 0; p < end; ++p) {
    padding[p] = p <= prefilledCacheSize ? open : masked;
    update[p] = p == prefilledCacheSize ? 1 : 0;
  }
}

}  // namespace veltran
