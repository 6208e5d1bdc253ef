/*
 * Builds Python records from engine structs by calling the types that loadRecordTypes stored, so
 * that call has to come first; until then the handles are empty. Fields are passed by position, in
 * the order the Python types declare them.
 */
#include "src/Records.h"

#include <charconv>

#include <pybind11/stl.h>

namespace veltran::python {

namespace py = pybind11;

namespace {

// Kept for the life of the process, like the module that holds them.
struct RecordTypes {
  py::handle segment;
  py::handle word;
  py::handle info;
};
RecordTypes types;

py::object wordRecords(const std::optional<std::vector<WordTiming>>& words) {
  if (!words) return py::none();
  py::list records;
  for (const WordTiming& word : *words)
    records.append(types.word(pythonFloat(word.start), pythonFloat(word.end), word.word, pythonFloat(word.probability)));
  return records;
}

}  // namespace

void loadRecordTypes() {
  py::module_ records = py::module_::import("veltran._types");
  // release() gives up the reference without dropping it, so no destructor touches Python after
  // the interpreter has shut down.
  auto kept = [&](const char* name) { return py::object(records.attr(name)).release(); };
  types = {kept("Segment"), kept("Word"), kept("TranscriptionInfo")};
}

double pythonFloat(float value) {
  char text[32];
  auto written = std::to_chars(text, text + sizeof text, value);
  // The float nearest 1.28 widens to about 1.27999997; its shortest text is "1.28", which parses
  // to the double 1.28.
  double parsed = value;
  std::from_chars(text, written.ptr, parsed);
  return parsed;
}

py::object segmentRecord(const TranscriptionSegment& segment) {
  return types.segment(segment.id, segment.seek, pythonFloat(segment.start), pythonFloat(segment.end), segment.text,
                       segment.tokens, pythonFloat(segment.temperature), pythonFloat(segment.avgLogprob),
                       pythonFloat(segment.compressionRatio), pythonFloat(segment.noSpeechProb),
                       wordRecords(segment.words));
}

py::object transcriptionInfo(const std::string& language, float languageProbability, double duration) {
  return types.info(language, pythonFloat(languageProbability), duration);
}

}  // namespace veltran::python
