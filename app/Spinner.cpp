/*
 * Draws the spinner purely from the elapsed time and wraps it in a fixed-size widget whose
 * endlessly repeating animation requests repaints. Nothing is remembered between frames: the
 * animation's current time decides which spoke is brightest.
 */
#include "app/Spinner.h"

#include <cmath>

namespace parlavo {
namespace {

constexpr int kSpokes = 12;
constexpr double kInnerRadius = 0.25;  // of the diameter
constexpr double kOuterRadius = 0.47;
constexpr double kSpokeWidth = 0.1;
constexpr double kTrailFade = 0.75;  // how much the spoke just behind the brightest one has faded at most

}  // namespace

void paintSpinner(QPainter& painter, const QPointF& centre, double diameter, int elapsedMs, const QColor& color) {
  // Multiplying before dividing keeps the integer steps: 250 ms gives 250 * 12 / 1000 = 3, and
  // 1250 ms gives 3 again.
  int lead = elapsedMs % kSpinnerTurnMs * kSpokes / kSpinnerTurnMs;
  painter.save();
  painter.translate(centre);
  for (int spoke = 0; spoke < kSpokes; ++spoke) {
    // Adding kSpokes keeps the remainder from going negative: with lead 1, spoke 11 is 2 behind
    // and keeps 1 - 0.75 * 2 / 12 = 0.875 of the alpha.
    int behind = (lead - spoke + kSpokes) % kSpokes;
    QColor shade = color;
    shade.setAlphaF(float(color.alphaF() * (1.0 - kTrailFade * behind / kSpokes)));
    painter.setPen(QPen(shade, diameter * kSpokeWidth, Qt::SolidLine, Qt::RoundCap));
    double angle = 2 * M_PI * spoke / kSpokes;
    // Screen y grows downwards, so the negated cosine puts spoke 0 at the top and higher spokes
    // follow clockwise.
    QPointF direction(std::sin(angle), -std::cos(angle));
    painter.drawLine(direction * (diameter * kInnerRadius), direction * (diameter * kOuterRadius));
  }
  painter.restore();
}

SpinnerWidget::SpinnerWidget(int diameter, const QColor& color, AnimationClock clock, QWidget* parent)
    : QWidget(parent), color_(color), turn_(new ViewAnimation(kSpinnerTurnMs, -1, [this] { update(); }, this)) {
  setFixedSize(diameter, diameter);
  turn_->restart(clock);
}

void SpinnerWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paintSpinner(painter, QRectF(rect()).center(), width(), turn_->currentTime(), color_);
}

}  // namespace parlavo
