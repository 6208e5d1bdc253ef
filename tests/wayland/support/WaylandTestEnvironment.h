#pragma once
// One session per Wayland test executable: a private session bus (dbus-daemon), a headless sway, a
// runtime folder for this process, and a QApplication on Qt's offscreen platform (what this process
// puts on screen, it puts there through the app's own Wayland connection). Including this header
// registers the environment; tests skip when sway cannot start.

#include "app/EventLoop.h"
#include "app/PrivateSessionBus.h"
#include "support/TestProcess.h"
#include "wayland/support/SwayServer.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace parlavo::test {

class WaylandTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The bus comes first, before anything in this process touches it.
    bus_ = std::make_unique<PrivateSessionBus>();
    if (bus_->running()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    sway_ = std::make_unique<SwayServer>();
    std::filesystem::create_directories(runtime_.path());
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    if (sway_->running()) ::setenv("WAYLAND_DISPLAY", sway_->socket().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    sway_.reset();
    bus_.reset();
  }

  static WaylandTestEnvironment* instance;
  SwayServer& sway() { return *sway_; }
  bool ready() const { return sway_ && sway_->running() && bus_->running(); }
  std::string failure() const { return bus_->running() ? sway_->failure() : "no dbus-daemon"; }

 private:
  int argc_ = 1;
  char programName_[8] = "parlavo";
  char* argv_[2] = {programName_, nullptr};
  testsupport::TemporaryFolder runtime_{"parlavo-runtime"};
  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<PrivateSessionBus> bus_;
};

inline WaylandTestEnvironment* WaylandTestEnvironment::instance = [] {
  auto* environment = new WaylandTestEnvironment;
  ::testing::AddGlobalTestEnvironment(environment);
  return environment;
}();

}  // namespace parlavo::test

// Leaks of system libraries that keep process-lifetime caches the sanitizer cannot see released.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

#define PARLAVO_REQUIRE_WAYLAND()                                                    \
  if (!parlavo::test::WaylandTestEnvironment::instance->ready())                    \
  GTEST_SKIP() << "No headless Wayland session: " << parlavo::test::WaylandTestEnvironment::instance->failure()
