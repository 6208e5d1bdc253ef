#pragma once
// AppDelegate is Parlavo's controller: it ties the trigger-key gestures, the recorder, the transcription
// service and the text inserter into one dictation at a time, shows the floating indicator, and gives
// the application its face in the tray (state icon, two-item menu, onboarding and settings windows).
// It owns every service for the life of the process and holds the shared permission manager.
// Everything runs on the main thread; transcriptions run on the service's worker and come back here.

#include "app/AudioRecorder.h"
#include "app/HotkeyManager.h"
#include "app/IndicatorPanel.h"
#include "app/LoginItem.h"
#include "app/PermissionManager.h"
#include "app/Scheduler.h"
#include "app/SessionMechanisms.h"
#include "app/TextInserter.h"
#include "app/TriggerKeyPicker.h"
#include "app/TranscriptionService.h"

#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

namespace parlavo {

enum class AppState { idle, recording, processing };

class AppDelegate : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMinimumSamples = 8000;          // 0.5 s: shorter recordings are dropped
  static constexpr double kDoneDisplaySeconds = 1.5;    // how long the inserted text stays shown
  static constexpr int kIndicatorBottomMargin = 40;     // above the bottom of the available area
  static constexpr double kPermissionRefreshSeconds = 2;  // while a permission is missing

  // The services the controller drives; tests substitute fakes at the platform edge.
  struct Services {
    std::unique_ptr<AudioRecorder> audioRecorder;
    std::unique_ptr<TranscriptionService> transcriptionService;
    std::unique_ptr<HotkeyManager> hotkeyManager;
    PermissionManager* permissions = nullptr;
    std::unique_ptr<TextInserter> textInserter;
    std::shared_ptr<Scheduler> scheduler;
    std::ostream* output = nullptr;  // where the failure lines go
    // When set, every stopped recording is written there as raw 32-bit float samples (a debugging aid).
    std::optional<std::filesystem::path> recordingsFolder;
    // For the windows: the key source that captures a new dictation key, the login item and the file
    // manager. The system's when unset.
    std::function<std::unique_ptr<KeySource>()> makeCaptureKeySource;
    std::shared_ptr<LoginItem> loginItem;
    std::function<void(const QString& folder)> openFolder;
    // How the session serves dictation (shown in the tooltip and the settings) and the indicator's
    // panel for it; unset: not shown, and a window panel.
    std::optional<SessionMechanisms> mechanisms;
    std::function<std::unique_ptr<IndicatorPanel>()> makeIndicatorPanel;

    // The real system; the recordings folder comes from the preference "debug/recordingsFolder".
    static Services system();
  };

  explicit AppDelegate(Services services);
  ~AppDelegate() override;

  // The launch sequence: tray, hotkey, permission watching, onboarding on first run, model load.
  void applicationDidFinishLaunching();
  // Removes the hotkey, discards a running recording and hides the indicator.
  void applicationWillTerminate();

  // Installs the gesture monitor when keyboard access is granted (resetting any gesture in progress).
  void setupHotkey();
  void startRecording();
  void stopRecordingAndTranscribe();

  void showIndicator(const IndicatorState& state);
  // Updates a panel that exists without showing it again.
  void updateIndicator(const IndicatorState& state);
  void dismissIndicator();
  void positionIndicatorAtScreenBottom();

  // ---- tray and windows ----
  void setupMenuBar();
  // The tray menu, rebuilt every time it opens: "Settings..." and "Quit Parlavo".
  void rebuildMenu();
  void showSettings();
  void showOnboarding();
  void closeOnboarding();
  void quitApp();
  static QIcon menuBarImage(AppState state);
  // "Parlavo", "Recording" or "Transcribing"; the idle text also names the dictation key and how the
  // text is inserted.
  QString menuBarToolTip(AppState state) const;
  void updateMenuBarIcon(AppState state);

  // ---- observation ----
  AppState appState() const { return appState_; }
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QMenu* statusMenu() const { return statusMenu_.get(); }
  IndicatorPanel* indicatorPanel() const { return indicatorPanel_.get(); }
  QWidget* settingsWindow() const { return settingsWindow_.get(); }
  QWidget* onboardingWindow() const { return onboardingWindow_.get(); }
  AudioRecorder& audioRecorder() { return *audioRecorder_; }
  TranscriptionService& transcriptionService() { return *transcriptionService_; }
  HotkeyManager& hotkeyManager() { return *hotkeyManager_; }
  bool hasPendingDismissal() const { return indicatorDismissTask_ != nullptr; }
  bool isWatchingPermissions() const { return permissionRefreshTask_ != nullptr; }

 private:
  void setAppState(AppState state);
  void finishTranscription(const QString& text, std::exception_ptr error);
  void watchPermissions();
  void saveRecording(const std::vector<float>& samples);
  QString triggerKeyLabel() const;
  // Tells the permission manager (and so the windows) how dictation works now.
  void publishMechanisms();
  // The key dictation uses, or will use once keyboard access is granted.
  int chosenTriggerKey() const;
  // How the windows show and capture the dictation key.
  TriggerKeyPicker::Platform triggerKeyChoice();

  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QMenu> statusMenu_;
  std::unique_ptr<AudioRecorder> audioRecorder_;
  std::unique_ptr<TranscriptionService> transcriptionService_;
  std::unique_ptr<HotkeyManager> hotkeyManager_;
  PermissionManager& permissions_;
  std::unique_ptr<TextInserter> textInserter_;
  std::shared_ptr<Scheduler> scheduler_;
  std::ostream& output_;
  std::optional<std::filesystem::path> recordingsFolder_;
  std::function<std::unique_ptr<KeySource>()> makeCaptureKeySource_;
  std::shared_ptr<LoginItem> loginItem_;
  std::function<void(const QString& folder)> openFolder_;
  std::optional<SessionMechanisms> mechanisms_;
  std::function<std::unique_ptr<IndicatorPanel>()> makeIndicatorPanel_;
  std::unique_ptr<QWidget> settingsWindow_;
  std::unique_ptr<QWidget> onboardingWindow_;
  AppState appState_ = AppState::idle;
  std::unique_ptr<IndicatorPanel> indicatorPanel_;
  QMetaObject::Connection audioLevelCancellable_;
  std::unique_ptr<DelayedJob> indicatorDismissTask_;
  std::unique_ptr<DelayedJob> permissionRefreshTask_;
  int recordingsSaved_ = 0;
};

}  // namespace parlavo
