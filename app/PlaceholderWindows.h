#pragma once
// The contents of the settings and onboarding windows until their full views exist: the model's state,
// the active dictation key and the one action each window must offer. The windows are created and
// owned by the controller; main thread only.

#include "app/PermissionManager.h"
#include "app/TranscriptionService.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace parlavo {

// "Settings", 400 × 560.
std::unique_ptr<QWidget> makeSettingsWindow(TranscriptionService& transcription, PermissionManager& permissions,
                                            std::function<QString()> triggerKeyLabel);
// "Welcome to Parlavo", 480 × 420; its "Start Using Parlavo" button, enabled once the model is ready,
// calls `onComplete`.
std::unique_ptr<QWidget> makeOnboardingWindow(TranscriptionService& transcription, PermissionManager& permissions,
                                              std::function<void()> onComplete);

// The model state as the windows word it: "Downloading 42%", "Loading...", "Ready", "Error: …".
QString modelStatusText(const ModelState& state);

}  // namespace parlavo
