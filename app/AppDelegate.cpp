/*
 * Runs one dictation from key press to inserted text and keeps the permissions current around it.
 * Launch installs the gesture callbacks, which call startRecording and stopRecordingAndTranscribe;
 * the transcription's callback leads to finishTranscription, which inserts the text and sets the
 * state back to idle. The indicator panel follows the same path and is hidden by a delayed job
 * after a success, or at once when there is nothing to show. Both delayed jobs are members, and a
 * non-null pointer means that one is pending.
 */
#include "app/AppDelegate.h"

#include "app/GlobalShortcutsPortal.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>

#include <fstream>
#include <iostream>

namespace parlavo {

// Probes the session once and derives the inserter, the indicator and the published mechanisms
// from that one answer, so they agree with each other. The capture key source, the login item and
// the folder opener stay unset.
AppDelegate::Services AppDelegate::Services::system() {
  Services services;
  services.audioRecorder = std::make_unique<AudioRecorder>();
  services.transcriptionService = std::make_unique<TranscriptionService>();
  services.hotkeyManager = std::make_unique<HotkeyManager>();
  services.permissions = &PermissionManager::shared();
  SessionMechanisms mechanisms = chooseMechanisms(probeSession());
  services.mechanisms = mechanisms;
  services.textInserter = makeTextInserter(mechanisms.insertion);
  // Captures the indicator choice by value because `mechanisms` is gone when the panel is first
  // needed. The namespace is spelled out since the plain name would find the member being
  // assigned.
  services.makeIndicatorPanel = [indicator = mechanisms.indicator] { return parlavo::makeIndicatorPanel(indicator); };
  qInfo().noquote() << insertionLabel(mechanisms.insertion);
  qInfo().noquote() << "Indicator:" << indicatorLabel(mechanisms.indicator);
  services.scheduler = MainThreadScheduler::shared();
  services.output = &std::cout;
  QString folder = QSettings("Parlavo", "Parlavo").value("debug/recordingsFolder").toString();
  // An empty preference leaves the optional unset, which makes saveRecording return at once.
  if (!folder.isEmpty()) services.recordingsFolder = folder.toStdString();
  return services;
}

// The permissions, output and textInserter services must not be null, as all three are
// dereferenced here. The first two are kept as references and have to outlive this object.
AppDelegate::AppDelegate(Services services)
    : audioRecorder_(std::move(services.audioRecorder)),
      transcriptionService_(std::move(services.transcriptionService)),
      hotkeyManager_(std::move(services.hotkeyManager)),
      permissions_(*services.permissions),
      textInserter_(std::move(services.textInserter)),
      scheduler_(std::move(services.scheduler)),
      output_(*services.output),
      recordingsFolder_(std::move(services.recordingsFolder)),
      makeCaptureKeySource_(std::move(services.makeCaptureKeySource)),
      loginItem_(std::move(services.loginItem)),
      openFolder_(std::move(services.openFolder)),
      mechanisms_(std::move(services.mechanisms)),
      makeIndicatorPanel_(std::move(services.makeIndicatorPanel)) {
  textInserter_->onCharactersSkipped = [this](const QString& skipped) { permissions_.noteSkippedCharacters(skipped); };
}

AppDelegate::~AppDelegate() = default;

// ---- launch and shutdown ----

void AppDelegate::applicationDidFinishLaunching() {
  setupMenuBar();
  setupHotkey();
  // Keyboard access is granted outside the application (a group, a udev rule), so the permissions are
  // re-read whenever the application is brought forward, and every few seconds while one is missing.
  // The monitor is re-installed only when keyboard access arrives: re-installing resets a gesture.
  connect(&permissions_, &PermissionManager::hasAccessibilityChanged, this, [this](bool granted) {
    // Losing access leaves the monitor as it is and only starts the periodic refresh. A grant
    // installs the monitor, and watchPermissions then drops the job unless the microphone is still
    // missing.
    if (granted) setupHotkey();
    watchPermissions();
  });
  connect(&permissions_, &PermissionManager::hasMicrophoneChanged, this, [this] { watchPermissions(); });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) permissions_.refresh();
  });
  watchPermissions();
  // The user may give the desktop shortcut other keys in the desktop's settings.
  if (mechanisms_ && mechanisms_->key == KeyMechanism::desktopShortcut)
    connect(&GlobalShortcutsPortal::shared(), &GlobalShortcutsPortal::changed, this, [this] {
      if (hotkeyManager_->isInstalled()) qInfo().noquote() << "Dictation key:" << triggerKeyLabel();
      publishMechanisms();
    });
  connect(transcriptionService_.get(), &TranscriptionService::modelStateChanged, this, [this](const ModelState& state) {
    QString model = transcriptionService_->selectedModel();
    if (state.kind == ModelState::Kind::ready) qInfo().noquote() << "Model" << model << "is ready";
    if (state.kind == ModelState::Kind::error) qWarning().noquote() << "Model" << model << "failed to load:" << state.message;
  });
  // Nothing keeps a Linux session from idling a tray program's key monitoring; the line stays for the
  // log reader.
  qInfo() << "Background activity: Global hotkey monitoring";
  if (!QSettings("Parlavo", "Parlavo").value("hasCompletedOnboarding", false).toBool()) showOnboarding();
  // Queued, so the load begins only after the launch sequence has returned to the event loop.
  QMetaObject::invokeMethod(this, [this] { transcriptionService_->loadModel(); }, Qt::QueuedConnection);
}

// The hotkey goes first so that no gesture can start a recording during the remaining steps. The
// samples of a running recording are dropped with the ignored return value.
void AppDelegate::applicationWillTerminate() {
  hotkeyManager_->stop();
  if (audioRecorder_->isRecording()) audioRecorder_->stopRecording();
  permissionRefreshTask_.reset();
  dismissIndicator();
}

void AppDelegate::watchPermissions() {
  bool missing = !permissions_.hasAccessibility() || !permissions_.hasMicrophone();
  if (!missing) {
    permissionRefreshTask_.reset();
    return;
  }
  // The change signals and the job itself all lead here; a pending job is kept rather than
  // postponed or doubled.
  if (permissionRefreshTask_) return;
  permissionRefreshTask_ = scheduler_->schedule(kPermissionRefreshSeconds, [this] {
    // Moving the job out empties the member, so the call below can schedule the next round, while
    // the local keeps the job object alive until this callback ends. With only the microphone
    // missing, this repeats every 2 seconds until access is there.
    auto done = std::move(permissionRefreshTask_);
    permissions_.refresh();
    watchPermissions();
  });
}

// ---- dictation ----

void AppDelegate::setupHotkey() {
  if (!permissions_.hasAccessibility()) return;
  // The pointer becomes null when the delegate is destroyed, so a late callback does nothing.
  QPointer<AppDelegate> self(this);
  hotkeyManager_->onRecordStart = [self] {
    if (self) self->startRecording();
  };
  hotkeyManager_->onRecordStop = [self] {
    if (self) self->stopRecordingAndTranscribe();
  };
  hotkeyManager_->start();
  if (hotkeyManager_->isInstalled()) qInfo().noquote() << "Dictation key:" << triggerKeyLabel();
  publishMechanisms();
}

void AppDelegate::publishMechanisms() {
  if (mechanisms_) permissions_.setMechanisms(*mechanisms_, triggerKeyLabel());
  if (statusItem_) updateMenuBarIcon(appState_);
}

// The state and the indicator change only after the recorder has started, so a failure leaves them
// untouched and costs one output line. AudioRecorderError is caught first because the
// std::exception handler would match it too and log what() instead of name().
void AppDelegate::startRecording() {
  try {
    audioRecorder_->startRecording();
  } catch (const AudioRecorderError& error) {
    output_ << "Failed to start recording: " << error.name() << std::endl;
    return;
  } catch (const std::exception& error) {
    output_ << "Failed to start recording: " << error.what() << std::endl;
    return;
  }
  setAppState(AppState::recording);
  showIndicator(IndicatorState::recording(0));
  // A start during a running recording returns normally from the recorder and gets here again;
  // without this, each level would then update the panel twice.
  disconnect(audioLevelCancellable_);
  audioLevelCancellable_ = connect(audioRecorder_.get(), &AudioRecorder::audioLevelChanged, this,
                                   [this](float level) { updateIndicator(IndicatorState::recording(level)); });
}

void AppDelegate::stopRecordingAndTranscribe() {
  // A stop gesture after a failed start ends here.
  if (!audioRecorder_->isRecording()) return;
  // Cut before the recorder stops, so a last published level cannot turn the panel back to the
  // recording state.
  disconnect(audioLevelCancellable_);
  std::vector<float> samples = audioRecorder_->stopRecording();
  // Comes before the length check, so short recordings are saved too, and before the samples are
  // moved away.
  saveRecording(samples);
  setAppState(AppState::processing);
  // At 16 kHz, 7999 samples are dropped and 8000 are transcribed.
  if (samples.size() < std::size_t(kMinimumSamples)) {
    setAppState(AppState::idle);
    dismissIndicator();
    return;
  }
  updateIndicator(IndicatorState::processing());
  QPointer<AppDelegate> self(this);
  transcriptionService_->transcribe(std::move(samples), [self](QString text, std::exception_ptr error) {
    if (self) self->finishTranscription(text, error);
  });
}

void AppDelegate::finishTranscription(const QString& text, std::exception_ptr error) {
  if (error) {
    // An exception_ptr reveals its exception only by rethrowing it. The last handler keeps a
    // foreign exception type from escaping into the caller.
    try {
      std::rethrow_exception(error);
    } catch (const TranscriptionError& failure) {
      output_ << "Transcription failed: " << failure.name() << std::endl;
    } catch (const std::exception& failure) {
      output_ << "Transcription failed: " << failure.what() << std::endl;
    } catch (...) {
      output_ << "Transcription failed: unknown error" << std::endl;
    }
    dismissIndicator();
  } else if (text.isEmpty()) {
    dismissIndicator();
  } else {
    textInserter_->insertText(text);
    updateIndicator(IndicatorState::done(text));
    indicatorDismissTask_ = scheduler_->schedule(kDoneDisplaySeconds, [this] { dismissIndicator(); });
  }
  setAppState(AppState::idle);
}

void AppDelegate::setAppState(AppState state) {
  appState_ = state;
  updateMenuBarIcon(state);
}

// Writes the bare samples without a header: 8000 samples give 32,000 bytes. Numbering restarts at
// 1 in each process, and trunc replaces files of the same name from an earlier run.
void AppDelegate::saveRecording(const std::vector<float>& samples) {
  if (!recordingsFolder_) return;
  // A folder that cannot be created is not reported here; opening the file then fails, and the
  // stream test below logs it.
  std::error_code ignored;
  std::filesystem::create_directories(*recordingsFolder_, ignored);
  auto path = *recordingsFolder_ / ("recording-" + std::to_string(++recordingsSaved_) + ".f32");
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  if (!file) qWarning() << "Could not write the recording to" << QString::fromStdString(path.string());
}

// ---- indicator ----

void AppDelegate::showIndicator(const IndicatorState& state) {
  // Without this, a recording started within 1.5 seconds of the last result would have its panel
  // hidden by the old job.
  indicatorDismissTask_.reset();
  if (!indicatorPanel_)
    indicatorPanel_ = makeIndicatorPanel_ ? makeIndicatorPanel_() : std::make_unique<IndicatorPanel>();
  indicatorPanel_->setState(state);
  positionIndicatorAtScreenBottom();
  indicatorPanel_->show();
  indicatorPanel_->raise();
}

void AppDelegate::updateIndicator(const IndicatorState& state) {
  if (!indicatorPanel_) return;
  indicatorPanel_->setState(state);
  // The new state may give the capsule another size, so the position is worked out again.
  positionIndicatorAtScreenBottom();
}

void AppDelegate::positionIndicatorAtScreenBottom() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // An overlay panel is placed by its bottom margin alone and needs no screen geometry.
  if (indicatorPanel_ && indicatorPanel_->usesOverlay()) {
    indicatorPanel_->setOverlayBottomMargin(kIndicatorBottomMargin);
    return;
  }
  if (!indicatorPanel_ || !screen) return;  // without a screen the panel keeps its frame
  // The capsule, not the shadow around it, is centred and kept off the bottom edge.
  QRect capsule = indicatorPanel_->capsuleRect();
  QRect available = screen->availableGeometry();
  // Subtracting the capsule's offset inside the panel turns its wanted position into the panel's.
  // With 1920 available pixels from 0 and a capsule 200 wide at offset 12, x is 860 - 12 = 848,
  // and the capsule starts at 860.
  int x = available.x() + (available.width() - capsule.width()) / 2 - capsule.x();
  int y = available.y() + available.height() - kIndicatorBottomMargin - capsule.height() - capsule.y();
  indicatorPanel_->move(x, y);
}

void AppDelegate::dismissIndicator() {
  indicatorDismissTask_.reset();
  disconnect(audioLevelCancellable_);
  if (indicatorPanel_) indicatorPanel_->hide();
}

// An installed monitor is asked for its own label, since the key in effect may differ from the one
// in the settings.
QString AppDelegate::triggerKeyLabel() const {
  if (hotkeyManager_->isInstalled()) return hotkeyManager_->activeTriggerLabel();
  return keyLabel(chosenTriggerKey());
}

int AppDelegate::chosenTriggerKey() const {
  if (hotkeyManager_->isInstalled()) return hotkeyManager_->activeTriggerKey();
  return triggerKeyFromSettings(KEY_FN);
}

}  // namespace parlavo
