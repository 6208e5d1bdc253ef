#pragma once
// The Python exceptions the module raises, and how engine failures become them, with the engine's
// message: veltran.ModelError for model and download problems, ValueError for bad options, arrays and
// undecodable audio, FileNotFoundError for a missing audio file, RuntimeError for other failures of a
// transcription. All of it needs the GIL.

#include <filesystem>
#include <string>

#include <pybind11/pybind11.h>

namespace veltran::python {

// Adds veltran.ModelError to the module and translates the engine's exceptions wherever they reach
// Python.
void registerErrors(pybind11::module_& module);

// Raises veltran.ModelError.
[[noreturn]] void throwModelError(const std::string& message);

// Rethrows the exception being handled as the Python exception of an audio file that could not be
// loaded: FileNotFoundError when `path` does not exist, else the translation of the exception.
// Requires: called inside a catch block.
[[noreturn]] void rethrowAudioFileError(const std::filesystem::path& path);

// Runs `work`, turning every failure other than a Python exception into veltran.ModelError.
template <typename Work>
auto asModelError(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (const std::exception& error) {
    throwModelError(error.what());
  }
}

}  // namespace veltran::python
