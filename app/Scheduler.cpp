/*
 * Implements the scheduler on Qt: each job is a single-shot timer controlled by its handle, the
 * time comes from the steady clock, and runLater() goes through the event queue.
 */
#include "app/Scheduler.h"

#include <QTimer>

#include <chrono>
#include <cmath>

namespace parlavo {
namespace {

class QtDelayedJob final : public DelayedJob {
 public:
  QtDelayedJob(double seconds, std::function<void()> job) : timer_(new QTimer) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, [job = std::move(job)] { job(); });
    // QTimer counts whole milliseconds, so the delay is rounded: 0.25 s becomes 250 and 0.0004 s
    // becomes 0.
    timer_->start(static_cast<int>(std::lround(seconds * 1000.0)));
  }
  // The handle may be dropped from inside the job itself, so the timer is deleted by the event loop.
  ~QtDelayedJob() override {
    timer_->stop();
    timer_->deleteLater();
  }
  // Stopping a timer that has already fired or been stopped does nothing, so this may be called
  // repeatedly.
  void cancel() override { timer_->stop(); }

 private:
  QTimer* timer_;
};

}  // namespace

double MainThreadScheduler::now() const {
  auto sinceEpoch = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(sinceEpoch).count();
}

std::unique_ptr<DelayedJob> MainThreadScheduler::schedule(double seconds, std::function<void()> job) {
  return std::make_unique<QtDelayedJob>(seconds, std::move(job));
}

std::shared_ptr<Scheduler> MainThreadScheduler::shared() {
  static auto instance = std::make_shared<MainThreadScheduler>();
  return instance;
}

void runLater(QObject* context, std::function<void()> job) {
  QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

}  // namespace parlavo
