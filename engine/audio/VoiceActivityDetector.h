#pragma once
// A VoiceActivityDetector marks which fixed-length frames of 16 kHz audio carry sound, and turns those
// frame flags into active sample ranges and the longest quiet stretch. EnergyVAD decides by each frame's
// root mean square; it is the engine's standard detector. Detectors keep only their configuration, so one
// instance may be shared by concurrent callers.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/Constants.h"

namespace veltran {

// A half-open range [startIndex, endIndex) of samples or frames.
struct IndexRange {
  int64_t startIndex = 0;
  int64_t endIndex = 0;
  bool operator==(const IndexRange&) const = default;
};

class VoiceActivityDetector {
 public:
  VoiceActivityDetector(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples)
      : sampleRate(sampleRate), frameLengthSamples(frameLengthSamples), frameOverlapSamples(frameOverlapSamples) {}
  virtual ~VoiceActivityDetector() = default;

  // One flag per frame of frameLengthSamples: whether it carries sound.
  virtual std::vector<bool> voiceActivity(std::span<const float> in) const = 0;
  // voiceActivity on another thread's time; here the same call, kept for callers written against it.
  std::vector<bool> voiceActivityAsync(std::span<const float> in) const { return voiceActivity(in); }

  // Sample ranges covered by runs of active frames, in order.
  std::vector<IndexRange> calculateActiveChunks(std::span<const float> in) const;
  // The longest run of inactive frames as frame indices (the earliest among equals); nothing without one.
  static std::optional<IndexRange> findLongestSilence(const std::vector<bool>& in);
  int64_t voiceActivityIndexToAudioSampleIndex(int64_t index) const { return index * frameLengthSamples; }
  float voiceActivityIndexToSeconds(int64_t index) const {
    return float(voiceActivityIndexToAudioSampleIndex(index)) / float(sampleRate);
  }

  int64_t sampleRate;
  int64_t frameLengthSamples;  // Requires: > 0
  int64_t frameOverlapSamples;  // extra samples each frame looks past its end
};

class EnergyVAD : public VoiceActivityDetector {
 public:
  // The standard detector: 16 kHz, 0.1 s frames, no overlap, threshold 0.02.
  EnergyVAD() : EnergyVAD(Constants::sampleRate, Constants::sampleRate / 10, 0, 0.02f) {}
  EnergyVAD(int64_t sampleRate, int64_t frameLengthSamples, int64_t frameOverlapSamples, float energyThreshold)
      : VoiceActivityDetector(sampleRate, frameLengthSamples, frameOverlapSamples), energyThreshold(energyThreshold) {}
  // Frame length and overlap given in seconds (each truncated to whole samples).
  static EnergyVAD fromSeconds(int64_t sampleRate = Constants::sampleRate, double frameLength = 0.1, double frameOverlap = 0.0,
                               float energyThreshold = 0.02f);

  // Frame i is active when the root mean square of its samples, overlap included, exceeds the threshold.
  std::vector<bool> voiceActivity(std::span<const float> in) const override;

  float energyThreshold;
};

}  // namespace veltran
