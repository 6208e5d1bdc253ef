// A focused Qt Wayland text field: the user's window in the Wayland tests. At its first key press (a
// selection needs the serial of an input event) it owns the clipboard with the formats named on the
// command line (TYPE=HEX ...) and clears what the key typed. It prints one line per event on standard
// output: "clipboard" once the formats are set, "text HEX" for every change of its text afterwards
// (UTF-8 in hex), "focus-lost" when it loses keyboard focus.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

void say(const QByteArray& line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit field;
  field.setWindowTitle("Dictation target");
  field.resize(600, 40);
  auto* formats = new QMimeData;
  for (const QString& argument : app.arguments().mid(1)) {
    qsizetype equals = argument.indexOf('=');
    formats->setData(argument.left(equals), QByteArray::fromHex(argument.mid(equals + 1).toLatin1()));
  }
  bool owned = false;
  QObject::connect(&app, &QGuiApplication::focusWindowChanged, [&](QWindow* window) {
    if (!window && owned) say("focus-lost");
  });
  QObject::connect(&field, &QLineEdit::textChanged, [&](const QString& text) {
    if (owned) {
      say("text " + text.toUtf8().toHex());
      return;
    }
    owned = true;
    QApplication::clipboard()->setMimeData(formats);
    QTimer::singleShot(0, [&] {
      field.clear();
      say("clipboard");
    });
  });
  field.show();
  return app.exec();
}
