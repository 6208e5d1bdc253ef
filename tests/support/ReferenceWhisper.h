#pragma once
// Plain double-precision loops for the Whisper encoder and one decoder step, written straight from the
// architecture, reading the same tensors the test model folders hold. Tests check the runtime's fast
// paths against them.

#include <vector>

#include "support/TestModels.h"

namespace testmodels {

// Encoder output [d, positions] of a spectrogram [n_mels, 2 × positions].
std::vector<double> referenceEncoder(std::vector<Tensor>& weights, const Dimensions& dims, const std::vector<float>& mel);

struct ReferenceStep {
  std::vector<double> logits;             // [vocab]
  std::vector<double> keys, values;       // [layers × d]: this step's cache slices
  std::vector<double> alignment;          // [positions]: mean cross-attention weights of the alignment heads
};

// One decoder step. Caches are [layers × d, S] (channel-major), the encoder output [d, positions].
// Attends to every cache position with the additive padding mask; the update mask marks where the
// current token's keys and values stand.
ReferenceStep referenceDecoderStep(std::vector<Tensor>& weights, const Dimensions& dims, int token, int position,
                                   const std::vector<float>& keyCache, const std::vector<float>& valueCache,
                                   const std::vector<int>& updateMask, const std::vector<float>& encoder,
                                   const std::vector<float>& paddingMask);

}  // namespace testmodels
