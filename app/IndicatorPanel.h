#pragma once
// IndicatorPanel is the borderless, click-through, always-on-top window that hosts the floating
// indicator near the bottom of the screen. It never takes focus, so the text lands in the window the
// user was typing in. With a compositor the window is translucent and shows the capsule's shadow;
// without one (plain X11) a shape mask keeps the capsule's corners round. Owned by the controller;
// main thread only.

#include "app/FloatingIndicatorView.h"

#include <QWidget>

namespace parlavo {

class IndicatorPanel : public QWidget {
  Q_OBJECT
 public:
  explicit IndicatorPanel(AnimationClock clock = AnimationClock::live());

  // Shows `state`; the panel's size follows the view's (sizeHint()).
  void setState(const IndicatorState& state);
  const IndicatorState& state() const { return view_->state(); }
  FloatingIndicatorView& view() const { return *view_; }
  // The capsule in the panel's coordinates.
  QRect capsuleRect() const { return view_->capsuleRect().toAlignedRect(); }

  // True when a compositing manager draws translucent windows on this display.
  static bool hasCompositor();

 private:
  void fitToView();

  bool translucent_;
  FloatingIndicatorView* view_;
};

}  // namespace parlavo
