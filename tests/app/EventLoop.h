#pragma once
// Waiting in tests without blocking the Qt event loop: what the code under test posts keeps running.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace parlavo::test {

// Runs the event loop for `milliseconds`.
inline void processEventsFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until `condition` holds or `timeoutMs` passes; returns whether it holds.
inline bool processEventsUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!condition()) {
    if (elapsed.elapsed() > timeoutMs) return false;
    processEventsFor(10);
  }
  return true;
}

}  // namespace parlavo::test
