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
  QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
  bool owned = XGetSelectionOwner(display, XInternAtom(display, name.constData(), False)) != None;
  XCloseDisplay(display);
  return owned;
}

IndicatorPanel::IndicatorPanel(AnimationClock clock)
    // A tool window the window manager leaves alone (override-redirect on X11): it is on every workspace,
    // never activated, and mouse clicks pass through it.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint),
      translucent_(hasCompositor()),
      view_(new FloatingIndicatorView(IndicatorState::processing(), clock, translucent_, this)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_TranslucentBackground, translucent_);
  setFocusPolicy(Qt::NoFocus);
  setObjectName("parlavoIndicator");
  setWindowTitle("Parlavo indicator");
  fitToView();
}

void IndicatorPanel::setState(const IndicatorState& state) {
  view_->setState(state);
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
  path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
}

}  // namespace parlavo
