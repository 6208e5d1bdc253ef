/*
 * Builds the shared easing curves once, on first use, and starts or freezes a view's animation
 * according to its clock.
 */
#include "app/ViewAnimation.h"

#include <QPointF>

namespace parlavo {
namespace {

// The cubic Bézier timing curve through (0, 0), `first`, `second` and (1, 1).
QEasingCurve cubicBezier(QPointF first, QPointF second) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(first, second, QPointF(1, 1));
  return curve;
}

}  // namespace

const QEasingCurve& easeInOut() {
  static const QEasingCurve curve = cubicBezier({0.42, 0}, {0.58, 1});
  return curve;
}

const QEasingCurve& easeOut() {
  static const QEasingCurve curve = cubicBezier({0, 0}, {0.58, 1});
  return curve;
}

ViewAnimation::ViewAnimation(int durationMs, int loopCount, std::function<void()> onTick, QObject* parent)
    : QAbstractAnimation(parent), durationMs_(durationMs), onTick_(std::move(onTick)) {
  setLoopCount(loopCount);
}

void ViewAnimation::restart(const AnimationClock& clock) {
  // Without this, an animation already running would keep advancing past the fixed time.
  stop();
  if (clock.fixedMilliseconds) {
    // Setting the time calls onTick_ even though the animation never starts, so the view still
    // repaints.
    setCurrentTime(*clock.fixedMilliseconds);
    return;
  }
  setCurrentTime(0);
  start();
}

}  // namespace parlavo
