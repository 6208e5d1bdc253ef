#pragma once
// The Slaney mel filter bank of Whisper's feature extractor: triangular filters on the Slaney mel scale
// (linear below 1 kHz, logarithmic above), each scaled to unit area in Hz. Same formula and float64
// arithmetic as librosa's mel(sr, n_fft, n_mels, fmin=0, fmax=sr/2, htk=False, norm="slaney").

#include <vector>

#include "engine/common/Constants.h"

namespace veltran::conversion {

struct MelFilterBankShape {
  int melCount = 80;
  int fftLength = 400;       // 201 frequency bins
  double sampleRate = double(veltran::Constants::sampleRate);
  double minimumHz = 0;
  double maximumHz = 8000;
};

// Row-major [melCount, fftLength / 2 + 1] weights.
std::vector<float> slaneyMelFilterBank(const MelFilterBankShape& shape = {});

// The Slaney mel scale and its inverse.
double hzToSlaneyMel(double hz);
double slaneyMelToHz(double mel);

}  // namespace veltran::conversion
