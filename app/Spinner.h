#pragma once
// The indeterminate progress spinner: twelve spokes round a centre, the brightest one stepping once
// round a second. Painted inside the floating indicator and shown on its own by SpinnerWidget.
// Main thread only.

#include "app/ViewAnimation.h"

#include <QColor>
#include <QPainter>
#include <QWidget>

namespace parlavo {

constexpr int kSpinnerTurnMs = 1000;

// Paints the spinner `elapsedMs` after it started.
void paintSpinner(QPainter& painter, const QPointF& centre, double diameter, int elapsedMs, const QColor& color);

class SpinnerWidget : public QWidget {
 public:
  SpinnerWidget(int diameter, const QColor& color, AnimationClock clock, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  ViewAnimation* turn_;
};

}  // namespace parlavo
