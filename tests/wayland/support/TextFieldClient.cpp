/*
 * Launches the text field program as a child process and rebuilds its state from the lines it
 * prints. That state changes only while the event loop delivers the output signal, so the waits
 * here run the loop instead of blocking.
 */
#include "wayland/support/TextFieldClient.h"

#include "app/EventLoop.h"

#include <QElapsedTimer>

namespace parlavo::test {

TextFieldClient::TextFieldClient(const std::map<QString, QByteArray>& clipboard) {
  QStringList arguments;
  // Hex lets arbitrary bytes pass as an argument: text/plain holding "hi" becomes text/plain=6869.
  for (const auto& [type, bytes] : clipboard) arguments << type + "=" + QString::fromLatin1(bytes.toHex());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "wayland");
  process_.setProcessEnvironment(environment);
  QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { readReports(); });
  process_.start(VELTRAN_BINARY_DIR "/tests/parlavo_test_text_field", arguments);
}

TextFieldClient::~TextFieldClient() {
  process_.terminate();
  if (!process_.waitForFinished(3000)) process_.kill();
  process_.waitForFinished(3000);
}

void TextFieldClient::readReports() {
  pending_ += process_.readAllStandardOutput();
  qsizetype end;
  // A read may stop in the middle of a line; the rest stays in pending_ until its newline arrives.
  // The line "text 6869" sets the text to "hi".
  while ((end = pending_.indexOf('\n')) >= 0) {
    QByteArray line = pending_.left(end);
    pending_.remove(0, end + 1);
    if (line == "clipboard") ready_ = true;
    else if (line == "focus-lost") lostFocus_ = true;
    else if (line.startsWith("text ")) text_ = QString::fromUtf8(QByteArray::fromHex(line.mid(5)));
  }
}

bool TextFieldClient::waitUntilReady(KeyboardOutput& keyboard, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!ready_ && clock.elapsed() < timeoutMs) {
    keyboard.type(" ");
    processEventsUntil([this] { return ready_; }, 200);
  }
  // Some of the spaces may still be on their way.
  processEventsFor(200);
  // A space left in the field counts as not ready, since it would spoil the exact comparison in
  // waitForText.
  return ready_ && text_.isEmpty();
}

bool TextFieldClient::waitForText(const QString& text, int timeoutMs) {
  return processEventsUntil([&] { return text_ == text; }, timeoutMs);
}

std::optional<QByteArray> pasteFromClipboard(const QString& type) {
  QProcess paste;
  // Without --no-newline wl-paste could append a newline to text, and the bytes would differ from
  // those offered.
  paste.start("wl-paste", {"--no-newline", "--type", type});
  // wl-paste reads from the owner, which may be this process: keep serving it while waiting.
  if (!processEventsUntil([&] { return paste.state() == QProcess::NotRunning; }, 5000)) {
    paste.kill();
    paste.waitForFinished();
    return std::nullopt;
  }
  if (paste.exitStatus() != QProcess::NormalExit || paste.exitCode() != 0) return std::nullopt;
  return paste.readAllStandardOutput();
}

}  // namespace parlavo::test
