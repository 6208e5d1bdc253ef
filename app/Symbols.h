#pragma once
// The small monochrome symbols of the onboarding and settings views, by the names the views use
// ("mic.fill", "checkmark.circle.fill", …). Each comes from the desktop's icon theme under its
// freedesktop name when the theme has it, otherwise from the copy bundled with Parlavo, and is tinted
// in the colour asked for. Main thread only.

#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QString>

namespace parlavo {

// The symbol `name` at `size` logical pixels in `color`; a null pixmap for an unknown name.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1);

// A label showing the symbol; its object name is "symbol:<name>" so tests can find it.
QLabel* makeSymbolLabel(const QString& name, int size, const QColor& color, QWidget* parent);

}  // namespace parlavo
