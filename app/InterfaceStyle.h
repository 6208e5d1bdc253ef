#pragma once
// The look shared by the onboarding and settings views: the text styles (title, title 2, body, caption,
// caption 2), the status colours, graded foreground colours and the two button styles. Sizes are in
// logical pixels.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>

namespace parlavo::style {

enum class TextStyle { title, title2, body, caption, caption2 };
enum class Foreground { primary, secondary, tertiary };
enum class ControlSize { small, regular, large };

inline const QColor kGreen(40, 167, 69);
inline const QColor kOrange(230, 126, 0);
inline const QColor kRed(215, 38, 38);
inline const QColor kGray(142, 142, 147);
inline const QColor kAccent(10, 106, 214);

QFont font(TextStyle style, bool bold = false);
QColor foreground(Foreground grade);

// A label in `style` and `grade`; `objectName`, when given, lets tests and screenshots find it.
QLabel* makeText(const QString& text, TextStyle style, Foreground grade, QWidget* parent);
void setTextColor(QLabel* label, const QColor& color);
// The filled accent button ("prominent") and the plain outlined one ("bordered").
QPushButton* makeProminentButton(const QString& text, ControlSize size, QWidget* parent);
QPushButton* makeBorderedButton(const QString& text, ControlSize size, QWidget* parent);

}  // namespace parlavo::style
