/*
 * Paints a check box as a pill-shaped track with a round knob, plus a thin ring while it has the
 * focus. The checked state inherited from QCheckBox picks colour and side; no state is added.
 */
#include "app/ToggleSwitch.h"

#include "app/InterfaceStyle.h"

#include <QPainter>

namespace parlavo {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent) {
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor off = style::kGray;
  off.setAlphaF(0.45f);
  QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  painter.setBrush(isChecked() ? style::kAccent : off);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  double knob = track.height() - 4;
  // At 34 by 20 the track spans x 1 to 33 and the knob is 14 wide: it starts at 3 when off and at
  // 17 when on, 2 from either end.
  double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setPen(QPen(style::kAccent.lighter(130), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
  }
}

}  // namespace parlavo
