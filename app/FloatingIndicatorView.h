#pragma once
// FloatingIndicatorView is the capsule shown during a dictation: a pulsing red dot, seven level bars and
// "Listening..." while recording; a spinner, "Transcribing" and three bouncing dots while the engine works;
// a green check mark and the inserted text when done. The capsule, marks, bars and dots are painted; the
// texts are child labels. Its animations run on Qt's animation framework and take their time from an
// AnimationClock, so a fixed clock makes a state paint the same picture every time. Main thread only.

#include "app/ViewAnimation.h"

#include <QLabel>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <array>

namespace parlavo {

struct IndicatorState {
  enum class Kind { recording, done, processing };
  Kind kind = Kind::processing;
  float level = 0;  // recording: 0…1
  QString text;     // done: the inserted text

  static IndicatorState recording(float level) { return {Kind::recording, level, {}}; }
  static IndicatorState done(QString text) { return {Kind::done, 0, std::move(text)}; }
  static IndicatorState processing() { return {Kind::processing, 0, {}}; }
  bool operator==(const IndicatorState&) const = default;
};

class FloatingIndicatorView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLevelBarCount = 7;
  static constexpr int kMaximumTextWidth = 340;

  // `withShadow` paints the capsule's shadow around it, which needs a compositor to look right.
  explicit FloatingIndicatorView(const IndicatorState& state, AnimationClock clock = AnimationClock::live(),
                                 bool withShadow = true, QWidget* parent = nullptr);

  // Shows `state`; a change of level animates the bars from their current heights.
  void setState(const IndicatorState& state);
  const IndicatorState& state() const { return state_; }

  QSize sizeHint() const override;
  // The capsule within the view (the rest is room for the shadow).
  QRectF capsuleRect() const;
  // The level bars' rectangles as painted now, left to right.
  std::array<QRectF, kLevelBarCount> levelBarRects() const;
  // The label showing this state's text.
  const QLabel& textLabel() const { return *text_; }

  // The resting heights of the bars for `level`: 7, 5, 7, … at 0, up to 26.
  static std::array<double, kLevelBarCount> levelBarHeights(float level);
  // True while an animation advances (never while hidden, so a hidden view costs nothing).
  bool isAnimating() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Layout;
  Layout layout() const;
  void showState(bool kindChanged);
  std::array<double, kLevelBarCount> currentBarHeights() const;
  void paintLeadingMark(QPainter& painter, const QRectF& mark) const;
  void paintLevelBars(QPainter& painter) const;
  void paintDots(QPainter& painter, const QRectF& frame) const;
  void pauseAnimations();
  std::array<ViewAnimation*, 4> animations() const { return {pulse_, spinner_, dots_, bars_}; }

  IndicatorState state_;
  AnimationClock clock_;
  bool withShadow_;
  QLabel* text_;
  ViewAnimation* pulse_;
  ViewAnimation* spinner_;
  ViewAnimation* dots_;
  ViewAnimation* bars_;
  std::array<double, kLevelBarCount> barsFrom_{};
  std::array<double, kLevelBarCount> barsTo_{};
};

}  // namespace parlavo
