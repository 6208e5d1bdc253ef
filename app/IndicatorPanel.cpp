/*
 * Draws the recording indicator either as a Qt window or as images pushed to a layer-shell
 * overlay. The constructor fixes which of the two applies, and setVisible, the entry point for
 * showing, branches on it. In overlay mode a timer runs while the panel is shown, and each tick
 * renders the view and sends the picture if it differs from the last one. State changes go to the
 * view first, after which fitToView brings the panel to the view's size.
 */
#include "app/IndicatorPanel.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>

#include <X11/Xlib.h>

namespace parlavo {

bool IndicatorPanel::hasCompositor() {
  QString platform = QGuiApplication::platformName();
  if (platform.startsWith("wayland")) return true;
  if (platform != "xcb") return false;
  // An X11 compositing manager owns the selection _NET_WM_CM_S<screen>.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // For screen 0 the name is _NET_WM_CM_S0.
  QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
  bool owned = XGetSelectionOwner(display, XInternAtom(display, name.constData(), False)) != None;
  XCloseDisplay(display);
  return owned;
}

namespace {
constexpr int kOverlayFrameMs = 33;  // how often the overlay follows the view's animations
}  // namespace

IndicatorPanel::IndicatorPanel(std::unique_ptr<LayerShellOverlay> overlay, AnimationClock clock)
    : IndicatorPanel(clock, true, std::move(overlay)) {}

IndicatorPanel::IndicatorPanel(AnimationClock clock) : IndicatorPanel(clock, false, nullptr) {}

// Members are initialised in the order the class declares them; translucent_ has to stay ahead of
// view_, which is built from it.
IndicatorPanel::IndicatorPanel(AnimationClock clock, bool windowless, std::unique_ptr<LayerShellOverlay> overlay)
    // A tool window the window manager leaves alone (override-redirect on X11): it is on every workspace,
    // never activated, and mouse clicks pass through it.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint),
      windowless_(windowless),
      overlay_(std::move(overlay)),
      translucent_(windowless || hasCompositor()),
      view_(new FloatingIndicatorView(IndicatorState::processing(), clock, translucent_, this)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground, translucent_);
  setFocusPolicy(Qt::NoFocus);
  setObjectName("parlavoIndicator");
  setWindowTitle("Parlavo indicator");
  fitToView();
  frames_.setInterval(kOverlayFrameMs);
  connect(&frames_, &QTimer::timeout, this, &IndicatorPanel::drawOverlay);
}

IndicatorPanel::~IndicatorPanel() = default;

// QWidget's show() and hide() arrive here as well. A windowless panel never passes the call on, so
// Qt creates no window for it.
void IndicatorPanel::setVisible(bool visible) {
  showing_ = visible;
  if (!windowless_) {
    QWidget::setVisible(visible);
    return;
  }
  if (!overlay_) return;
  if (visible) {
    frames_.start();
    // Draws at once instead of waiting for the first timer tick.
    drawOverlay();
  } else {
    frames_.stop();
    overlay_->hide();
    shownImage_ = QImage();
  }
}

// QRect::bottom() is the last row inside the rectangle, hence the extra 1. With a panel 80 high
// and a capsule whose last row is 59, 20 rows lie below it, so a margin of 48 gives the surface
// 28.
void IndicatorPanel::setOverlayBottomMargin(int margin) {
  // The shadow below the capsule may reach into the margin.
  overlayBottomMargin_ = margin - (height() - capsuleRect().bottom() - 1);
  if (showing_ && overlay_) drawOverlay();
}

QImage IndicatorPanel::rendering() const {
  QImage image(size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so what the view leaves unpainted has to be cleared
  // first.
  image.fill(Qt::transparent);
  view_->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Needs a non-null overlay_; the callers check that, and the timer is started only after such a
// check.
void IndicatorPanel::drawOverlay() {
  QImage image = rendering();
  if (image == shownImage_ && overlay_->isShown() && overlay_->isOpen()) return;
  overlay_->show(image, overlayBottomMargin_);
  shownImage_ = std::move(image);
}

void IndicatorPanel::setState(const IndicatorState& state) {
  view_->setState(state);
  // A shown overlay gets the new picture at the next timer tick, not from this call.
  fitToView();
}

void IndicatorPanel::fitToView() {
  QSize size = view_->sizeHint();
  view_->resize(size);
  resize(size);
  if (translucent_) return;
  // Without a compositor the window is opaque: cut it to the capsule.
  QRectF capsule = view_->capsuleRect();
  QPainterPath path;
  // A radius of half the height makes the ends full half circles: 20 for a capsule 40 high.
  path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

}  // namespace parlavo
