/*
 * Shows the first-run steps as one widget whose page is thrown away and rebuilt from current state
 * at every change. A button calls setStep(), which stores the step, lets render() build the
 * matching page and fades it in. Signals from the transcription service and the permission manager
 * also end in render(), without the fade and only while the step that depends on them is showing.
 * Download progress is the exception: modelStatus() leaves the bar in progress_, and
 * showModelState() moves it without a rebuild. Whatever must outlast a rebuild therefore belongs
 * in the view's fields or the objects it borrows, not in a page.
 */
#include "app/OnboardingView.h"

#include "app/InterfaceStyle.h"
#include "app/Scheduler.h"
#include "app/Spinner.h"
#include "app/Symbols.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QVBoxLayout>

namespace parlavo {

using style::ControlSize;
using style::Foreground;
using style::TextStyle;

namespace {

// Every text the onboarding shows. "Fn" in a text stands for the dictation key the user chose.
namespace text {
const char* const kWelcomeTitle = "Welcome to Parlavo";
// The one text that goes through keyText(). "Fn" written into another text would be shown as it
// stands unless its step calls keyText() too.
const char* const kWelcomeBody =
    "Free, local voice-to-text.\nDouble-press Fn to dictate hands-free, or hold Fn for push-to-talk.";
const char* const kGetStarted = "Get Started";
const char* const kMicrophoneTitle = "Microphone Access";
const char* const kMicrophoneBody = "Parlavo needs your microphone to record your voice for transcription.";
const char* const kGranted = "Granted";
const char* const kGrantPermission = "Grant Permission";
const char* const kContinue = "Continue";
const char* const kSkip = "Skip for now";
const char* const kAccessibilityTitle = "Accessibility Access";
const char* const kAccessibilityBody = "Required for the global keyboard shortcut and pasting text into other apps.";
const char* const kShowInstructions = "Show Instructions";
const char* const kAfterGranting = "After granting, click Continue.";
const char* const kDictationKey = "Dictation key:";
const char* const kModelTitle = "Speech Model";
const char* const kRetry = "Retry";
const char* const kPreparing = "Preparing model...";
const char* const kStart = "Start Using Parlavo";
QString downloading(const QString& model) { return "Downloading model \"" + model + "\"..."; }
QString ready(const QString& model) { return "Model \"" + model + "\" is ready."; }
QString loading(const QString& model) { return "Loading model \"" + model + "\"..."; }
}  // namespace text

// The dots and their padding take 32 + 8 + 24 pixels above the page and kBottomSpace takes 8 below
// it, so a step has 420 - 72 = 348 pixels of height for its content.
constexpr int kDotDiameter = 8;
constexpr int kDotSpacing = 8;
constexpr int kDotsTopPadding = 32;
constexpr int kDotsBottomPadding = 24;
constexpr int kBottomSpace = 8;
constexpr int kStepFadeMs = 350;
constexpr int kStepSpacing = 16;
constexpr int kBodyPadding = 40;
constexpr int kWelcomeSymbolSize = 64;
constexpr int kStepSymbolSize = 48;
constexpr int kLargeSpinnerSize = 32;
constexpr int kProgressWidth = 200;
// QProgressBar counts in integers. 1000 steps over a bar 200 pixels wide are five to a pixel, so
// the rounding doesn't show.
constexpr int kProgressSteps = 1000;

// Clamps first, then cuts off the fraction: 0.4567 gives 456, and a reported 1.2 gives 1000, which
// keeps the value inside the bar's range.
int progressValue(double fraction) { return int(std::clamp(fraction, 0.0, 1.0) * kProgressSteps); }

// `widget` inside a box with the given padding.
QWidget* padded(QWidget* widget, int top, int horizontal = 0) {
  // The box takes the widget's place under its present parent, and adding the widget to the layout
  // then makes it a child of the box. The widget must have a parent already, or the box would
  // become a window of its own.
  auto* box = new QWidget(widget->parentWidget());
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(horizontal, top, horizontal, 0);
  layout->addWidget(widget, 0, Qt::AlignHCenter);
  return box;
}

// A centred, wrapped paragraph with the body's side padding.
QWidget* paragraph(const QString& content, TextStyle textStyle, Foreground grade, QWidget* parent) {
  QLabel* label = style::makeText(content, textStyle, grade, parent);
  label->setAlignment(Qt::AlignHCenter);
  label->setWordWrap(true);
  // Wrapping needs a settled width: 480 - 2 * 40 = 400. With the 40 pixels that padded() adds on
  // each side, the box spans the whole view.
  label->setFixedWidth(OnboardingView::kWidth - 2 * kBodyPadding);
  return padded(label, 0, kBodyPadding);
}

// The symbol and text of a permission that is granted, in green.
QWidget* grantedLabel(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(makeSymbolLabel("checkmark.circle.fill", 16, style::kGreen, box));
  QLabel* label = style::makeText(text::kGranted, TextStyle::body, Foreground::primary, box);
  // Replaces the colour of the grade passed just above, so that the text matches the symbol.
  style::setTextColor(label, style::kGreen);
  layout->addWidget(label);
  return box;
}

// The top of a permission step: its symbol (green when granted, orange when not), title and text.
void addPermissionHeader(QVBoxLayout* layout, bool granted, const char* grantedSymbol, const char* missingSymbol,
                         const char* title, const char* body) {
  // The new widgets need the page as parent, and the layout knows it only because stepLayout()
  // installed it there. A layout not yet set on a widget would give null here.
  QWidget* page = layout->parentWidget();
  layout->addWidget(makeSymbolLabel(granted ? grantedSymbol : missingSymbol, kStepSymbolSize,
                                    granted ? style::kGreen : style::kOrange, page),
                    0, Qt::AlignHCenter);
  layout->addWidget(style::makeText(title, TextStyle::title2, Foreground::primary, page), 0, Qt::AlignHCenter);
  layout->addWidget(paragraph(body, TextStyle::body, Foreground::secondary, page));
}

// The permission steps' last button: "Continue" once granted, "Skip for now" before.
QPushButton* nextButton(bool granted, QVBoxLayout* layout) {
  QPushButton* next =
      style::makeBorderedButton(granted ? text::kContinue : text::kSkip, ControlSize::regular, layout->parentWidget());
  // Adds the row at the end of the layout, so a step calls this after its other rows. The button
  // is returned, not the box around it, for the caller to connect its click.
  layout->addWidget(padded(next, 4));
  return next;
}

// A vertical stack, centred, with the steps' spacing.
QVBoxLayout* stepLayout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(kStepSpacing);
  layout->setAlignment(Qt::AlignCenter);
  return layout;
}

}  // namespace

// The row of step dots: filled with the accent colour up to the current step.
class StepDots : public QWidget {
 public:
  explicit StepDots(QWidget* parent) : QWidget(parent) {
    // Four dots and three gaps: 4 * 8 + 3 * 8 = 56 pixels, with no gap after the last dot, so the
    // row is centred exactly.
    setFixedSize(OnboardingView::kStepCount * kDotDiameter + (OnboardingView::kStepCount - 1) * kDotSpacing,
                 kDotDiameter);
  }
  void setStep(int step) {
    step_ = step;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor later = style::kGray;
    later.setAlphaF(0.3f);
    for (int i = 0; i < OnboardingView::kStepCount; ++i) {
      // Steps already passed stay filled: at step 1, dots 0 and 1 have the accent colour and dots
      // 2 and 3 the faint grey.
      painter.setBrush(i <= step_ ? style::kAccent : later);
      // Dots start every 16 pixels, at 0, 16, 32 and 48; the last ends at 56, the widget's full
      // width.
      painter.drawEllipse(QRectF(i * (kDotDiameter + kDotSpacing), 0, kDotDiameter, kDotDiameter));
    }
  }

 private:
  int step_ = 0;
};

// Lays out the frame once (dots, gap, bottom space), connects the signals and renders step 0. Only
// the page between the gap and the bottom space changes afterwards. The connections have the view
// as their context, so they end with it, while the two services are held by reference.
OnboardingView::OnboardingView(TranscriptionService& transcription, PermissionManager& permissions,
                               TriggerKeyPicker::Platform keys, std::function<void()> onComplete,
                               AnimationClock clock, QWidget* parent)
    : QWidget(parent),
      transcription_(transcription),
      permissions_(permissions),
      keys_(std::move(keys)),
      onComplete_(std::move(onComplete)),
      clock_(clock),
      dots_(new StepDots(this)) {
  setObjectName("parlavoOnboarding");
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, kDotsTopPadding, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(dots_, 0, Qt::AlignHCenter);
  layout->addSpacing(kDotsBottomPadding);
  layout->addSpacing(kBottomSpace);  // below the step's content, which render() inserts before it
  // Each step follows only what it shows, so that nothing else rebuilds it (a key being chosen on the
  // keyboard step survives the download's progress).
  auto rerenderStep = [this](int step) {
    // Compares with step_ when the signal arrives, not when connecting. It takes no argument,
    // which lets it serve signals that carry a bool as well as those that carry nothing.
    return [this, step] {
      if (step_ == step) render();
    };
  };
  connect(&transcription_, &TranscriptionService::modelStateChanged, this, &OnboardingView::showModelState);
  connect(&transcription_, &TranscriptionService::selectedModelChanged, this, rerenderStep(3));
  connect(&permissions_, &PermissionManager::hasMicrophoneChanged, this, rerenderStep(1));
  connect(&permissions_, &PermissionManager::hasAccessibilityChanged, this, rerenderStep(2));
  // The keyboard step also names the insertion mechanism, which can change while the permission
  // itself stays the same.
  connect(&permissions_, &PermissionManager::mechanismsChanged, this, rerenderStep(2));
  render();
}

void OnboardingView::setStep(int step) {
  step_ = step;
  // Must come before the fade: it replaces page_, and fading first would animate the page that is
  // about to go.
  render();
  fadeIn(page_);
}

// A step a button brought fades in. A fixed clock shows the step as it ends up.
void OnboardingView::fadeIn(QWidget* page) {
  if (clock_.fixedMilliseconds) return;
  // The effect and the animation both belong to the page, so a page replaced in the middle of its
  // fade takes them with it. At the normal end, clearing the effect deletes it and
  // DeleteWhenStopped frees the animation.
  auto* effect = new QGraphicsOpacityEffect(page);
  page->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", page);
  fade->setDuration(kStepFadeMs);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setEasingCurve(easeInOut());
  // Drawing through the effect costs; it goes once the step is fully shown.
  connect(fade, &QPropertyAnimation::finished, page, [page] { page->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// Replaces the step's content with one for the current state; the old content goes once the event that
// led here (perhaps a click on one of its buttons) is handled.
void OnboardingView::render() {
  dots_->setStep(step_);
  // The bar belongs to the old page. The pointer is cleared before the new page is built, and
  // modelStatus() sets it again only when a download is showing.
  progress_ = nullptr;
  // Null on the first call, from the constructor.
  if (page_) {
    // Deletion waits for the event loop, so without hiding it the old page would share the space
    // with the new one until then.
    page_->hide();
    page_->deleteLater();
  }
  switch (step_) {
    case 0: page_ = welcomeStep(); break;
    case 1: page_ = microphoneStep(); break;
    case 2: page_ = accessibilityStep(); break;
    case 3: page_ = modelStep(); break;
    default: page_ = new QWidget(this); break;
  }
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  // Index 2 is just after the dots and the gap. An old page still waiting for deletion moves to
  // index 3, where it takes no space because it is hidden. The stretch of 1 gives the new page all
  // the height left over.
  layout->insertWidget(2, page_, 1);
  page_->show();
}

// Download progress moves the bar in place; other changes rebuild the model step.
void OnboardingView::showModelState(const ModelState& state) {
  // Nothing is lost by ignoring the change on other steps: modelStep() reads the current state
  // when it is built.
  if (step_ != 3) return;
  // The first downloading state finds no bar and falls through to render(), which creates it;
  // later ones find it and only move it.
  if (progress_ && state.kind == ModelState::Kind::downloading) {
    progress_->setValue(progressValue(state.progress));
    return;
  }
  render();
}

QString OnboardingView::keyText(QString content) const {
  // `content` is this method's own copy, so the shared text stays unchanged. Each "Fn" is
  // replaced, matching case, with the label the key has at this moment.
  return content.replace("Fn", TriggerKeyPicker::label(keys_));
}

// No signal rebuilds this step: the constructor's render() makes it once and it stays until its
// button is clicked.
QWidget* OnboardingView::welcomeStep() {
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stepLayout(page);
  layout->addWidget(makeSymbolLabel("mic.circle.fill", kWelcomeSymbolSize, style::kAccent, page), 0, Qt::AlignHCenter);
  layout->addWidget(style::makeText(text::kWelcomeTitle, TextStyle::title, Foreground::primary, page), 0,
                    Qt::AlignHCenter);
  layout->addWidget(paragraph(keyText(text::kWelcomeBody), TextStyle::body, Foreground::secondary, page));
  QPushButton* start = style::makeProminentButton(text::kGetStarted, ControlSize::large, page);
  connect(start, &QPushButton::clicked, this, [this] { setStep(1); });
  layout->addWidget(padded(start, 8));
  return page;
}

QWidget* OnboardingView::microphoneStep() {
  // Read once per build. When the flag changes, hasMicrophoneChanged builds the step again, which
  // swaps the button for the granted label and "Skip for now" for "Continue".
  bool granted = permissions_.hasMicrophone();
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stepLayout(page);
  addPermissionHeader(layout, granted, "mic.fill", "mic.slash", text::kMicrophoneTitle, text::kMicrophoneBody);
  if (granted) {
    layout->addWidget(grantedLabel(page), 0, Qt::AlignHCenter);
  } else {
    // A refusal leaves the flag false, so no signal comes and the page keeps this button for
    // another try.
    QPushButton* grant = style::makeProminentButton(text::kGrantPermission, ControlSize::regular, page);
    // The answer shows through hasMicrophone.
    connect(grant, &QPushButton::clicked, this, [this] { runLater(this, [this] { permissions_.requestMicrophone({}); }); });
    layout->addWidget(grant, 0, Qt::AlignHCenter);
  }
  connect(nextButton(granted, layout), &QPushButton::clicked, this, [this] { setStep(2); });
  return page;
}

QWidget* OnboardingView::accessibilityStep() {
  bool granted = permissions_.hasAccessibility();
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stepLayout(page);
  layout->setSpacing(kStepSpacing * 3 / 4);  // one more row than the other steps in the same height
  addPermissionHeader(layout, granted, "hand.raised.fill", "hand.raised.slash", text::kAccessibilityTitle,
                      text::kAccessibilityBody);
  if (granted) {
    layout->addWidget(grantedLabel(page), 0, Qt::AlignHCenter);
    // An empty key label means that setMechanisms() has not yet supplied one, and mechanisms() may
    // still hold its initial value, so no insertion text is shown.
    if (!permissions_.keyLabel().isEmpty())
      layout->addWidget(paragraph(insertionLabel(permissions_.mechanisms().insertion), TextStyle::caption,
                                  Foreground::secondary, page));
  } else {
    layout->addWidget(paragraph(PermissionManager::accessibilityHint(), TextStyle::caption, Foreground::secondary, page));
    QPushButton* instructions = style::makeProminentButton(text::kShowInstructions, ControlSize::regular, page);
    // This only opens the instructions. The step changes once a later PermissionManager::refresh()
    // finds the access.
    connect(instructions, &QPushButton::clicked, this, [this] { permissions_.requestAccessibility(); });
    layout->addWidget(instructions, 0, Qt::AlignHCenter);
    layout->addWidget(style::makeText(text::kAfterGranting, TextStyle::caption, Foreground::tertiary, page), 0,
                      Qt::AlignHCenter);
  }

  auto* keyRow = new QWidget(page);
  auto* keyLayout = new QHBoxLayout(keyRow);
  keyLayout->setContentsMargins(0, 0, 0, 0);
  keyLayout->addWidget(style::makeText(text::kDictationKey, TextStyle::body, Foreground::secondary, keyRow));
  auto* picker = new TriggerKeyPicker(keys_, keyRow);
  keyLayout->addWidget(picker);
  layout->addWidget(keyRow, 0, Qt::AlignHCenter);
  QWidget* keyNote = paragraph(picker->note(), TextStyle::caption, Foreground::secondary, page);
  // paragraph() returns the padding box. The text is set on the one label inside it, while the box
  // is what is shown or hidden, so that an empty note leaves no blank row.
  auto* keyNoteLabel = keyNote->findChild<QLabel*>();
  keyNoteLabel->setObjectName("parlavoTriggerKeyNote");
  keyNote->setVisible(!picker->note().isEmpty());
  // The box is the connection's context, so the captured pointers are not used after the page is
  // deleted.
  connect(picker, &TriggerKeyPicker::noteChanged, keyNote, [keyNote, keyNoteLabel](const QString& note) {
    keyNoteLabel->setText(note);
    keyNote->setVisible(!note.isEmpty());
  });
  // A new key changes the texts that name it.
  connect(picker, &TriggerKeyPicker::triggerKeyChosen, this, [this](int key) {
    // Directly connected listeners have handled the key before the page is rebuilt. The picker
    // sending this signal is on the page that render() retires, and survives until the signal
    // returns because deletion is deferred.
    emit triggerKeyChosen(key);
    render();
  });
  layout->addWidget(keyNote);

  connect(nextButton(granted, layout), &QPushButton::clicked, this, [this] { setStep(3); });
  return page;
}

// Has no skip button, unlike the permission steps: the button that finishes is added only in the
// ready state, and a state change rebuilds the step through showModelState().
QWidget* OnboardingView::modelStep() {
  auto* page = new QWidget(this);
  QVBoxLayout* layout = stepLayout(page);
  layout->addWidget(modelMark(page), 0, Qt::AlignHCenter);
  layout->addWidget(style::makeText(text::kModelTitle, TextStyle::title2, Foreground::primary, page), 0,
                    Qt::AlignHCenter);
  layout->addWidget(modelStatus(page), 0, Qt::AlignHCenter);
  if (transcription_.modelState().kind == ModelState::Kind::ready) {
    QPushButton* start = style::makeProminentButton(text::kStart, ControlSize::large, page);
    connect(start, &QPushButton::clicked, this, [this] {
      // The callback may be empty; the click then does nothing.
      if (onComplete_) onComplete_();
    });
    layout->addWidget(padded(start, 8));
  }
  return page;
}

QWidget* OnboardingView::modelMark(QWidget* parent) const {
  const ModelState& state = transcription_.modelState();
  if (state.kind == ModelState::Kind::ready)
    return makeSymbolLabel("checkmark.circle.fill", kStepSymbolSize, style::kGreen, parent);
  // Downloading, loading and unloaded share the spinner. Only an error gets past this line; its
  // message is shown here and its Retry button comes from modelStatus().
  if (state.kind != ModelState::Kind::error)
    return new SpinnerWidget(kLargeSpinnerSize, style::foreground(Foreground::secondary), clock_, parent);
  auto* box = new QWidget(parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(makeSymbolLabel("exclamationmark.triangle.fill", kStepSymbolSize, style::kRed, box), 0,
                    Qt::AlignHCenter);
  QWidget* message = paragraph(state.message, TextStyle::caption, Foreground::secondary, box);
  message->findChild<QLabel*>()->setObjectName("parlavoModelError");
  layout->addWidget(message);
  return box;
}

QWidget* OnboardingView::modelStatus(QWidget* parent) {
  const ModelState& state = transcription_.modelState();
  QString model = transcription_.selectedModel();
  // Stores whether this build shows the unloaded state and returns what the last one showed. The
  // first unloaded build gets false and starts a load; a rebuild still unloaded, say after another
  // model is selected, gets true and starts none. Any other state resets the flag, so a later
  // return to unloaded starts a load again. It must run before the switch to cover every state.
  bool wasPreparing = std::exchange(preparingShown_, state.kind == ModelState::Kind::unloaded);
  switch (state.kind) {
    case ModelState::Kind::downloading: {
      auto* box = new QWidget(parent);
      auto* layout = new QVBoxLayout(box);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      layout->addWidget(style::makeText(text::downloading(model), TextStyle::body, Foreground::secondary, box), 0,
                        Qt::AlignHCenter);
      progress_ = new QProgressBar(box);
      progress_->setRange(0, kProgressSteps);
      // Starts from the current progress, so a rebuild during a download doesn't send the bar back
      // to zero.
      progress_->setValue(progressValue(state.progress));
      progress_->setTextVisible(false);
      progress_->setFixedSize(kProgressWidth, 6);
      layout->addWidget(progress_, 0, Qt::AlignHCenter);
      return box;
    }
    case ModelState::Kind::error: {
      QPushButton* retry = style::makeProminentButton(text::kRetry, ControlSize::regular, parent);
      connect(retry, &QPushButton::clicked, this, [this] { runLater(this, [this] { transcription_.loadModel(); }); });
      return retry;
    }
    case ModelState::Kind::ready:
      return style::makeText(text::ready(model), TextStyle::body, Foreground::secondary, parent);
    case ModelState::Kind::loading:
      return style::makeText(text::loading(model), TextStyle::body, Foreground::secondary, parent);
    // The load goes through runLater because this page is still being built: a state change
    // signalled from here would enter render() again before page_ holds the new page.
    case ModelState::Kind::unloaded:
      // Nothing has started the load yet (the launch normally has): showing this text starts it.
      if (!wasPreparing) runLater(this, [this] { transcription_.loadModel(); });
      return style::makeText(text::kPreparing, TextStyle::body, Foreground::secondary, parent);
  }
  // Reached only by a value outside the cases above; modelStep() still gets a widget to add.
  return new QWidget(parent);
}

}  // namespace parlavo
