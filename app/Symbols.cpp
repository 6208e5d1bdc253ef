/*
 * Turns a symbol name into a pixmap or label tinted in one colour. A fixed table pairs each name
 * with a theme icon and a bundled drawing; the lookup picks one of the two, and the result is
 * rendered at the requested size and painted over. An unknown name passes through as a null icon
 * and then a null pixmap, so a label made for it shows nothing but still takes up its space.
 */
#include "app/Symbols.h"

#include <QIcon>
#include <QPainter>

#include <utility>

// Outside any namespace, as Qt's resource initialiser requires; the resources live in a static library.
static void initialiseBundledSymbols() { Q_INIT_RESOURCE(symbols); }

namespace parlavo {
namespace {

struct Symbol {
  const char* name;
  const char* themeName;  // freedesktop icon name
  const char* bundled;    // file in the bundled resources
};

constexpr Symbol kSymbols[] = {
    {"mic.circle.fill", "audio-input-microphone-symbolic", "microphone-circle.svg"},
    {"mic.fill", "audio-input-microphone-symbolic", "microphone.svg"},
    {"mic", "audio-input-microphone-symbolic", "microphone.svg"},
    {"mic.slash", "microphone-disabled-symbolic", "microphone-off.svg"},
    {"hand.raised.fill", "preferences-desktop-accessibility-symbolic", "hand.svg"},
    {"hand.raised", "preferences-desktop-accessibility-symbolic", "hand.svg"},
    {"hand.raised.slash", "action-unavailable-symbolic", "hand-off.svg"},
    {"checkmark.circle.fill", "emblem-ok-symbolic", "check-circle.svg"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic", "warning.svg"},
    {"keyboard", "input-keyboard-symbolic", "keyboard.svg"},
    {"hand.tap", "input-touchpad-symbolic", "tap.svg"},
    {"cpu", "computer-symbolic", "processor.svg"},
    {"gauge", "power-profile-performance-symbolic", "gauge.svg"},
    {"text.badge.minus", "edit-clear-symbolic", "text-remove.svg"},
    {"arrow.right.circle", "go-next-symbolic", "arrow-circle.svg"},
    {"internaldrive", "drive-harddisk-symbolic", "drive.svg"},
};

QIcon symbolIcon(const QString& name) {
  // The static makes the registration run once, on the first lookup, before a ":/parlavo/symbols/"
  // path is opened.
  static const bool initialised = (initialiseBundledSymbols(), true);
  (void)initialised;
  for (const Symbol& symbol : kSymbols) {
    if (name != symbol.name) continue;
    QIcon fallback(QStringLiteral(":/parlavo/symbols/") + symbol.bundled);
    return QIcon::fromTheme(symbol.themeName, fallback);
  }
  return {};
}

}  // namespace

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio) {
  QIcon icon = symbolIcon(name);
  if (icon.isNull()) return {};
  QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
  // Monochrome symbols take the colour asked for wherever they are not transparent.
  QPainter painter(&pixmap);
  // SourceIn scales the fill by the alpha already in the pixmap, so smooth edges stay smooth; the
  // default mode would paint a solid square.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  // The painter works in logical units: a 32-pixel pixmap at ratio 2 is covered by a 16 by 16
  // rectangle.
  painter.fillRect(QRect(QPoint(), pixmap.deviceIndependentSize().toSize()), color);
  return pixmap;
}

QLabel* makeSymbolLabel(const QString& name, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName("symbol:" + name);
  label->setPixmap(symbolPixmap(name, size, color, parent ? parent->devicePixelRatioF() : 1));
  label->setFixedSize(size, size);
  return label;
}

}  // namespace parlavo
