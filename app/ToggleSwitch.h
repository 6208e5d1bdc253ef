#pragma once
// A checkable switch drawn as a rounded track with a knob: the on/off control of the settings form.
// It is a QCheckBox underneath, so toggled, isChecked and keyboard handling work as for a check box.

#include <QCheckBox>

namespace parlavo {

class ToggleSwitch : public QCheckBox {
 public:
  explicit ToggleSwitch(QWidget* parent);
  QSize sizeHint() const override { return {34, 20}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& position) const override { return rect().contains(position); }
};

}  // namespace parlavo
