/*
 * Works out whether dictation has keyboard access and a microphone, keeps the answers as flags and
 * signals when one changes. refresh() settles keyboard access at once but sends the microphone
 * check to a pool thread, whose result is posted back to the main thread. requestMicrophone() can
 * overtake such a check, so both count up microphoneDecision_ and an outdated result is dropped.
 * The instruction texts depend on a fresh probe of the session, not on the stored mechanisms.
 */
#include "app/PermissionManager.h"

#include "app/AudioInput.h"
#include "app/KeyInjector.h"
#include "app/KeySource.h"
#include "app/MicrophonePortal.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>

#include <cstdlib>
#include <cstring>

namespace parlavo {

PermissionManager& PermissionManager::shared() {
  static PermissionManager* instance = [] {
    // The application object is the parent and deletes the instance, so this must not be called
    // before that object exists or after it is gone.
    return new PermissionManager(Checks{&checkAccessibility, &checkMicrophone}, QCoreApplication::instance());
  }();
  return *instance;
}

PermissionManager::PermissionManager(Checks checks, QObject* parent) : QObject(parent), checks_(std::move(checks)) {
  // hasAccessibility() is right as soon as the constructor returns; hasMicrophone() stays false
  // until the posted result arrives.
  refresh();
}

bool PermissionManager::isWaylandSession() {
  const char* sessionType = std::getenv("XDG_SESSION_TYPE");
  // Either sign is enough: with WAYLAND_DISPLAY set, the answer is true even if XDG_SESSION_TYPE
  // says "x11".
  return std::getenv("WAYLAND_DISPLAY") != nullptr || (sessionType && std::strcmp(sessionType, "wayland") == 0);
}

bool PermissionManager::checkAccessibility() {
  SessionMechanisms chosen = chooseMechanisms(probeSession());
  // Both halves are needed: hearing the key without a way to insert text counts as no access.
  return chosen.key != KeyMechanism::none && chosen.insertion != InsertionMechanism::none;
}

namespace {

// True when the desktop's own portals and protocols serve dictation: nothing to grant by hand.
bool desktopServesDictation() {
  SessionMechanisms chosen = chooseMechanisms(probeSession());
  // Stricter than checkAccessibility(): a session with access through other means still gets the
  // manual instructions. The hint and the guidance both use this test, so they agree.
  return chosen.key == KeyMechanism::desktopShortcut && insertsAnyCharacter(chosen.insertion);
}

}  // namespace

QString PermissionManager::accessibilityHint() {
  if (desktopServesDictation())
    return QStringLiteral("Your desktop provides the dictation shortcut; accept its dialog if it shows one. Nothing "
                          "else is needed, and no log-out.");
  return QStringLiteral(
      "Join the input group (sudo usermod -aG input $USER) or install Parlavo's udev rule "
      "(70-parlavo-uinput.rules), then log out and back in.");
}

bool PermissionManager::checkMicrophone() { return CaptureDeviceInput::canOpenDefaultDevice(); }

QString PermissionManager::accessibilityGuidance() {
  if (desktopServesDictation())
    return QStringLiteral(
        "Your desktop gives Parlavo the dictation key as a shortcut of its own, and Parlavo pastes through the "
        "desktop's own protocols. If the desktop asks, in its own dialog, whether Parlavo may use the shortcut or "
        "type, accept it. Nothing else is needed, and no log-out. The shortcut's keys can be changed in the "
        "desktop's keyboard settings.");
  return QStringLiteral(
      "Parlavo needs to read the keyboard, to notice the trigger key, and to create a virtual keyboard, to "
      "paste the dictated text.\n\n"
      "Grant it in one of two ways:\n"
      "- Install the udev rule that comes with Parlavo (70-parlavo-uinput.rules) and load the uinput module:\n"
      "    sudo cp 70-parlavo-uinput.rules /etc/udev/rules.d/\n"
      "    echo uinput | sudo tee /etc/modules-load.d/parlavo-uinput.conf\n"
      "    sudo modprobe uinput && sudo udevadm control --reload && sudo udevadm trigger\n"
      "- Or add yourself to the input group, which owns the keyboards and, with the rule, /dev/uinput:\n"
      "    sudo usermod -aG input $USER\n\n"
      "Then log out and back in. On an X11 session Parlavo also works without either; in a Wayland session "
      "it needs one of them, because there the keyboard is shown to an X11 program only while its own window "
      "has focus.");
}

void PermissionManager::setMechanisms(const SessionMechanisms& mechanisms, const QString& keyLabel) {
  // Reporting the same setup again sends no signal and so doesn't rebuild the onboarding step.
  if (mechanisms == mechanisms_ && keyLabel == keyLabel_) return;
  mechanisms_ = mechanisms;
  keyLabel_ = keyLabel;
  emit mechanismsChanged();
}

void PermissionManager::noteSkippedCharacters(const QString& skipped) {
  if (skipped == skipped_) return;
  // Replaces the earlier characters instead of adding to them; an empty string clears them.
  skipped_ = skipped;
  emit mechanismsChanged();
}

void PermissionManager::refresh() {
  bool accessibility = checks_.accessibility();
  if (accessibility != hasAccessibility_) {
    hasAccessibility_ = accessibility;
    emit hasAccessibilityChanged(accessibility);
  }
  // The manager may be gone before the check ends. The pointer is tested only in the posted call,
  // on the application's thread.
  QPointer<PermissionManager> self(this);
  // If this check is number 5 and a request is answered meanwhile, the counter is 6 and the result
  // of check 5 is dropped.
  const uint64_t decision = ++microphoneDecision_;
  // The check function is copied into the task, so the pool thread doesn't touch the manager's
  // fields.
  QThreadPool::globalInstance()->start([self, decision, check = checks_.microphone] {
    bool granted = check();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, decision, granted] {
      // A request answered (or a newer check started) meanwhile decides instead of this stale result.
      if (self && self->microphoneDecision_ == decision) self->setMicrophone(granted);
    }, Qt::QueuedConnection);
  });
}

void PermissionManager::setMicrophone(bool granted) {
  if (granted == hasMicrophone_) return;
  hasMicrophone_ = granted;
  emit hasMicrophoneChanged(granted);
}

void PermissionManager::requestMicrophone(std::function<void(bool granted)> done) {
  // No portal answer counts as yes, leaving the device to decide. A refusal ends the test without
  // opening the device, and a yes still needs the device to open.
  MicrophonePortal::ask([this, done = std::move(done)](std::optional<bool> portalAnswer) {
    // Without a portal the device itself decides; a portal's refusal stands even if a device opens.
    bool granted = portalAnswer.value_or(true) && checks_.microphone();
    // Counts even when the answer equals the present flag, so that a check still running can't
    // overrule it.
    ++microphoneDecision_;
    // Set before `done` runs, so the callback already sees the new hasMicrophone().
    setMicrophone(granted);
    if (done) done(granted);
  });
}

void PermissionManager::requestAccessibility() {
  auto* box = new QMessageBox(QMessageBox::Information, "Keyboard access", accessibilityGuidance(), QMessageBox::Ok);
  // The box has no parent, so closing it is what frees it. open() returns at once, without waiting
  // for the user.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("parlavoAccessibilityGuidance");
  box->open();
}

}  // namespace parlavo
