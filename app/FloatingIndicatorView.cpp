/*
 * Draws the dictation capsule and derives its whole geometry from the current state. A new state
 * goes through setState to showState, which starts or stops the animations, sets the label's text
 * and places the label. Animation ticks then only request repaints; paintEvent calls layout()
 * again and reads each animation's current time, so no rectangle is cached between paints.
 * layout() measures the text held by the label, so the text has to be set before any geometry is
 * asked for. The painting helpers share one painter and rely on finding it with no pen and full
 * opacity.
 */
#include "app/FloatingIndicatorView.h"

#include "app/CapsuleShadow.h"
#include "app/Spinner.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace parlavo {
namespace {

// Capsule layout, in logical pixels.
constexpr double kVerticalPadding = 14;
constexpr double kHorizontalPadding = 20;
constexpr double kSpacing = 12;
constexpr double kMarkWidth = 18;
constexpr int kTextPixelSize = 14;

// Recording: the pulsing dot and the level bars.
constexpr double kDotDiameter = 10;
constexpr double kPulseScale = 1.3;
constexpr double kPulseOpacity = 0.7;
constexpr int kPulseMs = 800;
constexpr double kBarWidth = 4;
constexpr double kBarSpacing = 4;
constexpr double kBarFrameHeight = 24;
constexpr double kBarRadius = 2;
constexpr double kBarOpacity = 0.9;
// Added to a base of at most 7, this bounds a bar at 26, slightly more than the 24 of its frame.
// Bars are centred on the frame, so a full one reaches at most 1 pixel into the vertical padding
// at each end.
constexpr double kBarGrowth = 19;
constexpr int kBarAnimationMs = 80;

// Processing: the spinner and the bouncing dots.
constexpr double kSpinnerDiameter = 16;
constexpr int kBounceDotCount = 3;
constexpr double kBounceDotDiameter = 4;
constexpr double kBounceDotSpacing = 3;
constexpr double kBounceDotOpacity = 0.6;
constexpr double kBounceOffset = 3;
constexpr int kBounceMs = 400;
constexpr int kBounceDelayMs = 150;

// Done: the check mark.
constexpr double kCheckDiameter = 16;

// The capsule's look on a dark translucent material.
const QColor kPrimary(255, 255, 255);
const QColor kRed(255, 69, 58);
const QColor kGreen(48, 209, 88);
const QColor kCapsuleFill(30, 30, 34, 222);
const QColor kCapsuleEdge(255, 255, 255, 36);

// Gaps lie only between bars: 7 × 4 + 6 × 4 = 52. The dots below follow the same rule: 3 × 4 + 2 ×
// 3 = 18.
constexpr double kBarsWidth = FloatingIndicatorView::kLevelBarCount * kBarWidth +
                              (FloatingIndicatorView::kLevelBarCount - 1) * kBarSpacing;
constexpr double kDotsWidth = kBounceDotCount * kBounceDotDiameter + (kBounceDotCount - 1) * kBounceDotSpacing;

// 0 → 1 → 0 → … over `durationMs` each way, eased; 0 before the start.
double reversingProgress(int elapsedMs, int durationMs) {
  if (elapsedMs < 0) return 0;
  // The time must keep growing past one leg, because its quotient picks the direction. With 800 ms
  // legs, 1000 ms is 200 ms into the second leg, so the result is 1 minus the eased value of 0.25.
  double value = easeInOut().valueForProgress((elapsedMs % durationMs) / double(durationMs));
  return (elapsedMs / durationMs) % 2 == 0 ? value : 1 - value;
}

QString shownText(const IndicatorState& state, const QFontMetricsF& metrics) {
  switch (state.kind) {
    case IndicatorState::Kind::recording: return QStringLiteral("Listening...");
    case IndicatorState::Kind::processing: return QStringLiteral("Transcribing");
    case IndicatorState::Kind::done: {
      QString line = state.text;
      // The layout reserves one line of height, so line breaks must go before the text is measured
      // and elided.
      line.replace('\n', ' ');
      return metrics.elidedText(line, Qt::ElideRight, FloatingIndicatorView::kMaximumTextWidth);
    }
  }
  // Reached only if the kind holds none of the enumerators; the label is then empty.
  return {};
}

QFont textFont(QFont font) {
  // A pixel size replaces whatever size the widget's font had, keeping the text in proportion to
  // the capsule's pixel constants.
  font.setPixelSize(kTextPixelSize);
  font.setWeight(QFont::Medium);
  return font;
}

}  // namespace

// ---- view ----

struct FloatingIndicatorView::Layout {
  // All rectangles are in view coordinates and the other four lie inside this one, which excludes
  // the shadow's margins.
  QRectF capsule;
  QRectF mark;
  QRectF bars;  // recording only
  QRectF text;
  QRectF dots;  // processing only
};

FloatingIndicatorView::FloatingIndicatorView(const IndicatorState& state, AnimationClock clock, bool withShadow,
                                             QWidget* parent)
    : QWidget(parent), clock_(clock), withShadow_(withShadow), text_(new QLabel(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setObjectName("parlavoIndicatorView");
  text_->setObjectName("parlavoIndicatorText");
  text_->setFont(textFont(font()));
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, kPrimary);
  text_->setPalette(palette);
  auto repaint = [this] { update(); };
  pulse_ = new ViewAnimation(kPulseMs, -1, repaint, this);
  spinner_ = new ViewAnimation(kSpinnerTurnMs, -1, repaint, this);
  dots_ = new ViewAnimation(kBounceMs, -1, repaint, this);
  bars_ = new ViewAnimation(kBarAnimationMs, 1, repaint, this);
  // Assigned directly because setState returns early on an equal state: a view created with the
  // plain processing state would match the default member and never be set up.
  state_ = state;
  showState(true);
}

std::array<double, FloatingIndicatorView::kLevelBarCount> FloatingIndicatorView::levelBarHeights(float level) {
  // The loudness in float as the recorder reports it; anything not below 1 (infinity, NaN) is full scale.
  float scaled = std::sqrt(level) * 1.5f;
  // Full scale starts at level 4/9, and level 0.25 gives 0.5 × 1.5 = 0.75. NaN fails the
  // comparison and so takes the 1; testing for "at least 1" instead would let it through into the
  // bar heights.
  double a = scaled < 1.0f ? scaled : 1.0f;
  std::array<double, kLevelBarCount> heights{};
  for (int i = 0; i < kLevelBarCount; ++i) {
    // Lies between 0 and 1. The 1.2 step per bar puts neighbours at different points of the sine
    // and the level shifts them all, so the bars rise and fall unevenly as the loudness changes.
    // At level 0 the factor `a` removes the wave and only the base remains.
    double wave = (std::sin(12 * a + 1.2 * i) + 1) * 0.5;
    double base = i % 2 == 0 ? 7 : 5;
    heights[std::size_t(i)] = a * kBarGrowth * wave + base;
  }
  return heights;
}

void FloatingIndicatorView::setState(const IndicatorState& state) {
  if (state == state_) return;
  // Has to be compared before state_ is overwritten.
  bool kindChanged = state.kind != state_.kind;
  state_ = state;
  showState(kindChanged);
}

// Starts the animations of marks shown for the first time and stops those no longer shown.
void FloatingIndicatorView::showState(bool kindChanged) {
  using Kind = IndicatorState::Kind;
  if (state_.kind == Kind::recording) {
    auto target = levelBarHeights(state_.level);
    if (kindChanged) {
      // Equal ends make the interpolation constant, so the first bars appear at their target
      // height whatever the time of bars_.
      barsFrom_ = barsTo_ = target;
      pulse_->restart(clock_);
    } else {
      // Read before barsTo_ changes, since the current heights depend on both ends. A bar halfway
      // from 7 to 17 stands at 12 and moves on from 12; otherwise it would jump.
      barsFrom_ = currentBarHeights();
      barsTo_ = target;
      bars_->restart(clock_);
    }
  } else {
    pulse_->stop();
    bars_->stop();
  }
  if (state_.kind == Kind::processing) {
    // A further processing state leaves the spinner and dots in mid-turn instead of starting them
    // over.
    if (kindChanged) {
      spinner_->restart(clock_);
      dots_->restart(clock_);
    }
  } else {
    spinner_->stop();
    dots_->stop();
  }
  // The restarts above also run for a hidden view, the constructor's included; showEvent resumes
  // what is paused here.
  if (!isVisible()) pauseAnimations();  // until shown
  QFontMetricsF metrics(text_->font());
  text_->setText(shownText(state_, metrics));
  // Rounds outward to whole pixels, so a fractional position cannot cut off the edge of the text.
  text_->setGeometry(layout().text.toAlignedRect());
  // Tells an enclosing layout that sizeHint may have changed with the text or kind.
  updateGeometry();
  update();
}

FloatingIndicatorView::Layout FloatingIndicatorView::layout() const {
  using Kind = IndicatorState::Kind;
  QFontMetricsF metrics(text_->font());
  double textWidth = std::ceil(metrics.horizontalAdvance(text_->text()));
  double textHeight = std::ceil(metrics.height());
  double trailingWidth = textWidth;
  double contentHeight = std::max(textHeight, kCheckDiameter);
  if (state_.kind == Kind::recording) {
    trailingWidth = kBarsWidth + kSpacing + textWidth;
    contentHeight = std::max(contentHeight, kBarFrameHeight);
  } else if (state_.kind == Kind::processing) {
    trailingWidth = textWidth + kSpacing + kDotsWidth;
  }
  QPointF origin = withShadow_ ? QPointF(kShadowMargins.left(), kShadowMargins.top()) : QPointF();
  Layout layout;
  // Recording with a text 80 wide and no taller than the bars gives 40 + 18 + 12 + (52 + 12 + 80)
  // = 214 by 28 + 24 = 52.
  layout.capsule = QRectF(origin, QSizeF(2 * kHorizontalPadding + kMarkWidth + kSpacing + trailingWidth,
                                         2 * kVerticalPadding + contentHeight));
  double top = layout.capsule.top() + kVerticalPadding;
  double x = layout.capsule.left() + kHorizontalPadding;
  layout.mark = QRectF(x, top, kMarkWidth, contentHeight);
  x += kMarkWidth + kSpacing;
  if (state_.kind == Kind::recording) {
    layout.bars = QRectF(x, top + (contentHeight - kBarFrameHeight) / 2, kBarsWidth, kBarFrameHeight);
    x += kBarsWidth + kSpacing;
  }
  layout.text = QRectF(x, top + (contentHeight - textHeight) / 2, textWidth, textHeight);
  if (state_.kind == Kind::processing)
    layout.dots = QRectF(layout.text.right() + kSpacing, top + (contentHeight - kBounceDotDiameter) / 2, kDotsWidth,
                         kBounceDotDiameter);
  return layout;
}

QSize FloatingIndicatorView::sizeHint() const {
  QRectF capsule = layout().capsule;
  // The same margins that offset the capsule in layout(); the two must agree or the shadow is cut
  // off. A 214 × 52 capsule needs a 238 × 76 view.
  QMarginsF margins = withShadow_ ? kShadowMargins : QMarginsF();
  return capsule.marginsAdded(margins).size().toSize();
}

QRectF FloatingIndicatorView::capsuleRect() const { return layout().capsule; }

std::array<double, FloatingIndicatorView::kLevelBarCount> FloatingIndicatorView::currentBarHeights() const {
  // Capped so that a time beyond the 80 ms cannot carry the bars past their target.
  double progress = easeOut().valueForProgress(std::min(1.0, bars_->currentTime() / double(kBarAnimationMs)));
  std::array<double, kLevelBarCount> heights{};
  for (std::size_t i = 0; i < heights.size(); ++i) heights[i] = barsFrom_[i] + (barsTo_[i] - barsFrom_[i]) * progress;
  return heights;
}

std::array<QRectF, FloatingIndicatorView::kLevelBarCount> FloatingIndicatorView::levelBarRects() const {
  QRectF frame = layout().bars;
  auto heights = currentBarHeights();
  std::array<QRectF, kLevelBarCount> rects{};
  for (std::size_t i = 0; i < rects.size(); ++i)
    rects[i] = QRectF(frame.left() + double(i) * (kBarWidth + kBarSpacing), frame.center().y() - heights[i] / 2,
                      kBarWidth, heights[i]);
  return rects;
}

bool FloatingIndicatorView::isAnimating() const {
  for (ViewAnimation* animation : animations())
    if (animation->state() == QAbstractAnimation::Running) return true;
  return false;
}

void FloatingIndicatorView::hideEvent(QHideEvent*) { pauseAnimations(); }

void FloatingIndicatorView::pauseAnimations() {
  // Paused rather than stopped, so the time is kept. Stopped animations stay stopped, which lets
  // showEvent pick out the ones to resume by their Paused state.
  for (ViewAnimation* animation : animations())
    if (animation->state() == QAbstractAnimation::Running) animation->pause();
}

void FloatingIndicatorView::showEvent(QShowEvent*) {
  for (ViewAnimation* animation : animations())
    if (animation->state() == QAbstractAnimation::Paused) animation->resume();
}

// ---- painting ----

void FloatingIndicatorView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  Layout shape = layout();
  if (withShadow_) paintCapsuleShadow(painter, shape.capsule);
  double radius = shape.capsule.height() / 2;
  painter.setPen(QPen(kCapsuleEdge, 1));
  painter.setBrush(kCapsuleFill);
  // A 1-pixel pen is centred on its path, so insetting by half a pixel keeps the edge line inside
  // the capsule.
  painter.drawRoundedRect(shape.capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  painter.setPen(Qt::NoPen);
  paintLeadingMark(painter, shape.mark);
  if (state_.kind == IndicatorState::Kind::recording) paintLevelBars(painter);
  if (state_.kind == IndicatorState::Kind::processing) paintDots(painter, shape.dots);
}

void FloatingIndicatorView::paintLeadingMark(QPainter& painter, const QRectF& mark) const {
  QPointF centre = mark.center();
  switch (state_.kind) {
    case IndicatorState::Kind::recording: {
      double pulse = reversingProgress(pulse_->currentTime(), kPulseMs);
      // At the peak of the pulse the radius is 5 × 1.3 = 6.5 and the opacity 0.7; the 13-pixel dot
      // still fits the 18-pixel mark.
      double radius = kDotDiameter / 2 * (1 + (kPulseScale - 1) * pulse);
      painter.setOpacity(1 - (1 - kPulseOpacity) * pulse);
      painter.setBrush(kRed);
      painter.drawEllipse(centre, radius, radius);
      // The level bars are painted next with the same painter and would otherwise pulse too.
      painter.setOpacity(1);
      break;
    }
    case IndicatorState::Kind::processing: {
      paintSpinner(painter, centre, kSpinnerDiameter, spinner_->currentTime(), kPrimary);
      break;
    }
    case IndicatorState::Kind::done: {
      painter.setBrush(kGreen);
      painter.drawEllipse(centre, kCheckDiameter / 2, kCheckDiameter / 2);
      QPainterPath check;
      // Offsets from the centre with y pointing down: from the left, down to the low corner, then
      // up to the right, all well within the disc's radius of 8.
      check.moveTo(centre + QPointF(-3.6, 0.2));
      check.lineTo(centre + QPointF(-1.0, 2.8));
      check.lineTo(centre + QPointF(3.8, -2.6));
      painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(check);
      painter.setPen(Qt::NoPen);
      break;
    }
  }
}

void FloatingIndicatorView::paintLevelBars(QPainter& painter) const {
  QColor color = kPrimary;
  color.setAlphaF(float(kBarOpacity));
  painter.setBrush(color);
  for (const QRectF& bar : levelBarRects()) painter.drawRoundedRect(bar, kBarRadius, kBarRadius);
}

void FloatingIndicatorView::paintDots(QPainter& painter, const QRectF& frame) const {
  QColor color = kPrimary;
  color.setAlphaF(float(kBounceDotOpacity));
  painter.setBrush(color);
  double radius = kBounceDotDiameter / 2;
  for (int i = 0; i < kBounceDotCount; ++i) {
    // Down by 3 until the dot's delay has passed, then bouncing between down 3 and up 3.
    double up = reversingProgress(dots_->currentTime() - kBounceDelayMs * i, kBounceMs);
    double offset = kBounceOffset - 2 * kBounceOffset * up;
    // The centres lie at 2, 9 and 16 in the 18-pixel frame. The bounce carries dots above and
    // below the frame, which is only one dot high.
    QPointF centre(frame.left() + radius + i * (kBounceDotDiameter + kBounceDotSpacing), frame.center().y() + offset);
    painter.drawEllipse(centre, radius, radius);
  }
}

}  // namespace parlavo
