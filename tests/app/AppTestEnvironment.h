#pragma once
// One QApplication per test executable, on a private Xvfb display when one can start (offscreen
// otherwise, and tests needing a display skip). Including this header registers the environment.

#include "app/EventLoop.h"
#include "support/XvfbServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace parlavo::test {

class AppTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<veltran::test::XvfbServer>();
    if (xvfb_->running()) {
      ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
      ::unsetenv("DISPLAY");
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    xvfb_.reset();
  }

  static AppTestEnvironment* instance;
  bool hasDisplay() const { return xvfb_ && xvfb_->running(); }
  std::string displayError() const { return xvfb_ ? xvfb_->error() : "no Xvfb"; }

 private:
  int argc_ = 1;
  char programName_[8] = "parlavo";
  char* argv_[2] = {programName_, nullptr};
  std::unique_ptr<veltran::test::XvfbServer> xvfb_;
  std::unique_ptr<QApplication> app_;
};

inline AppTestEnvironment* AppTestEnvironment::instance = [] {
  auto* environment = new AppTestEnvironment;
  ::testing::AddGlobalTestEnvironment(environment);
  return environment;
}();

}  // namespace parlavo::test

// Leaks of system libraries that keep process-lifetime caches the sanitizer cannot see released.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

#define PARLAVO_REQUIRE_DISPLAY()                                                                   \
  if (!parlavo::test::AppTestEnvironment::instance->hasDisplay())                                  \
  GTEST_SKIP() << "No X display for this test: " << parlavo::test::AppTestEnvironment::instance->displayError()
