#pragma once
// The 16 kHz mono samples a transcription or a language detection reads: decoded from an audio file, or
// taken from a 1-D NumPy array. A contiguous float32 array is read where it lies (the input holds a
// reference to it); float64 arrays, int16 arrays (full scale 32768) and strided or byte-swapped float32
// ones are converted once. Move-only; making, moving into place and dropping an input from an array
// needs the GIL, reading its samples does not.

#include <span>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "engine/audio/AudioProcessor.h"

namespace veltran::python {

class AudioInput {
 public:
  AudioInput() = default;
  AudioInput(AudioInput&&) = default;
  AudioInput& operator=(AudioInput&&) = default;

  // True for what names a file (str, bytes, os.PathLike) rather than holding samples.
  static bool isPath(const pybind11::handle& audio);
  // The path as a file name (os.fsdecode).
  static std::string pathOf(const pybind11::handle& audio);

  // The samples of `array`. Throws ValueError for an array that is not 1-D, of another type than
  // float32, float64 or int16, or that holds a NaN or infinite sample (naming its position).
  static AudioInput fromArray(const pybind11::handle& array);
  // Decoded and resampled samples, owned.
  static AudioInput fromSamples(std::vector<float> samples);

  std::span<const float> samples() const { return view_; }
  double durationSeconds() const;

 private:
  std::vector<float> owned_;
  pybind11::object array_;  // the array read where it lies
  std::span<const float> view_;
};

}  // namespace veltran::python
