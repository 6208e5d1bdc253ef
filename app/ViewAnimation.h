#pragma once
// The animations of Parlavo's painted views. An AnimationClock says where they take their time from:
// live, Qt's animation timer advances them; fixed, every animation is held that many milliseconds after
// its start, so a view paints the same picture every time (tests, screenshots). A ViewAnimation is one
// endless or one-shot animation: Qt drives its time, its view reads currentTime() when painting.
// Main thread only.

#include <QAbstractAnimation>
#include <QEasingCurve>

#include <functional>
#include <optional>

namespace parlavo {

struct AnimationClock {
  std::optional<int> fixedMilliseconds;
  static AnimationClock live() { return {}; }
  static AnimationClock fixedAt(int milliseconds) { return {milliseconds}; }
};

// The usual timing curves: cubic Béziers as CSS names them.
const QEasingCurve& easeInOut();  // (0.42, 0, 0.58, 1)
const QEasingCurve& easeOut();    // (0, 0, 0.58, 1)

class ViewAnimation final : public QAbstractAnimation {
 public:
  // `loopCount` -1 repeats forever; `onTick` runs on every step (usually the view's update()).
  ViewAnimation(int durationMs, int loopCount, std::function<void()> onTick, QObject* parent);
  int duration() const override { return durationMs_; }
  // Starts from zero, or holds at the clock's fixed time.
  void restart(const AnimationClock& clock);

 protected:
  void updateCurrentTime(int) override { onTick_(); }

 private:
  int durationMs_;
  std::function<void()> onTick_;
};

}  // namespace parlavo
