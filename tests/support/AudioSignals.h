#pragma once
// Measurements of float sample arrays for audio tests: level, peak and the frequency of a tone, plain
// loops written independently of the engine's kernels. Independent of the engine.

#include <span>

namespace testsupport {

double rootMeanSquare(std::span<const float> samples);
double peakMagnitude(std::span<const float> samples);
// The frequency of a steady tone, from the count of upward zero crossings; 0 for fewer than two.
double toneFrequency(std::span<const float> samples, double sampleRate);

}  // namespace testsupport
