#pragma once
// OnboardingView is the content of the first-run window (480 × 420): four steps, welcome, microphone,
// keyboard access (with the choice of the dictation key) and the speech model, under a row of step
// dots. Steps only move forward, through the buttons; permission steps can be skipped; the finishing
// button appears once the model is ready and calls the completion callback. The view observes the
// transcription service and the permission manager it borrows (both outlive it) and shows their
// current state. Main thread only.

#include "app/PermissionManager.h"
#include "app/TranscriptionService.h"
#include "app/TriggerKeyPicker.h"
#include "app/ViewAnimation.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QProgressBar;

namespace parlavo {

class OnboardingView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 420;
  static constexpr int kStepCount = 4;

  OnboardingView(TranscriptionService& transcription, PermissionManager& permissions, TriggerKeyPicker::Platform keys,
                 std::function<void()> onComplete, AnimationClock clock = AnimationClock::live(),
                 QWidget* parent = nullptr);

  // 0 welcome, 1 microphone, 2 keyboard access, 3 model.
  int step() const { return step_; }

 signals:
  void triggerKeyChosen(int keyCode);

 private:
  void setStep(int step);
  void render();
  void showModelState(const ModelState& state);
  void fadeIn(QWidget* page);
  QWidget* welcomeStep();
  QWidget* microphoneStep();
  QWidget* accessibilityStep();
  QWidget* modelStep();
  QWidget* modelMark(QWidget* parent) const;
  QWidget* modelStatus(QWidget* parent);
  QString keyText(QString text) const;

  TranscriptionService& transcription_;
  PermissionManager& permissions_;
  TriggerKeyPicker::Platform keys_;
  std::function<void()> onComplete_;
  AnimationClock clock_;
  int step_ = 0;
  bool preparingShown_ = false;  // the "Preparing model..." text is on screen
  class StepDots* dots_;
  QPointer<QWidget> page_;
  QProgressBar* progress_ = nullptr;  // on the model step while downloading
};

}  // namespace parlavo
