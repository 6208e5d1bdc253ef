/*
 * Turns per-frame activity flags into sample ranges and frame runs, and supplies the energy-based
 * flags. calculateActiveChunks calls the virtual voiceActivity and merges neighbouring active
 * frames, while findLongestSilence works on flags the caller already has.
 */
#include "engine/audio/VoiceActivityDetector.h"

#include <algorithm>

#include "engine/audio/AudioProcessor.h"

namespace veltran {

std::vector<IndexRange> VoiceActivityDetector::calculateActiveChunks(std::span<const float> in) const {
  std::vector<bool> active = voiceActivity(in);
  int64_t sampleCount = int64_t(in.size());
  std::vector<IndexRange> ranges;
  for (size_t i = 0; i < active.size(); ++i) {
    if (!active[i]) continue;
    int64_t start = int64_t(i) * frameLengthSamples;
    // The last frame may be partial, so its end is cut to the input: 4000 samples in 1600-sample
    // frames end at 4000, not 4800.
    int64_t end = std::min(sampleCount, start + frameLengthSamples);
    if (i > 0 && active[i - 1] && !ranges.empty())
      ranges.back().endIndex = end;
    else
      ranges.push_back({start, end});
  }
  return ranges;
}

std::optional<IndexRange> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& in) {
  std::optional<IndexRange> longest;
  int64_t runStart = -1;
  // The extra pass at i == in.size() counts as not quiet, which closes a run that reaches the end.
  for (int64_t i = 0; i <= int64_t(in.size()); ++i) {
    bool quiet = i < int64_t(in.size()) && !in[size_t(i)];
    if (quiet && runStart < 0) runStart = i;
    if (quiet || runStart < 0) continue;
    if (!longest || i - runStart > longest->endIndex - longest->startIndex) longest = IndexRange{runStart, i};
    runStart = -1;
  }
  return longest;
}

EnergyVAD EnergyVAD::fromSeconds(int64_t sampleRate, double frameLength, double frameOverlap, float energyThreshold) {
  return EnergyVAD(sampleRate, int64_t(frameLength * double(sampleRate)), int64_t(double(sampleRate) * frameOverlap),
                   energyThreshold);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> in) const {
  // Rounds up so that a partial last frame still gets a flag: (4000 + 1599) / 1600 = 3.
  int64_t frameCount = (int64_t(in.size()) + frameLengthSamples - 1) / frameLengthSamples;
  return AudioProcessor::calculateVoiceActivityInChunks(in, frameCount, frameLengthSamples, frameOverlapSamples,
                                                        energyThreshold);
}

}  // namespace veltran
