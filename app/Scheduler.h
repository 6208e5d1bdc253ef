#pragma once
// Scheduler is the application's clock and delayed-job service: the gesture monitor and the text
// inserter read the time and schedule their timers through it, so tests can drive them with a manual
// clock. MainThreadScheduler is the real one: Qt timers on the main thread. Main thread only.

#include <QObject>

#include <functional>
#include <memory>

namespace parlavo {

// A job scheduled for later. Destroying the handle cancels the job if it has not run yet.
class DelayedJob {
 public:
  virtual ~DelayedJob() = default;
  virtual void cancel() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Seconds on a monotonic clock; only differences are meaningful.
  virtual double now() const = 0;
  // Runs `job` once, on the main thread, `seconds` from now unless the returned handle is cancelled
  // or destroyed first.
  virtual std::unique_ptr<DelayedJob> schedule(double seconds, std::function<void()> job) = 0;
};

class MainThreadScheduler final : public Scheduler {
 public:
  double now() const override;
  std::unique_ptr<DelayedJob> schedule(double seconds, std::function<void()> job) override;

  // The process-wide instance.
  static std::shared_ptr<Scheduler> shared();
};

// A main-thread job: runs `job` once the event being handled is done, unless `context` is gone by then.
void runLater(QObject* context, std::function<void()> job);

}  // namespace parlavo
