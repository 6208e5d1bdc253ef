/*
 * Computes triangular mel filters as a dense weight matrix. Band edges are spaced evenly in mel,
 * converted back to Hz, and compared with the FFT bin frequencies to weight each bin.
 */
#include "engine/conversion/MelFilterBank.h"

#include <algorithm>
#include <cmath>

namespace veltran::conversion {
namespace {
constexpr double kLinearHzPerMel = 200.0 / 3;
constexpr double kLogRegionStartHz = 1000;
// The two scale regions meet here: 1000 / (200 / 3) = 15 mel. Both conversions must use the same
// joint to remain inverses.
constexpr double kLogRegionStartMel = kLogRegionStartHz / kLinearHzPerMel;
// In the logarithmic region 27 mel span a factor of 6.4, so 6400 Hz lies at 15 + 27 = 42 mel.
const double kLogStep = std::log(6.4) / 27;
}  // namespace

double hzToSlaneyMel(double hz) {
  if (hz < kLogRegionStartHz) return hz / kLinearHzPerMel;
  return kLogRegionStartMel + std::log(hz / kLogRegionStartHz) / kLogStep;
}

double slaneyMelToHz(double mel) {
  if (mel < kLogRegionStartMel) return mel * kLinearHzPerMel;
  return kLogRegionStartHz * std::exp(kLogStep * (mel - kLogRegionStartMel));
}

std::vector<float> slaneyMelFilterBank(const MelFilterBankShape& shape) {
  const int bins = shape.fftLength / 2 + 1;
  std::vector<double> binHz(bins);
  // Bins run from 0 to half the sample rate; the defaults give 40 Hz steps, with bin 200 at 8000
  // Hz.
  for (int k = 0; k < bins; ++k) binHz[k] = shape.sampleRate / 2 * k / (bins - 1);

  // melCount + 2 band edges equally spaced in mel; filter m rises from edge m to m+1 and falls to m+2.
  std::vector<double> edgeHz(shape.melCount + 2);
  const double lowMel = hzToSlaneyMel(shape.minimumHz), highMel = hzToSlaneyMel(shape.maximumHz);
  for (int i = 0; i < shape.melCount + 2; ++i)
    edgeHz[i] = slaneyMelToHz(lowMel + (highMel - lowMel) * i / (shape.melCount + 1));

  std::vector<float> weights(static_cast<size_t>(shape.melCount) * bins);
  for (int m = 0; m < shape.melCount; ++m) {
    const double rise = edgeHz[m + 1] - edgeHz[m], fall = edgeHz[m + 2] - edgeHz[m + 1];
    // A triangle of height 2 / width has area 1, so wider bands get lower peaks.
    const double unitArea = 2.0 / (edgeHz[m + 2] - edgeHz[m]);
    for (int k = 0; k < bins; ++k) {
      double lower = (binHz[k] - edgeHz[m]) / rise;
      double upper = (edgeHz[m + 2] - binHz[k]) / fall;
      // The smaller slope forms the triangle, and the clamp zeroes bins outside it.
      weights[static_cast<size_t>(m) * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * unitArea);
    }
  }
  return weights;
}

}  // namespace veltran::conversion
