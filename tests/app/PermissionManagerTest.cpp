#include "app/PermissionManager.h"

#include "app/AppTestEnvironment.h"
#include "app/KeyInjector.h"
#include "support/AppPulseAudio.h"

#include <QFile>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace parlavo {
namespace {

// Sets an environment variable for the scope, restoring the previous value at its end.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(PermissionManagerTest, KeyboardAccessFollowsTheX11Backend) {
  PARLAVO_REQUIRE_DISPLAY();
  if (EvdevKeySource::available() && UinputKeyInjector::available())
    GTEST_SKIP() << "This machine grants keyboard access through evdev and uinput";
  EXPECT_TRUE(PermissionManager::checkAccessibility());
  ScopedEnvironment noDisplay("DISPLAY", nullptr);
  EXPECT_FALSE(PermissionManager::checkAccessibility());
}

TEST(PermissionManagerTest, AccessibilityRequestShowsHowToGrantIt) {
  PARLAVO_REQUIRE_DISPLAY();
  PermissionManager::shared().requestAccessibility();
  QMessageBox* box = nullptr;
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

TEST(PermissionManagerTest, MicrophoneIsGrantedOnlyWhenACaptureDeviceOpens) {
  {
    ScopedEnvironment noServer("PULSE_SERVER", "unix:/nonexistent/parlavo/pulse/native");
    EXPECT_FALSE(PermissionManager::checkMicrophone());
  }
  veltran::test::AppPulseAudio server;
  if (!server.running()) GTEST_SKIP() << server.error();
  auto& permissions = PermissionManager::shared();
  std::optional<bool> answer;
  permissions.requestMicrophone([&](bool granted) { answer = granted; });
  ASSERT_TRUE(test::processEventsUntil([&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer);
  EXPECT_TRUE(permissions.hasMicrophone());
}

}  // namespace
}  // namespace parlavo
