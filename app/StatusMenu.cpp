// The tray face of AppDelegate: the state icon, its two-item menu, the onboarding and settings windows,
// and quitting.

#include "app/AppDelegate.h"
#include "app/GlobalShortcutsPortal.h"
#include "app/OnboardingView.h"
#include "app/Preferences.h"
#include "app/SettingsView.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDebug>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace parlavo {
namespace {

// Both icons are drawn on a pixmap of twice this size, 36 by 36. The coordinates in the drawing
// code are literals for that 36-pixel square, so changing this value means changing them too.
constexpr int kIconSize = 18;
constexpr QSize kSettingsWindowSize(400, 560);

// The waveform mark: five rounded bars.
QPixmap waveformIcon(const QColor& color) {
  QPixmap pixmap(kIconSize * 2, kIconSize * 2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  const int heights[] = {10, 22, 32, 22, 10};
  // Bars start every 6.5 pixels at x = 3, 9.5, 16, 22.5 and 29, each 4 wide, so the last ends at
  // 33 and both sides keep a margin of 3. Each is centred vertically: the tallest, 32, starts at y
  // = 2.
  for (int i = 0; i < 5; ++i)
    painter.drawRoundedRect(QRectF(3 + i * 6.5, (36 - heights[i]) / 2.0, 4, heights[i]), 2, 2);
  return pixmap;
}

// A circle with three dots in it.
QPixmap ellipsisIcon(const QColor& color) {
  QPixmap pixmap(kIconSize * 2, kIconSize * 2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color, 3));
  // The 3-pixel pen straddles the outline, so the ring covers 1 to 35 and stays inside the pixmap.
  // The dots below sit at x = 10, 18 and 26, centred on 18.
  painter.drawEllipse(QRectF(2.5, 2.5, 31, 31));
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  for (int i = 0; i < 3; ++i) painter.drawEllipse(QPointF(10 + i * 8, 18), 2.6, 2.6);
  return pixmap;
}

}  // namespace

// Call this once hotkeyManager_ exists, because the idle tooltip set here dereferences it. The
// menu starts empty and is filled each time it is about to show.
void AppDelegate::setupMenuBar() {
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusMenu_ = std::make_unique<QMenu>();
  connect(statusMenu_.get(), &QMenu::aboutToShow, this, &AppDelegate::rebuildMenu);
  // The tray icon does not take ownership of the menu, so statusMenu_ has to keep it alive.
  statusItem_->setContextMenu(statusMenu_.get());
  // A left click opens the same menu.
  connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) statusMenu_->popup(QCursor::pos());
  });
  updateMenuBarIcon(AppState::idle);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    statusItem_->show();
  } else {
    // Dictation works without a tray; the settings open when parlavo is started again.
    qInfo() << "No system tray on this desktop; start parlavo again to open the settings";
  }
}

void AppDelegate::rebuildMenu() {
  // clear() deletes the actions the menu owns, so repeated openings do not pile up entries.
  statusMenu_->clear();
  QAction* settings = statusMenu_->addAction("Settings...", this, &AppDelegate::showSettings);
  settings->setShortcut(QKeySequence("Ctrl+,"));
  statusMenu_->addSeparator();
  QAction* quit = statusMenu_->addAction("Quit Parlavo", this, &AppDelegate::quitApp);
  quit->setShortcut(QKeySequence("Ctrl+Q"));
}

QIcon AppDelegate::menuBarImage(AppState state) {
  switch (state) {
    case AppState::idle: return QIcon(waveformIcon(QColor(0x9a, 0x9a, 0xa0)));
    case AppState::recording: return QIcon(waveformIcon(QColor(0xff, 0x3b, 0x30)));
    case AppState::processing: return QIcon(ellipsisIcon(QColor(0x9a, 0x9a, 0xa0)));
  }
  // Reached only for a value outside the enum. Without a default label, the compiler can warn when
  // a new state is not handled above.
  return {};
}

QString AppDelegate::menuBarToolTip(AppState state) const {
  switch (state) {
    case AppState::idle: {
      // Comes first because the hint to hold the key would be false while no key listener is
      // installed.
      if (!hotkeyManager_->isInstalled()) return QStringLiteral("Parlavo\nKeyboard access is missing: see Settings");
      QString tip = "Parlavo\nHold " + triggerKeyLabel() + " to dictate, or press it twice for hands-free";
      if (mechanisms_) tip += "\nDictation key: " + triggerKeyLabel() + "\n" + insertionLabel(mechanisms_->insertion);
      return tip;
    }
    case AppState::recording: return QStringLiteral("Recording");
    case AppState::processing: return QStringLiteral("Transcribing");
  }
  return {};
}

void AppDelegate::updateMenuBarIcon(AppState state) {
  // State changes that arrive before setupMenuBar() has created the tray item are ignored.
  if (!statusItem_) return;
  statusItem_->setIcon(menuBarImage(state));
  statusItem_->setToolTip(menuBarToolTip(state));
}

// Bundles what a key picker needs, in the order of the Platform fields: the current key, a factory
// for the capture source, and the desktop's shortcut text. Two of the lambdas hold a bare this, so
// the result must not be used after the delegate is gone.
TriggerKeyPicker::Platform AppDelegate::triggerKeyChoice() {
  auto makeSource = makeCaptureKeySource_ ? makeCaptureKeySource_ : [] { return makeKeyCaptureSource(); };
  auto desktopShortcut = [this]() -> QString {
    // An empty string means the desktop does not handle the key; "not set" means it does but has
    // no trigger assigned yet.
    if (!mechanisms_ || mechanisms_->key != KeyMechanism::desktopShortcut) return {};
    QString trigger = GlobalShortcutsPortal::shared().trigger();
    return trigger.isEmpty() ? QStringLiteral("not set") : trigger;
  };
  return {[this] { return chosenTriggerKey(); }, makeSource, desktopShortcut};
}

void AppDelegate::showSettings() {
  // Built on the first call and reused afterwards, so a loginItem_ or openFolder_ set later has no
  // effect on an existing window.
  if (!settingsWindow_) {
    SettingsView::Platform platform = SettingsView::Platform::system(triggerKeyChoice());
    if (loginItem_) platform.loginItem = loginItem_;
    if (openFolder_) platform.openFolder = openFolder_;
    settingsWindow_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    settingsWindow_->setWindowTitle("Settings");
    settingsWindow_->setFixedSize(kSettingsWindowSize);
    // The window is the view's parent and deletes it, so no separate pointer is kept. The service
    // and the permission manager are passed by reference and must outlive the window.
    auto* view = new SettingsView(*transcriptionService_, permissions_, std::move(platform), settingsWindow_.get());
    (new QVBoxLayout(settingsWindow_.get()))->addWidget(view);
    settingsWindow_->layout()->setContentsMargins(0, 0, 0, 0);
    connect(view, &SettingsView::triggerKeyChosen, this, [this] { setupHotkey(); });
  }
  settingsWindow_->show();
  settingsWindow_->raise();
  settingsWindow_->activateWindow();
}

void AppDelegate::showOnboarding() {
  if (!onboardingWindow_) {
    // The finish callback is a plain function rather than a signal connection, so Qt does not drop
    // it when the delegate is destroyed. The guarded pointer turns a late call into a no-op.
    QPointer<AppDelegate> self(this);
    auto view = std::make_unique<OnboardingView>(*transcriptionService_, permissions_, triggerKeyChoice(), [self] {
      if (self) self->closeOnboarding();
    });
    view->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    view->setWindowTitle("Welcome to Parlavo");
    connect(view.get(), &OnboardingView::triggerKeyChosen, this, [this] { setupHotkey(); });
    onboardingWindow_ = std::move(view);
  }
  onboardingWindow_->show();
  onboardingWindow_->raise();
  onboardingWindow_->activateWindow();
}

// Ends onboarding: records it, removes the window, then sets up the hotkey. A failed save is only
// logged, so the user can still dictate in this session, and the hotkey setup runs even when no
// window is open.
void AppDelegate::closeOnboarding() {
  try {
    storePreference("hasCompletedOnboarding", true);
  } catch (const PreferenceWriteError& error) {
    qWarning().noquote() << error.what() << "The welcome window will show again at the next start.";
  }
  if (onboardingWindow_) {
    onboardingWindow_->hide();
    onboardingWindow_->close();
    // The window's own button may be what called this.
    onboardingWindow_.release()->deleteLater();
  }
  setupHotkey();
}

void AppDelegate::quitApp() { QCoreApplication::quit(); }

}  // namespace parlavo
