#include "app/ViewAnimation.h"

namespace parlavo {

ViewAnimation::ViewAnimation(int durationMs, int loopCount, std::function<void()> onTick, QObject* parent)
    : QAbstractAnimation(parent), durationMs_(durationMs), onTick_(std::move(onTick)) {
  setLoopCount(loopCount);
}

void ViewAnimation::restart(const AnimationClock& clock) {
  stop();
  if (clock.fixedMilliseconds) {
    setCurrentTime(*clock.fixedMilliseconds);
    return;
  }
  setCurrentTime(0);
  start();
}

}  // namespace parlavo
