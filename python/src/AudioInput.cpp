/*
 * Turns what a Python caller passes as audio into one span of float samples. Arrays are checked
 * for shape and type, then either viewed in place or converted, and finally scanned for non-finite
 * values. The span points into the held array or the owned vector, so whichever backs it must stay
 * unchanged in size for as long as the input is used.
 */
#include "src/AudioInput.h"

#include <algorithm>
#include <cmath>

#include <pybind11/numpy.h>

#include "engine/common/Constants.h"

namespace veltran::python {

namespace py = pybind11;

namespace {

// Maps int16 to -1 up to just under 1: -32768 becomes -1.0 and 16384 becomes 0.5.
constexpr float kInt16FullScale = 32768.0f;

// Writes the shape as Python prints a tuple: "(5,)" for one axis, "(2, 3)" for two, "()" for none.
std::string shapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis)
    text += (axis ? ", " : "") + std::to_string(array.shape(axis));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

void requireFinite(std::span<const float> samples) {
  auto bad = std::find_if(samples.begin(), samples.end(), [](float sample) { return !std::isfinite(sample); });
  if (bad == samples.end()) return;
  throw py::value_error("audio sample " + std::to_string(bad - samples.begin()) + " is " +
                        (std::isnan(*bad) ? "NaN" : "infinite") + "; samples must be finite numbers, about -1 to 1");
}

}  // namespace

bool AudioInput::isPath(const py::handle& audio) {
  // The reference is released on purpose and never dropped, so no static destructor touches Python
  // after the interpreter has ended.
  static const py::handle pathLike = py::object(py::module_::import("os").attr("PathLike")).release();
  return py::isinstance<py::str>(audio) || py::isinstance<py::bytes>(audio) || py::isinstance(audio, pathLike);
}

std::string AudioInput::pathOf(const py::handle& audio) {
  return py::module_::import("os").attr("fsdecode")(audio).cast<std::string>();
}

AudioInput AudioInput::fromArray(const py::handle& audio) {
  // Converts array-like objects too, so a list of Python floats arrives as a float64 array. A
  // failed conversion gives a null array, and object arrays are refused with it.
  auto array = py::array::ensure(audio);
  if (!array || array.dtype().kind() == 'O')
    throw py::value_error("audio must be a file path or a NumPy array of 16 kHz mono samples, got " +
                          py::type::handle_of(audio).attr("__name__").cast<std::string>());
  if (array.ndim() != 1)
    throw py::value_error("audio must be a 1-D array of 16 kHz mono samples, got shape " + shapeText(array) +
                          (array.ndim() == 2 ? "; mix the channels down first, e.g. audio.mean(axis=1)" : ""));
  const py::dtype type = array.dtype();
  AudioInput input;
  // The size test matters because kind 'f' also covers half and extended precision, which
  // forcecast would otherwise convert silently.
  if (type.kind() == 'f' && (type.itemsize() == 4 || type.itemsize() == 8)) {
    auto samples = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);  // the array itself when it can be
    if (!samples) throw py::error_already_set();
    input.view_ = {samples.data(), static_cast<size_t>(samples.size())};
    // Moving the array object hands over the reference without moving its data, so the view taken
    // above stays valid.
    input.array_ = std::move(samples);
  } else if (type.kind() == 'i' && type.itemsize() == 2) {
    auto samples = py::array_t<int16_t, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!samples) throw py::error_already_set();
    input.owned_.resize(static_cast<size_t>(samples.size()));
    std::transform(samples.data(), samples.data() + samples.size(), input.owned_.begin(),
                   [](int16_t sample) { return static_cast<float>(sample) / kInt16FullScale; });
    input.view_ = input.owned_;
  } else {
    throw py::value_error("audio must hold float32, float64 or int16 samples, got " +
                          type.attr("name").cast<std::string>());
  }
  // Runs after conversion, so a float64 value too large for float, such as 1e39, is caught as
  // infinite.
  requireFinite(input.view_);
  return input;
}

AudioInput AudioInput::fromSamples(std::vector<float> samples) {
  AudioInput input;
  input.owned_ = std::move(samples);
  // Take the view only after the vector is in place. Moving the input later keeps the vector's
  // buffer, so the view survives, but a moved-from input must not be read.
  input.view_ = input.owned_;
  return input;
}

double AudioInput::durationSeconds() const { return static_cast<double>(view_.size()) / Constants::sampleRate; }

}  // namespace veltran::python
