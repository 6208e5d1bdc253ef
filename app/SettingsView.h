#pragma once
// SettingsView is the content of the settings window: a grouped form of seven sections (input,
// transcription, post-processing, general, permissions, storage, about). It observes the transcription
// service and the permission manager it borrows (both outlive it); the filler-word switch is stored at
// once; a change of model or precision is stored and reloads the model; launch at login is read from
// the login item once, when the view is created, since the window is kept and reused. A change that
// cannot be saved is put back and the reason shown above the form. Main thread only.

#include "app/LoginItem.h"
#include "app/PermissionManager.h"
#include "app/TranscriptionService.h"
#include "app/TriggerKeyPicker.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>

namespace parlavo {

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 520;

  // What the view reaches outside the application; tests substitute their own.
  struct Platform {
    std::shared_ptr<LoginItem> loginItem;
    std::function<void(const QString& folder)> openFolder;  // shows the folder in the file manager
    TriggerKeyPicker::Platform keys;
    // The autostart entry and the desktop's file manager.
    static Platform system(TriggerKeyPicker::Platform keys);
  };

  SettingsView(TranscriptionService& transcription, PermissionManager& permissions, Platform platform,
               QWidget* parent = nullptr);

  // "Not loaded", "Downloading 42%", "Loading...", "Ready" or the error's message.
  static QString modelStatusText(const ModelState& state);
  // Gray, orange, orange, green or red.
  static QColor modelStatusColor(const ModelState& state);

  // The whole form, also the part scrolled out of view.
  QWidget& form() const { return *form_; }
  // The last change that could not be saved, shown above the form; empty once a change succeeds.
  QString saveError() const;

 signals:
  void triggerKeyChosen(int keyCode);

 private:
  QWidget* inputSection();
  QWidget* transcriptionSection();
  QWidget* postProcessingSection();
  QWidget* generalSection();
  QWidget* permissionsSection();
  QWidget* storageSection();
  QWidget* aboutSection();
  void selectModel(int index);
  void selectPrecision(int index);
  // Runs `store` (which saves a model choice) and reloads the model.
  void changeModelChoice(const std::function<void()>& store);
  void setRemoveFillerWords(bool on);
  void setLaunchAtLogin(bool enabled);
  // Shows why a change was not saved (empty: hides the line).
  void showSaveError(const QString& message);
  void refreshModel();
  void refreshPermissions();

  TranscriptionService& transcription_;
  PermissionManager& permissions_;
  Platform platform_;
  QWidget* form_;
  QScrollArea* scroll_ = nullptr;
  QLabel* saveError_ = nullptr;
  QComboBox* modelPicker_ = nullptr;
  QComboBox* precisionPicker_ = nullptr;
  QCheckBox* removeFillerWords_ = nullptr;
  QLabel* statusSymbol_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* statusText_ = nullptr;
  QPushButton* retry_ = nullptr;
  QLabel* diskUsage_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QWidget* microphoneGranted_ = nullptr;
  QPushButton* microphoneGrant_ = nullptr;
  QWidget* accessibilityGranted_ = nullptr;
  QPushButton* accessibilityGrant_ = nullptr;
  QLabel* dictationKey_ = nullptr;  // how the key and the text insertion work in this session
  QLabel* insertion_ = nullptr;
};

}  // namespace parlavo
