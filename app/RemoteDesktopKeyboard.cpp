/*
 * Opens a portal session in three chained requests, each started from the answer to the one
 * before: CreateSession yields the handle, SelectDevices asks for a keyboard and Start brings the
 * user's decision. A refusal of any of the three ends in fail(), and nothing here leaves the
 * failed state again. Text passes through send(), which parks, drops or queues it according to
 * state_. Queued presses and releases sit in keyEvents_, which sendNextKeyEvent() drains with one
 * D-Bus call in flight at a time.
 */
#include "app/RemoteDesktopKeyboard.h"

#include "app/DesktopPortal.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDebug>
#include <QSettings>

namespace parlavo {
namespace {

constexpr auto kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr uint kKeyboardDevice = 1;
constexpr uint kPersistUntilRevoked = 2;

}  // namespace

bool RemoteDesktopKeyboard::available() { return portal::offers(kInterface); }

RemoteDesktopKeyboard::RemoteDesktopKeyboard() { createSession(); }

void RemoteDesktopKeyboard::createSession() {
  portal::PortalRequest::call(kInterface, "CreateSession", {QVariantMap{{"session_handle_token", portal::token()}}},
                              [this](uint response, const QVariantMap& results) {
                                if (response != portal::kResponseSuccess)
                                  return fail(results.value("error", "the desktop refused a session").toString());
                                // Every later call names the session by this handle, so it must be
                                // stored before selectDevices() runs.
                                session_ = results.value("session_handle").toString();
                                selectDevices();
                              });
}

void RemoteDesktopKeyboard::selectDevices() {
  QVariantMap options{{"types", kKeyboardDevice}, {"persist_mode", kPersistUntilRevoked}};
  QString restoreToken = QSettings("Parlavo", "Parlavo").value(kRestoreTokenKey).toString();
  // With no stored token the option is left out rather than sent empty.
  if (!restoreToken.isEmpty()) options.insert("restore_token", restoreToken);
  portal::PortalRequest::call(kInterface, "SelectDevices", {QVariant::fromValue(QDBusObjectPath(session_)), options},
                              [this](uint response, const QVariantMap& results) {
                                if (response != portal::kResponseSuccess)
                                  return fail(results.value("error", "no keyboard was granted").toString());
                                startSession();
                              });
}

void RemoteDesktopKeyboard::startSession() {
  portal::PortalRequest::call(
      kInterface, "Start", {QVariant::fromValue(QDBusObjectPath(session_)), QString(), QVariantMap{}},
      [this](uint response, const QVariantMap& results) {
        // A successful answer is not enough, because "devices" is a bit mask of what was granted:
        // 3 & 1 passes, while 2 & 1, or a missing entry read as 0, fails.
        if (response != portal::kResponseSuccess || !(results.value("devices").toUInt() & kKeyboardDevice))
          return fail(results.value("error", "the user did not allow keyboard input").toString());
        // A token is good for one restore: the portal hands out a new one every time.
        if (results.contains("restore_token"))
          QSettings("Parlavo", "Parlavo").setValue(kRestoreTokenKey, results.value("restore_token").toString());
        // The state changes before the replay, since send() would otherwise put the texts back
        // into waiting_. The signal follows the replay, so text sent by a listener queues behind
        // them.
        state_ = State::started;
        qInfo() << "The desktop allowed typing through its remote desktop portal";
        for (const auto& keysyms : std::exchange(waiting_, {})) send(keysyms);
        emit stateChanged(state_);
      });
}

void RemoteDesktopKeyboard::fail(const QString& why) {
  state_ = State::failed;
  qWarning().noquote() << "Typing through the desktop's remote desktop portal is not available:" << why;
  // The count is of parked send() calls, not of characters, and must be read before the list is
  // cleared.
  if (!waiting_.empty())
    qWarning() << "A dictated text could not be typed and is lost:" << waiting_.size() << "insertion(s)";
  waiting_.clear();
  emit stateChanged(state_);
}

void RemoteDesktopKeyboard::pressKeysym(uint32_t keysym, bool pressed) {
  // The event joins the queue even when nothing is in flight. For "a" the press goes out at once
  // and the release waits for its answer.
  keyEvents_.push_back({keysym, pressed});
  if (!sending_) sendNextKeyEvent();
}

// The portal may handle calls on threads of its own, so a key event goes out only once the one before
// it has been answered: otherwise the characters could arrive out of order.
void RemoteDesktopKeyboard::sendNextKeyEvent() {
  // Turning false on an empty queue lets the next pressKeysym() start the chain again.
  sending_ = !keyEvents_.empty();
  if (!sending_) return;
  auto [keysym, pressed] = keyEvents_.front();
  keyEvents_.pop_front();
  QDBusMessage message =
      QDBusMessage::createMethodCall(portal::kService, portal::kObjectPath, kInterface, "NotifyKeyboardKeysym");
  message << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap{} << int(keysym) << uint(pressed ? 1 : 0);
  auto* watcher = new QDBusPendingCallWatcher(portal::bus().asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (call->isError()) qWarning().noquote() << "The desktop portal refused a key:" << call->error().message();
    // The chain goes on after a refused key too; otherwise sending_ would stay true and the queue
    // would stall.
    sendNextKeyEvent();
  });
}

void RemoteDesktopKeyboard::send(const std::vector<uint32_t>& keysyms) {
  if (state_ == State::starting) {
    waiting_.push_back(keysyms);
    return;
  }
  if (state_ == State::failed) {
    qWarning() << "The text could not be typed: the desktop did not allow keyboard input";
    return;
  }
  for (uint32_t keysym : keysyms) {
    pressKeysym(keysym, true);
    pressKeysym(keysym, false);
  }
}

void RemoteDesktopKeyboard::paste() {
  // Unlike send(), a paste is not kept for later while the session is starting.
  if (state_ != State::started) {
    qWarning() << "Cannot post the paste shortcut: the desktop has not allowed keyboard input";
    return;
  }
  pressKeysym(kKeysymControlL, true);
  pressKeysym(kKeysymV, true);
  pressKeysym(kKeysymV, false);
  pressKeysym(kKeysymControlL, false);
}

QString RemoteDesktopKeyboard::type(const QString& text) {
  QString skipped;
  send(keysymsForText(text, skipped));
  return skipped;
}

}  // namespace parlavo
