/*
 * Builds the two fixed-size windows around one shared kind of status label, whose text is
 * recomputed in full each time the transcription service or the permission manager signals a
 * change. The settings window adds two lines to its label through a callback; the onboarding
 * window adds a button that follows the model's state. Both services are captured by reference, so
 * they must outlive the windows.
 */
#include "app/PlaceholderWindows.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace parlavo {
namespace {

std::unique_ptr<QWidget> makeWindow(const QString& title, QSize size) {
  auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  window->setWindowTitle(title);
  window->setFixedSize(size);
  return window;
}

// A label that follows the service's and the permission manager's observable state.
QLabel* addStatusLabel(QWidget* window, TranscriptionService& transcription, PermissionManager& permissions,
                       std::function<QString()> extraLine) {
  auto* label = new QLabel(window);
  label->setObjectName("parlavoStatus");
  label->setWordWrap(true);
  // Each connection below holds its own copy of this closure, extraLine included. The label is
  // their context object, so the connections end when it is destroyed and refresh never writes to
  // a dead label.
  auto refresh = [label, &transcription, &permissions, extraLine] {
    QStringList lines{"Model \"" + transcription.selectedModel() + "\": " + modelStatusText(transcription.modelState()),
                      QString("Keyboard access: ") + (permissions.hasAccessibility() ? "granted" : "missing"),
                      QString("Microphone: ") + (permissions.hasMicrophone() ? "granted" : "missing")};
    if (extraLine) lines << extraLine();
    label->setText(lines.join('\n'));
  };
  QObject::connect(&transcription, &TranscriptionService::modelStateChanged, label, refresh);
  QObject::connect(&permissions, &PermissionManager::hasAccessibilityChanged, label, refresh);
  QObject::connect(&permissions, &PermissionManager::hasMicrophoneChanged, label, refresh);
  // The signals report changes only, so the first text has to be set by hand.
  refresh();
  return label;
}

}  // namespace

QString modelStatusText(const ModelState& state) {
  switch (state.kind) {
    case ModelState::Kind::unloaded: return QStringLiteral("Not loaded");
    // The cast cuts off the fraction: progress 0.425 gives 42.5 and shows as 42%.
    case ModelState::Kind::downloading: return QStringLiteral("Downloading %1%").arg(int(state.progress * 100));
    case ModelState::Kind::loading: return QStringLiteral("Loading...");
    case ModelState::Kind::ready: return QStringLiteral("Ready");
    case ModelState::Kind::error: return "Error: " + state.message;
  }
  return {};
}

std::unique_ptr<QWidget> makeSettingsWindow(TranscriptionService& transcription, PermissionManager& permissions,
                                            std::function<QString()> triggerKeyLabel) {
  auto window = makeWindow("Settings", {400, 560});
  auto* layout = new QVBoxLayout(window.get());
  layout->addWidget(addStatusLabel(window.get(), transcription, permissions, [&transcription, triggerKeyLabel] {
    return "Dictation key: " + triggerKeyLabel() + "\nModels on disk: " + transcription.modelsDiskUsage();
  }));
  layout->addStretch();
  return window;
}

std::unique_ptr<QWidget> makeOnboardingWindow(TranscriptionService& transcription, PermissionManager& permissions,
                                              std::function<void()> onComplete) {
  auto window = makeWindow("Welcome to Parlavo", {480, 420});
  auto* layout = new QVBoxLayout(window.get());
  layout->addWidget(addStatusLabel(window.get(), transcription, permissions, nullptr));
  auto* finish = new QPushButton("Start Using Parlavo", window.get());
  finish->setObjectName("parlavoFinishOnboarding");
  // Equality with ready is the one condition, so a model that leaves that state disables the
  // button again at the next modelStateChanged.
  auto enable = [finish, &transcription] { finish->setEnabled(transcription.modelState() == ModelState::ready()); };
  QObject::connect(&transcription, &TranscriptionService::modelStateChanged, finish, enable);
  enable();
  // onComplete is called without a test for empty, so it must hold a function.
  QObject::connect(finish, &QPushButton::clicked, window.get(), [onComplete] { onComplete(); });
  layout->addWidget(finish);
  layout->addStretch();
  return window;
}

}  // namespace parlavo
