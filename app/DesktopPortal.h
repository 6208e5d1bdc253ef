#pragma once
// Calls to the XDG desktop portal (xdg-desktop-portal on the session bus). Most portal methods answer
// twice: at once with the path of a Request object, later through that object's Response signal once
// the desktop (perhaps a dialog) has decided. PortalRequest makes one such call and hands the final
// answer to a callback; it deletes itself after answering once. Main thread only.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace parlavo::portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr uint kResponseSuccess = 0;
// The answer given when the call itself failed (no portal, no such interface).
inline constexpr uint kResponseFailed = 2;

// A session bus connection of Parlavo's own, so a bus that appears later (or in tests) is found on the
// next try; not connected when there is no session bus.
QDBusConnection bus();
// True when the portal runs and offers `interface` ("org.freedesktop.portal.GlobalShortcuts").
bool offers(const QString& interface);
// A fresh token for handle_token and session_handle_token options.
QString token();

class PortalRequest : public QObject {
  Q_OBJECT
 public:
  // The portal's response code (0 granted or done, 1 cancelled by the user, 2 failed) and its results;
  // for a failed call, results hold "error" with the D-Bus error message.
  using Answer = std::function<void(uint response, const QVariantMap& results)>;

  // Calls `method` of `interface` with `arguments`, whose last one is the options map (a handle_token is
  // added). `answer` runs on the main thread, possibly before this returns.
  static void call(const QString& interface, const QString& method, QVariantList arguments, Answer answer);

 private slots:
  void onResponse(uint response, const QVariantMap& results);

 private:
  PortalRequest(QDBusConnection bus, Answer answer);
  void send(const QString& interface, const QString& method, QVariantList arguments);
  void listen(const QString& requestPath);
  void finish(uint response, const QVariantMap& results);

  QDBusConnection bus_;
  Answer answer_;
  QString requestPath_;
  bool finished_ = false;
};

}  // namespace parlavo::portal
