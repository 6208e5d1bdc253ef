// parlavo: the tray dictation program. Hold the dictation key to speak; the text is pasted into the
// window that has keyboard focus.

#include "app/AppDelegate.h"
#include "app/SessionMechanisms.h"
#include "app/SingleInstance.h"
#include "app/WaylandConnection.h"
#include "engine/audio/AudioFile.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler writes to [1] and the notifier watches [0]. They are global because a signal handler
// receives nothing but the signal number.
int signalPipe[2] = {-1, -1};

// Only write() is called here, because it is async-signal-safe and Qt's functions are not; the
// quit itself happens in the event loop.
void forwardSignal(int) {
  char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the shutdown sequence runs as for Quit.
void quitOnTerminationSignals(QApplication& app) {
  // On failure no handler is installed, so both signals keep their previous action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
  struct sigaction action {};
  action.sa_handler = forwardSignal;
  sigemptyset(&action.sa_mask);
  // System calls interrupted by the signal resume where possible instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// Where the compositor has no layer shell, a Qt window for the indicator could be placed and focused
// by the compositor; through XWayland the indicator is an override-redirect window that never takes
// focus. The rest of the app speaks to the compositor on its own connection either way.
void preferXWaylandWithoutLayerShell() {
  if (std::getenv("QT_QPA_PLATFORM") || !std::getenv("WAYLAND_DISPLAY") || !std::getenv("DISPLAY")) return;
  std::vector<std::string> interfaces = parlavo::WaylandConnection::advertisedInterfaces();
  if (interfaces.empty() || std::find(interfaces.begin(), interfaces.end(), parlavo::kLayerShell) != interfaces.end())
    return;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

// Handles --help and --version without a display: they exit here.
void parseCommandLine(int argc, char** argv) {
  // This temporary application object is gone before main creates the QApplication, as only one
  // may exist at a time.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("parlavo");
  QCoreApplication::setApplicationVersion("0.1.0");
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Parlavo: private, on-device dictation. Hold the dictation key (Fn, or Right Ctrl where the keyboard has no\n"
      "Fn the system can see; the preference triggerKey picks another) for 0.3 s and speak; release it and the\n"
      "text is pasted into the focused window. Press it twice to dictate hands-free until the next press.\n"
      "Starting parlavo while it runs opens its settings.");
  parser.addHelpOption();
  parser.addVersionOption();
  // An unknown option also ends the process here, with an error message.
  parser.process(app);
}

}  // namespace

int main(int argc, char** argv) {
  veltran::capFFmpegAllocations();
  parseCommandLine(argc, argv);
  preferXWaylandWithoutLayerShell();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Parlavo");
  QApplication::setDesktopFileName("parlavo");
  QApplication::setQuitOnLastWindowClosed(false);

  parlavo::SingleInstance instance;
  parlavo::AppDelegate* delegate = nullptr;
  if (instance.forwardToRunningInstance([&delegate] {
        if (delegate) delegate->showSettings();
      }))
    return 0;

  quitOnTerminationSignals(app);
  parlavo::AppDelegate controller(parlavo::AppDelegate::Services::system());
  delegate = &controller;
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &controller, [&controller] {
    controller.applicationWillTerminate();
  });
  controller.applicationDidFinishLaunching();
  int status = app.exec();
  delegate = nullptr;
  return status;
}
