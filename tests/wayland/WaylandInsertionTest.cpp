// Text insertion and the indicator on a real compositor (a headless sway): the app's data-control
// clipboard with its own virtual keyboard, the virtual keyboard typing alone, the RemoteDesktop portal
// through the real front-end, and the indicator's layer-shell overlay. The user's window is a focused Qt
// Wayland text field in a process of its own that owns a clipboard of two formats.

#include "app/DataControlClipboard.h"
#include "app/IndicatorPanel.h"
#include "app/RemoteDesktopKeyboard.h"
#include "app/TextInserter.h"
#include "app/VirtualKeyboard.h"
#include "app/WaylandConnection.h"
#include "wayland/support/PortalTestBackend.h"
#include "wayland/support/TextFieldClient.h"
#include "wayland/support/WaylandTestEnvironment.h"

#include <QPainter>
#include <QSettings>

#include <gtest/gtest.h>

namespace parlavo {
namespace {

using test::SwayServer;

const QByteArray kBinaryFormat = "application/x-parlavo-test";
const QByteArray kBinaryBytes("\x00\x01\xfe\xff parlavo", 12);
const QString kUnicode = QString::fromUtf8("Grüße aus Köln: é ü ß 東京 ✓");

class WaylandInsertionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PARLAVO_REQUIRE_WAYLAND();
    connection_ = WaylandConnection::open();
    ASSERT_NE(connection_, nullptr);
    // The seat has a keyboard only once a virtual one exists: the field needs it for focus.
    keyboard_ = VirtualKeyboard::create(*connection_);
    ASSERT_NE(keyboard_, nullptr);
  }

  void startField() {
    field_ = std::make_unique<test::TextFieldClient>(
        std::map<QString, QByteArray>{{"text/plain", "what the user had copied"}, {kBinaryFormat, kBinaryBytes}});
    ASSERT_TRUE(field_->waitUntilReady(*keyboard_)) << field_->errors().toStdString();
    ASSERT_EQ(test::pasteFromClipboard(kBinaryFormat), kBinaryBytes);
  }

  // Both formats of the field's clipboard are back, byte for byte.
  void expectUserClipboard() {
    EXPECT_TRUE(test::processEventsUntil([] { return test::pasteFromClipboard(kBinaryFormat) == kBinaryBytes; }, 3000));
    EXPECT_EQ(test::pasteFromClipboard("text/plain"), QByteArray("what the user had copied"));
    EXPECT_EQ(test::pasteFromClipboard(kBinaryFormat), kBinaryBytes);
  }

  std::unique_ptr<WaylandConnection> connection_;
  std::unique_ptr<VirtualKeyboard> keyboard_;
  std::unique_ptr<test::TextFieldClient> field_;
};

TEST_F(WaylandInsertionTest, PastesUnicodeThroughDataControlAndPutsBothFormatsBack) {
  startField();
  auto clipboard = DataControlClipboard::create(*connection_);
  ASSERT_NE(clipboard, nullptr);
  ClipboardContents saved = clipboard->save();
  // Every type in the owner's order, the one Qt adds for its text included.
  EXPECT_EQ(saved, (ClipboardContents{{kBinaryFormat, kBinaryBytes},
                                      {"text/plain", "what the user had copied"},
                                      {"text/plain;charset=utf-8", "what the user had copied"}}));

  TextInserter inserter(std::move(clipboard), std::move(keyboard_), MainThreadScheduler::shared());
  inserter.insertText(kUnicode);
  EXPECT_TRUE(field_->waitForText(kUnicode)) << field_->text().toStdString();
  expectUserClipboard();
  EXPECT_FALSE(field_->lostFocus());
}

// The second result comes while the first one's restoration is pending: both arrive in order, and what
// comes back is the user's clipboard, not the first result.
TEST_F(WaylandInsertionTest, BackToBackResultsLeaveTheUsersClipboard) {
  startField();
  TextInserter inserter(DataControlClipboard::create(*connection_), std::move(keyboard_), MainThreadScheduler::shared());
  inserter.insertText("first ");
  inserter.insertText("second");
  EXPECT_TRUE(field_->waitForText("first second")) << field_->text().toStdString();
  expectUserClipboard();
}

TEST_F(WaylandInsertionTest, VirtualKeyboardTypesEveryCharacterWithItsOwnKeymap) {
  startField();
  // More distinct characters than one keymap holds, so the text is typed in parts.
  QString many;
  for (char32_t c = 0x4e00; c < 0x4e00 + VirtualKeyboard::kKeysPerKeymap + 20; ++c) many += QString::fromUcs4(&c, 1);
  for (const QString& text : {kUnicode, QString::fromUtf8(" and more"), many}) {
    QString before = field_->text();
    EXPECT_EQ(keyboard_->type(text), "");
    EXPECT_TRUE(field_->waitForText(before + text)) << field_->text().toStdString();
  }
  EXPECT_EQ(keyboard_->type(QString::fromUtf8("a\x01z")), QString::fromUtf8("\x01"));
  EXPECT_FALSE(field_->lostFocus());
}

// The backend replays the keysyms the portal brings into sway, as a desktop would.
TEST_F(WaylandInsertionTest, RemoteDesktopPortalTypesUnicodeKeysyms) {
  test::PortalTestBackend backend(/*withGlobalShortcuts=*/false);
  ASSERT_TRUE(backend.running()) << backend.failure();
  backend.onKeysym = [this](uint32_t keysym) { keyboard_->typeKeysyms({keysym}); };
  startField();
  QSettings("Parlavo", "Parlavo").remove(RemoteDesktopKeyboard::kRestoreTokenKey);
  ASSERT_TRUE(RemoteDesktopKeyboard::available());

  RemoteDesktopKeyboard portal;
  // Typed before the session has started: it waits for it.
  EXPECT_EQ(portal.type(QString::fromUtf8("é ü ß 東京 ✓\n")), "");
  ASSERT_TRUE(test::processEventsUntil([&] { return portal.state() == RemoteDesktopKeyboard::State::started; }));
  std::vector<uint32_t> expected = {0xe9, 0x20, 0xfc, 0x20, 0xdf, 0x20, 0x1006771, 0x1004eac, 0x20, 0x1002713, 0xff0d};
  EXPECT_TRUE(test::processEventsUntil([&] { return backend.keysyms().size() == expected.size(); }));
  EXPECT_EQ(backend.keysyms(), expected);
  EXPECT_TRUE(field_->waitForText(QString::fromUtf8("é ü ß 東京 ✓"))) << field_->text().toStdString();
  EXPECT_EQ(backend.remoteDesktopStarts(), 1);
}

// How many pixels of `screen` at `origin` differ (by more than a few levels in a channel) from `image`
// drawn over the bare background (the screen's top-left pixel).
int differingPixels(const QImage& screen, QPoint origin, const QImage& image) {
  QImage expected(image.size(), QImage::Format_RGB32);
  expected.fill(screen.pixel(0, 0));
  QPainter(&expected).drawImage(0, 0, image);
  int differing = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QRgb a = expected.pixel(x, y), b = screen.pixel(origin.x() + x, origin.y() + y);
      if (std::abs(qRed(a) - qRed(b)) > 3 || std::abs(qGreen(a) - qGreen(b)) > 3 || std::abs(qBlue(a) - qBlue(b)) > 3)
        ++differing;
    }
  return differing;
}

TEST_F(WaylandInsertionTest, IndicatorIsAnOverlayAtTheBottomCentreThatTakesNoFocus) {
  startField();
  auto overlay = LayerShellOverlay::create(*connection_);
  ASSERT_NE(overlay, nullptr);
  IndicatorPanel panel(std::move(overlay), AnimationClock::fixedAt(0));
  panel.setState(IndicatorState::recording(0.5f));
  panel.setOverlayBottomMargin(40);
  panel.show();
  EXPECT_TRUE(panel.isShowing());

  // Where the capsule's bottom edge is 40 px above the screen's and its centre on the screen's.
  QRect capsule = panel.capsuleRect();
  QPoint origin(SwayServer::kWidth / 2 - (capsule.x() + capsule.width() / 2), SwayServer::kHeight - 40 - (capsule.bottom() + 1));
  QImage rendering = panel.rendering();
  int differing = -1;
  EXPECT_TRUE(test::processEventsUntil([&] {
    QImage screen = test::WaylandTestEnvironment::instance->sway().screenshot();
    differing = screen.isNull() ? -1 : differingPixels(screen, origin, rendering);
    return differing == 0;
  })) << differing << " pixels differ from the indicator's rendering at " << origin.x() << "," << origin.y();
  // A layer surface is no window of the tree, and the field kept the keyboard.
  EXPECT_EQ(test::WaylandTestEnvironment::instance->sway().swaymsg({"-t", "get_tree"})->find("Parlavo indicator"),
            std::string::npos);
  EXPECT_FALSE(field_->lostFocus());

  panel.hide();
  QImage bare(rendering.size(), QImage::Format_ARGB32_Premultiplied);
  bare.fill(Qt::transparent);
  EXPECT_TRUE(test::processEventsUntil([&] {
    QImage screen = test::WaylandTestEnvironment::instance->sway().screenshot();
    return !screen.isNull() && differingPixels(screen, origin, bare) == 0;
  })) << "the overlay stays after hiding";
}

}  // namespace
}  // namespace parlavo
