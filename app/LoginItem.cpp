/*
 * Switches starting at login on and off by writing or deleting one desktop entry. The file is the
 * whole state: nothing is cached, so isEnabled reads it afresh and sees changes made by other
 * programs.
 */
#include "app/LoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace parlavo {

AutostartEntry::AutostartEntry()
    : AutostartEntry(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                         "/autostart/parlavo.desktop",
                     QCoreApplication::applicationFilePath()) {}

AutostartEntry::AutostartEntry(QString path, QString program) : path_(std::move(path)), program_(std::move(program)) {}

QString AutostartEntry::execArgument(const QString& program) {
  QString quoted;
  for (QChar c : program) {
    // A path /opt/a$b becomes "/opt/a\$b" here, and "/opt/a\\$b" after the second escaping below.
    // The order matters, because the second pass must also double the backslashes added by the
    // first.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // The desktop entry's string type escapes backslashes once more.
  QString argument = "\"" + quoted + "\"";
  return argument.replace("\\", "\\\\");
}

bool AutostartEntry::isEnabled() const {
  QFile file(path_);
  // A missing or unreadable file counts as switched off.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  while (!file.atEnd()) {
    QString line = QString::fromUtf8(file.readLine()).trimmed();
    // Either key switches an entry off: the first is the standard's, the second GNOME's.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  // Nothing else is checked, so an entry that starts another program also counts as enabled.
  return true;
}

void AutostartEntry::registerItem() {
  QString folder = QFileInfo(path_).absolutePath();
  if (!QDir().mkpath(folder)) throw std::runtime_error("Could not create the autostart folder " + folder.toStdString());
  // Writes to a temporary file that replaces the entry at commit; until then an existing entry
  // stays intact.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
    throw std::runtime_error("Could not write " + path_.toStdString() + ": " + file.errorString().toStdString());
  QString entry = "[Desktop Entry]\n"
                  "Type=Application\n"
                  "Name=Parlavo\n"
                  "Comment=Hold a key to dictate into any window\n"
                  "Icon=parlavo\n"
                  "Exec=" + execArgument(program_) + "\n"
                  "Terminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n";
  // QSaveFile keeps what it could not flush to itself: a full disk would commit an empty entry.
  const QByteArray bytes = entry.toUtf8();
  const bool written = file.write(bytes) == bytes.size() && file.flush();
  // Taken before cancelWriting, so that the message tells why the write failed.
  const QString failure = file.errorString();
  if (!written) file.cancelWriting();
  // Commit is tried only after a complete write, and its own error is then the one reported.
  if (!written || !file.commit())
    throw std::runtime_error("Could not write " + path_.toStdString() + ": " +
                             (written ? file.errorString() : failure).toStdString());
}

void AutostartEntry::unregisterItem() {
  // An entry that does not exist is already unregistered, so this is no error.
  if (QFile::exists(path_) && !QFile::remove(path_))
    throw std::runtime_error("Could not remove " + path_.toStdString());
}

}  // namespace parlavo
