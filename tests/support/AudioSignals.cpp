/*
 * Each measurement is one pass over the samples in double precision, and empty input gives 0.
 */
#include "support/AudioSignals.h"

#include <cmath>
#include <vector>

namespace testsupport {

double rootMeanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

double peakMagnitude(std::span<const float> samples) {
  double peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(double(s)));
  return peak;
}

double toneFrequency(std::span<const float> samples, double sampleRate) {
  std::vector<size_t> crossings;
  // A sample of exactly 0 counts as the upper side, so -0.1, 0, 0.1 is one crossing.
  for (size_t i = 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) crossings.push_back(i);
  if (crossings.size() < 2) return 0;
  // Crossings at 100, 200 and 300 enclose two periods: at 16000 Hz, 2 * 16000 / 200 = 80 * 2 = 160
  // Hz.
  double periods = double(crossings.size() - 1);
  return periods * sampleRate / double(crossings.back() - crossings.front());
}

}  // namespace testsupport
