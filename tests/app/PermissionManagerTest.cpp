/*
 * Checks how microphone and keyboard access are decided from the surroundings of the process: its
 * environment variables, a sound server and a desktop portal. The suite starts one private session
 * bus before its first test and points the process at it. On that bus a fake portal can answer
 * microphone requests with a chosen code, and a helper turns the asynchronous answer into a plain
 * return value. Tests skip where the machine cannot provide what they need or already grants
 * access by another route.
 */
#include "app/PermissionManager.h"

#include "app/AppTestEnvironment.h"
#include "app/KeyInjector.h"
#include "app/PrivateSessionBus.h"
#include "support/PulseAudioServer.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMessageBox>

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace parlavo {
namespace {

// Sets an environment variable for the scope, restoring the previous value at its end.
class ScopedEnvironment {
 public:
  // A null value removes the variable for the scope. The previous value is copied because the
  // pointer from getenv may no longer hold after the change. The name is kept as a bare pointer,
  // so it must outlive the object, as a string literal does.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    // An empty optional means the variable was not set before, which is not the same as set to an
    // empty string, so it is removed again.
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// The Device interface of xdg-desktop-portal, answering every request with a fixed response code.
class FakeDevicePortal final : public QDBusVirtualObject {
 public:
  explicit FakeDevicePortal(uint response) : response_(response) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != "org.freedesktop.portal.Device" || message.member() != "AccessDevice") return false;
    // value() gives an invalid variant for an absent argument, so a short message yields an empty
    // list here instead of an access out of range.
    requestedDevices = message.arguments().value(1).toStringList();
    auto options = qdbus_cast<QVariantMap>(message.arguments().value(2));
    // Builds the request path by the portal convention: the caller's unique name without its colon
    // and with dots replaced, then its token. A caller ":1.42" with token "t" gets
    // ".../request/1_42/t".
    QString path = "/org/freedesktop/portal/desktop/request/" + message.service().mid(1).replace('.', '_') + "/" +
                   options.value("handle_token").toString();
    // The reply goes out before the signal, and the signal follows at once. A caller can work the
    // path out beforehand and subscribe in time, provided the path follows the convention exactly.
    connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    QDBusMessage answer = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
    answer << response_ << QVariantMap{};
    connection.send(answer);
    return true;
  }
  QStringList requestedDevices;

 private:
  uint response_;
};

// Every test here runs with a session bus of its own: the bus library settles the session bus address at
// its first use in the process, so the bus must exist before any test asks for the microphone.
class PermissionManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sessionBus_ = new test::PrivateSessionBus;
    // Without a running daemon the environment stays untouched and useBus_ stays null; the portal
    // test then skips itself.
    if (sessionBus_->running()) useBus_ = new ScopedEnvironment("DBUS_SESSION_BUS_ADDRESS", sessionBus_->address().c_str());
  }
  static void TearDownTestSuite() {
    // The old address is restored before the daemon is stopped, so the variable never names a dead
    // bus. Deleting a null pointer does nothing.
    delete useBus_;
    delete sessionBus_;
  }
  static test::PrivateSessionBus* sessionBus_;
  static ScopedEnvironment* useBus_;
};

test::PrivateSessionBus* PermissionManagerTest::sessionBus_ = nullptr;
ScopedEnvironment* PermissionManagerTest::useBus_ = nullptr;

// Waits for the callback and returns its answer. An empty result means none came in time, and it
// equals neither true nor false, so a comparison with either fails.
std::optional<bool> requestMicrophone() {
  std::optional<bool> answer;
  PermissionManager::shared().requestMicrophone([&](bool granted) { answer = granted; });
  test::processEventsUntil([&] { return answer.has_value(); });
  return answer;
}

TEST_F(PermissionManagerTest, KeyboardAccessFollowsTheX11Backend) {
  PARLAVO_REQUIRE_DISPLAY();
  // With both of these available, access does not depend on the X11 display, and removing DISPLAY
  // below would prove nothing.
  if (EvdevKeySource::available() && UinputKeyInjector::available())
    GTEST_SKIP() << "This machine grants keyboard access through evdev and uinput";
  EXPECT_TRUE(PermissionManager::checkAccessibility());
  ScopedEnvironment noDisplay("DISPLAY", nullptr);
  EXPECT_FALSE(PermissionManager::checkAccessibility());
}

TEST_F(PermissionManagerTest, AccessibilityRequestShowsHowToGrantIt) {
  PARLAVO_REQUIRE_DISPLAY();
  PermissionManager::shared().requestAccessibility();
  QMessageBox* box = nullptr;
  // The guidance is found by its object name among the top-level windows, once event processing
  // has made it visible.
  ASSERT_TRUE(test::processEventsUntil([&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->objectName() == "parlavoAccessibilityGuidance" && widget->isVisible())
        box = qobject_cast<QMessageBox*>(widget);
    return box != nullptr;
  }));
  EXPECT_EQ(box->text(), PermissionManager::accessibilityGuidance());
  EXPECT_TRUE(box->text().contains("usermod -aG input"));
  // The rule the guidance names is the one shipped in packaging/.
  EXPECT_TRUE(box->text().contains("70-parlavo-uinput.rules"));
  EXPECT_TRUE(QFile::exists(VELTRAN_SOURCE_DIR "/packaging/70-parlavo-uinput.rules"));
  box->close();
}

TEST_F(PermissionManagerTest, MicrophoneIsGrantedOnlyWhenACaptureDeviceOpens) {
  {
    // Points to a socket that does not exist, so no capture device can open. The block ends before
    // the real server starts, which puts the old value back first.
    ScopedEnvironment noServer("PULSE_SERVER", "unix:/nonexistent/parlavo/pulse/native");
    EXPECT_FALSE(PermissionManager::checkMicrophone());
  }
  testsupport::PulseAudioServer server;
  if (!server.running()) GTEST_SKIP() << server.failure();
  EXPECT_EQ(requestMicrophone(), true);
  EXPECT_TRUE(PermissionManager::shared().hasMicrophone());
}

TEST_F(PermissionManagerTest, PortalAnswerDecidesMicrophoneRequest) {
  // A sound server is running in all cases, so a refusal can come only from the portal's answer.
  testsupport::PulseAudioServer server;
  if (!server.running()) GTEST_SKIP() << server.failure();
  if (!sessionBus_->running()) GTEST_SKIP() << "dbus-daemon did not start (is the dbus package installed?)";

  const struct {
    uint response;
    bool granted;
  } cases[] = {{2, false} /* dismissed */, {1, false} /* cancelled */, {0, true}};
  for (const auto& c : cases) {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
    ASSERT_TRUE(bus.isConnected());
    FakeDevicePortal portal(c.response);
    ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    ASSERT_TRUE(bus.registerVirtualObject("/org/freedesktop/portal/desktop", &portal));

    // The manager is shared by the whole process, so both the answer and the remembered state must
    // follow the latest response, whatever an earlier case left behind.
    EXPECT_EQ(requestMicrophone(), c.granted) << "portal response " << c.response;
    EXPECT_EQ(PermissionManager::shared().hasMicrophone(), c.granted);
    EXPECT_EQ(portal.requestedDevices, QStringList{"microphone"});

    // The portal object lives for one pass only and must leave the bus before it is destroyed.
    // Releasing the service name lets the next pass register it again.
    bus.unregisterObject("/org/freedesktop/portal/desktop");
    bus.unregisterService("org.freedesktop.portal.Desktop");
  }
  QDBusConnection::disconnectFromBus("fake-portal");
}

}  // namespace
}  // namespace parlavo
