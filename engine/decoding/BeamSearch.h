#pragma once
// The beam phase of a window's decoding: once the prompt is consumed, the decoding loop hands its state to
// searchBeams(), which steps every live beam at once (one batched decoder call per token), applies the
// window's logits filters to each beam, lets the beam-search sampler choose the next beams, and moves the
// beams' self-attention caches by a gather of rows: a beam keeps the cache row of the beam it extends,
// and only a second extension of the same beam copies it. Internal to the decoding loop; one search at a
// time per DecodingInputs.

#include <memory>
#include <stop_token>
#include <vector>

#include "engine-support/base/Locks.h"
#include "engine-support/base/UUID.h"
#include "engine/decoding/DecodingProgressWorker.h"
#include "engine/decoding/TextDecoder.h"

namespace veltran {

// What the beam phase shares with the loop that started it. References are the loop's own state.
struct BeamSearchWindow {
  TextDecoder& decoder;
  DecodingInputs& inputs;
  const std::shared_ptr<quorvane::MLMultiArray>& encoderOutput;
  const std::vector<std::shared_ptr<LogitsFiltering>>& filters;
  const DecodingOptions& options;
  int prefilledIndex = 0;      // the first step's position: the first-token check applies there
  int initialPromptIndex = 0;  // the prompt's length
  int loopCount = 0;           // positions below it are decoded
  int tokenBudget = 0;         // a window holding this many tokens is complete
  TranscriptionTimings& timings;
  quorvane::EarlyStopActor& earlyStop;
  const quorvane::UUID& windowId;
  DecodingProgressWorker* progress = nullptr;  // null without a callback
  std::shared_ptr<const DecodingProgressWorker::Window> progressWindow;
  std::stop_token stop;
};

// The chosen sequence with its log-probabilities (the prompt's are 0), and what the result needs to know.
struct BeamSearchOutcome {
  std::vector<int> tokens;
  std::vector<float> logProbs;
  bool isFirstTokenLogProbTooLow = false;
  bool hasAlignment = false;  // the chosen sequence's alignment rows are in the inputs' alignment weights
};

// Searches from position `firstStep` on, with `tokens` (the prompt, its last position possibly holding a
// predicted timestamp) and their log-probabilities as the one live beam. Throws what the decoder's
// predictions and the sampler throw, and WhisperError on a malformed model output.
BeamSearchOutcome searchBeams(const BeamSearchWindow& window, BeamSearchTokenSampler& sampler, int firstStep,
                              std::vector<int> tokens, std::vector<float> logProbs);

}  // namespace veltran
