#include "app/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QWindow>

namespace parlavo {
namespace {

// Wayland compositors take a selection only from the client that has keyboard focus; a background
// application's offer is silently dropped even though Qt reports it as set.
bool sessionRefusesBackgroundClipboard() {
  return QGuiApplication::platformName().startsWith("wayland") && QGuiApplication::focusWindow() == nullptr;
}

// X11 lists the selection's own protocol targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS) among the
// formats of another program's clipboard. They are not data: offering them back as formats breaks the
// restored selection, so only MIME types are kept.
bool isDataFormat(const QString& format) { return format.contains(QLatin1Char('/')); }

}  // namespace

ClipboardContents SystemClipboard::save() const {
  ClipboardContents contents;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!mime) return contents;
  for (const QString& format : mime->formats()) {
    if (!isDataFormat(format)) continue;
    QByteArray data = mime->data(format);
    if (!data.isEmpty()) contents.push_back({format, data});
  }
  return contents;
}

bool SystemClipboard::putText(const QString& text) {
  if (sessionRefusesBackgroundClipboard()) return false;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(text);
  // Reading back gives our own data only when the session made this process the owner.
  return clipboard->text() == text;
}

void SystemClipboard::restore(const ClipboardContents& contents) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (contents.empty()) {
    clipboard->clear();
    return;
  }
  auto* mime = new QMimeData;
  for (const auto& format : contents) mime->setData(format.mimeType, format.data);
  // Giving the selection up first makes the restore a new selection for every client: one that cached
  // the formats of our pasted text would otherwise go on offering only those.
  clipboard->clear();
  clipboard->setMimeData(mime);
}

}  // namespace parlavo
