#pragma once
// TextFieldClient runs the Wayland tests' text field program (a focused Qt Wayland QLineEdit that owns a
// clipboard of given formats) and follows what it reports. Main thread; its reports arrive while the
// event loop runs.

#include "app/KeyInjector.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <map>
#include <string>

namespace parlavo::test {

class TextFieldClient {
 public:
  // Starts the field with these clipboard formats (MIME type → bytes).
  explicit TextFieldClient(const std::map<QString, QByteArray>& clipboard);
  ~TextFieldClient();

  // Waits until the field has focus and owns its clipboard, pressing space through `keyboard` until it
  // does (its first keys may arrive before it listens).
  bool waitUntilReady(KeyboardOutput& keyboard, int timeoutMs = 10000);
  // Waits until the field shows `text`.
  bool waitForText(const QString& text, int timeoutMs = 10000);
  const QString& text() const { return text_; }
  bool lostFocus() const { return lostFocus_; }
  // Everything the program wrote on standard error.
  QString errors() { return QString::fromUtf8(process_.readAllStandardError()); }

 private:
  void readReports();

  QProcess process_;
  QByteArray pending_;
  QString text_;
  bool ready_ = false;
  bool lostFocus_ = false;
};

// The bytes of `type` on the Wayland clipboard as another client reads them now (wl-paste); nothing
// when the clipboard does not offer it.
std::optional<QByteArray> pasteFromClipboard(const QString& type);

}  // namespace parlavo::test
