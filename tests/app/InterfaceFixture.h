#pragma once
// What the onboarding and settings tests share: a transcription service over the scripted engine that
// can be brought into each model state, a permission manager over flags the test sets, a fake keyboard
// for the dictation-key choice, and ways to read a view as a user sees it (its visible texts, its
// buttons by their text, its symbols).

#include "app/AppTestEnvironment.h"
#include "app/FakeDevices.h"
#include "app/FakeSpeechEngines.h"
#include "app/ManualScheduler.h"
#include "app/PermissionManager.h"
#include "app/TranscriptionService.h"
#include "app/TriggerKeyPicker.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

// Texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace parlavo::test {

struct NamedModelState {
  const char* name;  // for screenshots: "downloading", "error", …
  ModelState state;
};

inline const NamedModelState kModelStates[] = {
    {"unloaded", ModelState{}},
    {"downloading", ModelState::downloading(0.425)},
    {"loading", ModelState::loading()},
    {"ready", ModelState::ready()},
    {"error", ModelState::error("Could not download \"base\": the model server did not answer (connection refused)")},
};

class InterfaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLAVO_REQUIRE_DISPLAY();
    ASSERT_TRUE(folder_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.path() + "/config");
    QSettings("Parlavo", "Parlavo").clear();
    // A home of its own, so that the models folder reads the same in every run.
    ::setenv("HOME", (folder_.path() + "/home").toUtf8().constData(), 1);
    service_ = std::make_unique<TranscriptionService>(TranscriptionService::Platform{
        engines_, scheduler_, (folder_.path() + "/home/.local/share/parlavo/models").toStdString(),
        {"owner/repo", "http://127.0.0.1:9"}});
  }

  void TearDown() override {
    engines_->downloadGate.open();
    engines_->createGate.open();
  }

  // Sets both permissions and waits for the manager to report them.
  void setPermissions(bool granted) {
    access_ = granted;
    if (!permissions_)
      permissions_ = std::make_unique<PermissionManager>(
          PermissionManager::Checks{[this] { return access_.load(); }, [this] { return access_.load(); }});
    permissions_->refresh();
    ASSERT_TRUE(processEventsUntil([&] {
      return permissions_->hasMicrophone() == granted && permissions_->hasAccessibility() == granted;
    }));
  }

  // Brings the service into `target` through the scripted engine; a download or load is held there.
  void bringModelTo(const ModelState& target) {
    if (target.kind == ModelState::Kind::unloaded) return;
    FakeSpeechEngines::Script script;
    if (target.kind == ModelState::Kind::downloading) {
      script.progress = {target.progress};
      engines_->downloadGate.close();
    }
    if (target.kind == ModelState::Kind::loading) engines_->createGate.close();
    if (target.kind == ModelState::Kind::error) script.downloadFailure = target.message.toStdString();
    engines_->setScript(script);
    service_->loadModel();
    ASSERT_TRUE(processEventsUntil([&] { return service_->modelState() == target; }));
  }

  // A fresh service brought into `state`, with both permissions granted.
  void startOver(const ModelState& state) {
    TearDown();
    SetUp();
    setPermissions(true);
    bringModelTo(state);
  }

  TriggerKeyPicker::Platform keys() {
    return {[this] { return triggerKey_; },
            [this]() -> std::unique_ptr<KeySource> {
              if (!keyboardReadable_) return nullptr;
              return std::make_unique<FakeKeySource>(keyboard_);
            },
            {}};
  }

  // Presses and releases `code` on the fake keyboard, then lets the choice arrive.
  void press(int code) {
    keyboard_.send(code, true);
    keyboard_.send(code, false);
    processEventsFor(10);
  }

  QTemporaryDir folder_;
  std::shared_ptr<FakeSpeechEngines> engines_ = std::make_shared<FakeSpeechEngines>();
  std::shared_ptr<ManualScheduler> scheduler_ = std::make_shared<ManualScheduler>();
  std::unique_ptr<TranscriptionService> service_;
  std::atomic<bool> access_{false};
  std::unique_ptr<PermissionManager> permissions_;
  FakeKeyboard keyboard_;
  bool keyboardReadable_ = true;
  int triggerKey_ = KEY_RIGHTCTRL;
};

// The texts of the labels and buttons a user sees in `root`, in widget order.
inline QStringList visibleTexts(const QWidget& root) {
  QStringList texts;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    if (auto* label = qobject_cast<QLabel*>(widget); label && !label->text().isEmpty()) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->text().isEmpty())
      texts << button->text();
  }
  return texts;
}

// The visible button reading `text`, or null.
inline QAbstractButton* visibleButton(const QWidget& root, const QString& text) {
  for (auto* button : root.findChildren<QAbstractButton*>())
    if (button->isVisibleTo(&root) && button->text() == text) return button;
  return nullptr;
}

// Whether the symbol `name` is shown in `root`.
inline bool showsSymbol(const QWidget& root, const QString& name) {
  for (auto* label : root.findChildren<QLabel*>("symbol:" + name))
    if (label->isVisibleTo(&root)) return true;
  return false;
}

}  // namespace parlavo::test
