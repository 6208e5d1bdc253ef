/*
 * Builds labels and push buttons in a shared look, taking the base font and neutral colours from
 * the application and the rest from fixed values. The label maker combines a font and a graded
 * text colour; both button makers reduce their look to a string of style sheet declarations and
 * pass it to one shared builder. Palette and font are read at the time of each call, so a widget
 * keeps the colours it was made with.
 */
#include "app/InterfaceStyle.h"

#include <QApplication>

namespace parlavo::style {
namespace {

int pixelSize(TextStyle style) {
  switch (style) {
    case TextStyle::title: return 26;
    case TextStyle::title2: return 20;
    case TextStyle::body: return 13;
    case TextStyle::caption: return 11;
    case TextStyle::caption2: return 10;
  }
  return 13;
}

// Padding (vertical, horizontal) and text size of a button.
struct ButtonMetrics {
  int vertical;
  int horizontal;
  int textPixels;
};

// The large size, for example, gives "padding: 7px 18px" with 14 px text. The last return is
// reached only by a value outside the enum.
ButtonMetrics buttonMetrics(ControlSize size) {
  switch (size) {
    case ControlSize::small: return {2, 8, 11};
    case ControlSize::regular: return {4, 12, 13};
    case ControlSize::large: return {7, 18, 14};
  }
  return {4, 12, 13};
}

// `colours` is pasted in front of the other declarations, so it must consist of complete ones,
// each ending in a semicolon.
QPushButton* makeButton(const QString& text, ControlSize size, const QString& colours, const QColor& pressed,
                        QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  ButtonMetrics metrics = buttonMetrics(size);
  button->setCursor(Qt::PointingHandCursor);
  // Each arg() fills the lowest-numbered marker left, so the calls must stay in the order of %1 to
  // %5.
  button->setStyleSheet(
      QStringLiteral("QPushButton { %1 border-radius: 6px; padding: %2px %3px; font-size: %4px; }"
                     " QPushButton:pressed { background: %5; }")
          .arg(colours)
          .arg(metrics.vertical)
          .arg(metrics.horizontal)
          .arg(metrics.textPixels)
          .arg(pressed.name()));
  return button;
}

}  // namespace

QFont font(TextStyle style, bool bold) {
  QFont font = QApplication::font();
  font.setPixelSize(pixelSize(style));
  font.setBold(bold);
  return font;
}

// Grades change only the opacity of the palette's text colour, so they follow a light or a dark
// theme alike.
QColor foreground(Foreground grade) {
  QColor text = QApplication::palette().color(QPalette::WindowText);
  switch (grade) {
    case Foreground::primary: break;
    case Foreground::secondary: text.setAlphaF(0.68f); break;
    case Foreground::tertiary: text.setAlphaF(0.5f); break;
  }
  return text;
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

QLabel* makeText(const QString& text, TextStyle style, Foreground grade, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font(style, style == TextStyle::title || style == TextStyle::title2));
  setTextColor(label, foreground(grade));
  // Without this Qt would guess the format, and a text containing markup such as <b> would be
  // rendered instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* makeProminentButton(const QString& text, ControlSize size, QWidget* parent) {
  // darker(115) divides the colour's HSV value by 1.15: the accent's 214 becomes about 186 for the
  // border, and darker(120) gives about 178 while pressed.
  QString colours = QStringLiteral("color: white; background: %1; border: 1px solid %2;")
                        .arg(kAccent.name(), kAccent.darker(115).name());
  return makeButton(text, size, colours, kAccent.darker(120), parent);
}

QPushButton* makeBorderedButton(const QString& text, ControlSize size, QWidget* parent) {
  QPalette palette = QApplication::palette();
  QString colours = QStringLiteral("color: %1; background: %2; border: 1px solid %3;")
                        .arg(palette.color(QPalette::ButtonText).name(), palette.color(QPalette::Button).name(),
                             palette.color(QPalette::Mid).name());
  return makeButton(text, size, colours, palette.color(QPalette::Midlight), parent);
}

}  // namespace parlavo::style
