#pragma once
// The engine's records as the package's Python records (veltran.Segment, veltran.Word,
// veltran.TranscriptionInfo: named tuples defined in veltran/_types.py). Floating-point fields carry the
// shortest decimal that reads back as the engine's 32-bit value, so 1.28 prints as 1.28 and equals what
// the engine writes to JSON. Needs the GIL.

#include <string>

#include <pybind11/pybind11.h>

#include "engine/results/TranscriptionResult.h"

namespace veltran::python {

// Finds the record types; once, when the module loads.
void loadRecordTypes();

pybind11::object segmentRecord(const TranscriptionSegment& segment);
pybind11::object transcriptionInfo(const std::string& language, float languageProbability, double duration);

// The engine's 32-bit value as the double of its shortest decimal form.
double pythonFloat(float value);

}  // namespace veltran::python
