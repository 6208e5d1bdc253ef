/*
 * Polls the work without the GIL and takes it back for the tick and the signal handlers, which may
 * run Python code.
 */
#include "src/Interruptible.h"

#include <pybind11/pybind11.h>

namespace veltran::python {

namespace py = pybind11;

void waitWatchingSignals(const std::function<bool(std::chrono::milliseconds)>& ready, std::jthread& worker,
                         const std::function<void()>& tick) {
  for (;;) {
    bool done;
    {
      py::gil_scoped_release released;
      done = ready(kSignalCheckInterval);
    }
    try {
      if (done) {
        if (tick) tick();  // the final state, which the work may have reached between two ticks
        return;
      }
      if (tick) tick();
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    } catch (...) {
      // The stop request comes before the join, or the join would last until the work ended by
      // itself.
      worker.request_stop();
      py::gil_scoped_release released;
      worker.join();
      throw;
    }
  }
}

}  // namespace veltran::python
