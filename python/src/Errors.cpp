/*
 * Maps engine exceptions to Python ones. registerErrors creates the ModelError type and installs
 * the translator, and must run before anything else here, since the other functions use the stored
 * type.
 */
#include "src/Errors.h"

#include "engine-support/hub/HubClient.h"
#include "engine-support/runtime/MLModel.h"
#include "engine/common/WhisperError.h"

namespace veltran::python {

namespace py = pybind11;

namespace {

PyObject* modelError = nullptr;  // owned by the module

bool isModelProblem(WhisperError::Case errorCase) {
  using Case = WhisperError::Case;
  return errorCase == Case::modelsUnavailable || errorCase == Case::tokenizerUnavailable ||
         errorCase == Case::initializationError || errorCase == Case::prefillFailed;
}

// Sets the Python error and returns. An exception matching no handler leaves the function, which
// lets pybind11 try its other translators.
void translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const WhisperError& error) {
    PyObject* type = isModelProblem(error.errorCase())                           ? modelError
                     : error.errorCase() == WhisperError::Case::loadAudioFailed ? PyExc_ValueError
                                                                                 : PyExc_RuntimeError;
    PyErr_SetString(type, error.what());
  } catch (const quorvane::HubClientError& error) {
    PyErr_SetString(modelError, error.what());
  } catch (const quorvane::MLModelError& error) {
    PyErr_SetString(modelError, error.what());
  }
}

}  // namespace

void registerErrors(py::module_& module) {
  // Kept for the life of the process: a type released after the interpreter ends would crash the exit.
  modelError = PyErr_NewExceptionWithDoc(
      "veltran.ModelError",
      "A model could not be found, downloaded, converted or loaded; the message says why and what to do.",
      PyExc_Exception, nullptr);
  if (!modelError) throw py::error_already_set();
  // The attribute takes its own reference, so the stored pointer remains valid even if Python code
  // deletes the name from the module.
  module.attr("ModelError") = py::handle(modelError);
  py::register_exception_translator(translate);
}

void throwModelError(const std::string& message) {
  // error_already_set picks up the pending Python error, so the error must be set before the
  // throw.
  PyErr_SetString(modelError, message.c_str());
  throw py::error_already_set();
}

// The bare throw brings back the exception being handled so that it can be inspected; types other
// than WhisperError pass straight through.
void rethrowAudioFileError(const std::filesystem::path& path) {
  try {
    throw;
  } catch (const WhisperError& error) {
    // The error_code overload keeps a filesystem failure from throwing and replacing the original
    // exception.
    std::error_code ignored;
    if (error.errorCase() != WhisperError::Case::loadAudioFailed || std::filesystem::exists(path, ignored)) throw;
    PyErr_SetString(PyExc_FileNotFoundError, error.what());
    throw py::error_already_set();
  }
}

}  // namespace veltran::python
