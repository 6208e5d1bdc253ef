#pragma once
// IndicatorPanel hosts the floating indicator near the bottom of the screen and never takes focus, so
// the text lands in the window the user was typing in. It is a borderless, click-through,
// always-on-top window, or, where the compositor offers a layer shell, the same rendering shown on an
// overlay surface of the app's own (a Qt window there would be placed and perhaps focused by the
// compositor). With a compositor the capsule is translucent and shows its shadow; without one (plain
// X11) a shape mask keeps its corners round. Owned by the controller; main thread only.

#include "app/FloatingIndicatorView.h"
#include "app/LayerShellOverlay.h"

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace parlavo {

class IndicatorPanel : public QWidget {
  Q_OBJECT
 public:
  // A window panel.
  explicit IndicatorPanel(AnimationClock clock = AnimationClock::live());
  // A panel drawn on `overlay`, or, without one, a panel that shows nothing (a session where the
  // indicator could only be a window the compositor may focus).
  IndicatorPanel(std::unique_ptr<LayerShellOverlay> overlay, AnimationClock clock = AnimationClock::live());
  ~IndicatorPanel() override;

  // Shows or hides the window, or the overlay in its place.
  void setVisible(bool visible) override;
  // True while the indicator is on screen, as a window or an overlay.
  bool isShowing() const { return showing_; }
  bool usesOverlay() const { return overlay_ != nullptr; }
  // On the overlay: the capsule's bottom edge this far above the bottom of the output.
  void setOverlayBottomMargin(int margin);
  // The panel's current rendering, as the overlay shows it.
  QImage rendering() const;

  // Shows `state`; the panel's size follows the view's (sizeHint()).
  void setState(const IndicatorState& state);
  const IndicatorState& state() const { return view_->state(); }
  FloatingIndicatorView& view() const { return *view_; }
  // The capsule in the panel's coordinates.
  QRect capsuleRect() const { return view_->capsuleRect().toAlignedRect(); }

  // True when a compositing manager draws translucent windows on this display.
  static bool hasCompositor();

 private:
  IndicatorPanel(AnimationClock clock, bool windowless, std::unique_ptr<LayerShellOverlay> overlay);
  void fitToView();
  void drawOverlay();

  bool windowless_;  // drawn on an overlay, or not at all
  std::unique_ptr<LayerShellOverlay> overlay_;
  QTimer frames_;
  QImage shownImage_;
  int overlayBottomMargin_ = 0;
  bool showing_ = false;
  bool translucent_;
  FloatingIndicatorView* view_;
};

}  // namespace parlavo
