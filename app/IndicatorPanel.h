#pragma once
// The floating indicator of a dictation: IndicatorState says what it shows, IndicatorPanel is the
// borderless, click-through, always-on-top window that hosts it near the bottom of the screen. The
// panel never takes focus, so the text lands in the window the user was typing in. For now the view
// shows its state as text. Owned by the controller; main thread only.

#include <QLabel>
#include <QString>
#include <QWidget>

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

class IndicatorPanel : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaximumTextWidth = 340;

  IndicatorPanel();
  // Replaces the view with one for `state`; the panel's size follows the view's (sizeHint()).
  void setState(const IndicatorState& state);
  const IndicatorState& state() const { return state_; }
  // The text the view shows for `state`.
  QString textFor(const IndicatorState& state) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IndicatorState state_;
  QLabel* label_;
};

}  // namespace parlavo
