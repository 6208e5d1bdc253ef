/*
 * Checks the heights of the level bars as a plain function of the level, then the geometry,
 * painting and animation of the capsule that shows them. Rendering tests build views on a clock
 * fixed at a chosen time, so an animation stands at a known point and results don't depend on how
 * fast the test runs. Views are sized from their size hint and read or grabbed without being
 * shown. The last two tests use IndicatorPanel, the window around the view, to check when
 * animations run and how the window is shaped.
 */
#include "app/FloatingIndicatorView.h"

#include "app/AppTestEnvironment.h"
#include "app/IndicatorPanel.h"
#include "app/Screenshots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace parlavo {
namespace {

using Heights = std::array<double, FloatingIndicatorView::kLevelBarCount>;

// Animations held 1 s after their start: the bars have reached their heights.
constexpr int kSettledMs = 1000;

// Compares bar by bar without stopping, so one run reports every bar that is off. A tolerance of 0
// demands exact heights.
void expectHeights(const Heights& actual, const Heights& expected, double tolerance) {
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "bar " << i;
}

// Infinity, NaN and levels above 1 share the expected heights of level 1, and even negative
// infinity counts as full scale, not silence. Heights written to two decimals can be off by 0.005,
// hence the tolerance of 0.006; the resting heights at level 0 are exact.
TEST(FloatingIndicatorViewTest, LevelBarsFollowTheSinePatternAndOddLevelsCountAsFullScale) {
  const struct {
    float level;
    Heights heights;
    double tolerance;
  } cases[] = {
      {0.0f, {7, 5, 7, 5, 7, 5, 7}, 0},
      {1.0f, {11.40, 20.12, 25.67, 15.52, 8.07, 7.37, 19.76}, 0.006},
      {0.25f, {17.06, 7.14, 7.57, 12.36, 20.85, 16.76, 10.76}, 0.006},
      {-std::numeric_limits<float>::infinity(), {11.40, 20.12, 25.67, 15.52, 8.07, 7.37, 19.76}, 0.006},
      {std::numeric_limits<float>::quiet_NaN(), {11.40, 20.12, 25.67, 15.52, 8.07, 7.37, 19.76}, 0.006},
      {4.0f, {11.40, 20.12, 25.67, 15.52, 8.07, 7.37, 19.76}, 0.006},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    expectHeights(FloatingIndicatorView::levelBarHeights(c.level), c.heights, c.tolerance);
  }
}

class IndicatorRenderingTest : public ::testing::Test {
 protected:
  // Widgets can't be created without a display, so this has to come before a test body builds a
  // view.
  void SetUp() override { PARLAVO_REQUIRE_DISPLAY(); }
};

TEST_F(IndicatorRenderingTest, CapsuleGeometryBarsAndTextsPerState) {
  const struct {
    const char* name;
    IndicatorState state;
    QString text;
    // Zero means the height isn't checked for that state. The recording rows expect 14 + 24 + 14 =
    // 52.
    double capsuleHeight;
  } cases[] = {
      {"indicator-level-0", IndicatorState::recording(0), "Listening...", 14 + 24 + 14},
      {"indicator-level-0.25", IndicatorState::recording(0.25f), "Listening...", 52},
      {"indicator-level-1", IndicatorState::recording(1), "Listening...", 52},
      {"indicator-processing", IndicatorState::processing(), "Transcribing", 0},
      {"indicator-done", IndicatorState::done("Hello world."), "Hello world.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatingIndicatorView view(c.state, AnimationClock::fixedAt(kSettledMs));
    // The view is never shown, so nothing else gives it its preferred size before the geometry is
    // read.
    view.resize(view.sizeHint());
    EXPECT_EQ(view.textLabel().text(), c.text);
    QRectF capsule = view.capsuleRect();
    EXPECT_TRUE(QRectF(view.rect()).contains(capsule));
    if (c.capsuleHeight > 0) {
      EXPECT_DOUBLE_EQ(capsule.height(), c.capsuleHeight);
    }
    // Padding 20 + mark 18 + spacing 12 before the bars (or the text), then 20 after the text.
    QRectF text = view.textLabel().geometry();
    // The label sits on whole pixels while the capsule has fractional coordinates, so their
    // centres may differ by half a pixel.
    EXPECT_NEAR(text.center().y(), capsule.center().y(), 0.5);
    if (c.state.kind == IndicatorState::Kind::recording) {
      auto bars = view.levelBarRects();
      EXPECT_DOUBLE_EQ(bars[0].left(), capsule.left() + 20 + 18 + 12);
      // Seven bars of width 4 take 28 of the 52 pixels, which leaves 24 for the six gaps. The bars
      // run from 50 to 102 within the capsule, and the text starts at 114.
      EXPECT_DOUBLE_EQ(bars[6].right(), capsule.left() + 50 + 52);
      EXPECT_DOUBLE_EQ(text.left(), bars[6].right() + 12);
      Heights painted{};
      for (std::size_t i = 0; i < bars.size(); ++i) {
        painted[i] = bars[i].height();
        EXPECT_DOUBLE_EQ(bars[i].width(), 4);
        EXPECT_NEAR(bars[i].center().y(), capsule.center().y(), 1e-9);
      }
      // The clock is past the end of the height animation, so the drawn bars must match the static
      // function for the same level.
      expectHeights(painted, FloatingIndicatorView::levelBarHeights(c.state.level), 1e-9);
      EXPECT_NEAR(capsule.right(), text.right() + 20, 1);
    } else if (c.state.kind == IndicatorState::Kind::done) {
      // With no bars, the text takes their place right after the mark and its spacing.
      EXPECT_DOUBLE_EQ(text.left(), capsule.left() + 50);
      EXPECT_NEAR(capsule.right(), text.right() + 20, 1);
    } else {
      EXPECT_NEAR(capsule.right(), text.right() + 12 + 18 + 20, 1);  // the three dots after the text
    }
    test::saveScreenshot(view.grab(), c.name);
  }
}

TEST_F(IndicatorRenderingTest, ALongDoneTextIsElidedOnOneLineAndTheCapsuleStopsGrowing) {
  QString sentence = "This dictation goes on much longer than the capsule could ever show on a single line of text";
  FloatingIndicatorView view(IndicatorState::done(sentence), AnimationClock::fixedAt(kSettledMs));
  view.resize(view.sizeHint());
  QString shown = view.textLabel().text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // Without the ellipsis, what is left must be the beginning of the sentence, so the text is cut
  // at its end and not in the middle.
  EXPECT_TRUE(sentence.startsWith(shown.chopped(1)));
  EXPECT_LE(view.textLabel().width(), FloatingIndicatorView::kMaximumTextWidth);
  // The fixed parts take 70 pixels, so the capsule must lie between 370 and 410 wide. The lower
  // bound catches text that is cut far shorter than the room allows.
  EXPECT_LE(view.capsuleRect().width(), 20 + 18 + 12 + 340 + 20);
  EXPECT_GT(view.capsuleRect().width(), 20 + 18 + 12 + 300 + 20);
  test::saveScreenshot(view.grab(), "indicator-done-long");
}

TEST_F(IndicatorRenderingTest, TheSameStatePaintsTheSamePictureAndTimeMovesTheAnimations) {
  // The done state is left out because it has no animation and so wouldn't change with time.
  const IndicatorState states[] = {IndicatorState::recording(0.25f), IndicatorState::processing()};
  for (const auto& state : states) {
    FloatingIndicatorView first(state, AnimationClock::fixedAt(300));
    // A second view at the same clock time must match pixel for pixel, which fails if painting
    // depends on anything but state and clock.
    FloatingIndicatorView second(state, AnimationClock::fixedAt(300));
    FloatingIndicatorView later(state, AnimationClock::fixedAt(700));
    for (auto* view : {&first, &second, &later}) view->resize(view->sizeHint());
    QImage picture = first.grab().toImage();
    EXPECT_EQ(picture, second.grab().toImage());
    EXPECT_NE(picture, later.grab().toImage()) << "the pulse or the dots move with time";
  }
}

TEST_F(IndicatorRenderingTest, ALevelChangeAnimatesTheBarsOverEightyMillisecondsEasingOut) {
  // The clock holds the animation 40 ms after its start, halfway through its 80 ms.
  FloatingIndicatorView view(IndicatorState::recording(0), AnimationClock::fixedAt(40));
  view.setState(IndicatorState::recording(1));
  auto target = FloatingIndicatorView::levelBarHeights(1);
  auto rects = view.levelBarRects();
  // Half the time is well past half the way on an ease-out curve.
  double progress = (rects[2].height() - 7) / (target[2] - 7);
  // Bar 2 travels furthest, from 7 to about 25.67. Linear motion would give 0.5 here and a jump
  // would give 1, so the bounds reject both; they correspond to heights of about 18.2 and 24.7.
  EXPECT_GT(progress, 0.6);
  EXPECT_LT(progress, 0.95);

  // A fresh view is needed because the fixed time is given at construction. At 80 ms the bar must
  // have arrived exactly.
  FloatingIndicatorView settled(IndicatorState::recording(0), AnimationClock::fixedAt(80));
  settled.setState(IndicatorState::recording(1));
  EXPECT_DOUBLE_EQ(settled.levelBarRects()[2].height(), target[2]);
}

TEST_F(IndicatorRenderingTest, AnimationsRunOnlyWhileThePanelIsShown) {
  IndicatorPanel panel;  // the live clock
  EXPECT_FALSE(panel.view().isAnimating()) << "the spinner waits while the panel is hidden";
  panel.show();
  EXPECT_TRUE(panel.view().isAnimating());
  panel.hide();
  EXPECT_FALSE(panel.view().isAnimating());
  panel.setState(IndicatorState::recording(0.5f));  // a new pulse starts paused
  EXPECT_FALSE(panel.view().isAnimating());
  // Shown again before the state changes, so the next check proves that the done state itself
  // stops the animation, not a hidden panel.
  panel.show();
  panel.setState(IndicatorState::done("Hello"));
  EXPECT_FALSE(panel.view().isAnimating()) << "the done state has no animation";
}

TEST_F(IndicatorRenderingTest, PanelWithoutACompositorIsCutToTheCapsule) {
  // The cut-out shape is expected where nothing can blend transparent pixels, so the test stops
  // here if a compositor is running.
  ASSERT_FALSE(IndicatorPanel::hasCompositor()) << "Xvfb runs no compositing manager";
  IndicatorPanel panel(AnimationClock::fixedAt(kSettledMs));
  panel.setState(IndicatorState::recording(0.5f));
  // The window has no margin around the capsule in this mode.
  EXPECT_EQ(panel.size(), panel.capsuleRect().size());
  QRegion mask = panel.mask();
  QRect capsule = panel.capsuleRect();
  EXPECT_TRUE(mask.contains(capsule.center()));
  EXPECT_FALSE(mask.contains(capsule.topLeft())) << "the corners are cut round";
  // QRect::right() and bottom() name the last pixel inside the rectangle, so this point is a real
  // corner pixel and not one beyond the edge.
  EXPECT_FALSE(mask.contains(QPoint(capsule.right(), capsule.bottom())));
  // One pixel below the middle of the top edge must remain, so the mask rounds the corners without
  // shrinking the whole capsule.
  EXPECT_TRUE(mask.contains(QPoint(capsule.center().x(), capsule.top() + 1)));
}

}  // namespace
}  // namespace parlavo
