#include "app/IndicatorPanel.h"

#include <QHBoxLayout>
#include <QPainter>

#include <cmath>

namespace parlavo {
namespace {

constexpr int kVerticalPadding = 14;
constexpr int kHorizontalPadding = 20;
constexpr int kLevelSteps = 7;  // the seven level bars of the finished view

}  // namespace

IndicatorPanel::IndicatorPanel()
    // A tool window the window manager leaves alone (override-redirect on X11): it is on every workspace,
    // never activated, and mouse clicks pass through it.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::X11BypassWindowManagerHint),
      label_(new QLabel(this)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  setObjectName("parlavoIndicator");
  setWindowTitle("Parlavo indicator");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kHorizontalPadding, kVerticalPadding, kHorizontalPadding, kVerticalPadding);
  layout->addWidget(label_);
  QFont font = label_->font();
  font.setPixelSize(14);
  font.setWeight(QFont::Medium);
  label_->setFont(font);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  label_->setPalette(palette);
  setState(state_);
}

QString IndicatorPanel::textFor(const IndicatorState& state) const {
  switch (state.kind) {
    case IndicatorState::Kind::recording: {
      int bars = int(std::lround(std::clamp(state.level, 0.0f, 1.0f) * kLevelSteps));
      return "● " + QString(bars, QChar(0x2588)) + QString(kLevelSteps - bars, QChar(0x2581)) + " Listening...";
    }
    case IndicatorState::Kind::processing:
      return QStringLiteral("◌ Transcribing...");
    case IndicatorState::Kind::done:
      return "✓ " + label_->fontMetrics().elidedText(state.text, Qt::ElideRight, kMaximumTextWidth);
  }
  return {};
}

void IndicatorPanel::setState(const IndicatorState& state) {
  state_ = state;
  label_->setText(textFor(state));
  adjustSize();
}

void IndicatorPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(30, 30, 36, 230));
  painter.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
}

}  // namespace parlavo
