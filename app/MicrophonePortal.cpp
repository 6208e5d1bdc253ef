/*
 * Asks the desktop portal for microphone access and reports yes, no or unknown; without a bus or
 * portal the answer comes before ask returns.
 */
#include "app/MicrophonePortal.h"

#include "app/DesktopPortal.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>

namespace parlavo::MicrophonePortal {

void ask(Answer answer) {
  QDBusConnection bus = portal::bus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(portal::kService)) {
    answer(std::nullopt);
    return;
  }
  portal::PortalRequest::call(
      "org.freedesktop.portal.Device", "AccessDevice",
      {uint(QCoreApplication::applicationPid()), QStringList{"microphone"}, QVariantMap{}},
      [answer = std::move(answer)](uint response, const QVariantMap& results) {
        // An "error" result means the request failed, which must not pass for a refusal by the
        // user.
        if (results.contains("error")) answer(std::nullopt);
        else answer(response == portal::kResponseSuccess);
      });
}

}  // namespace parlavo::MicrophonePortal
