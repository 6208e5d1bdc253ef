#pragma once
// MicrophonePortal asks the desktop portal (xdg-desktop-portal's Device interface on the session bus)
// whether this application may use the microphone. One object per request; it deletes itself after
// calling its answer once. Main thread only.

#include <QDBusConnection>
#include <QObject>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace parlavo {

class MicrophonePortal : public QObject {
  Q_OBJECT
 public:
  // Receives the portal's answer, or none when no portal runs or it could not handle the request.
  using Answer = std::function<void(std::optional<bool> granted)>;

  // Sends the request; `answer` runs on the main thread, possibly before this returns.
  static void ask(Answer answer);

 private slots:
  void onResponse(uint response, const QVariantMap& results);

 private:
  MicrophonePortal(QDBusConnection bus, Answer answer);
  void send();
  void listen(const QString& requestPath);
  void finish(std::optional<bool> granted);

  QDBusConnection bus_;
  Answer answer_;
  QString requestPath_;
  bool finished_ = false;
};

}  // namespace parlavo
