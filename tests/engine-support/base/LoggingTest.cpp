/*
 * Checks the process-wide logger: which levels pass, how items are joined into a line, and where
 * the line goes. The fixture installs a callback that collects lines, and a test sets the level,
 * logs, then compares the collected lines. Because the logger is shared by the whole process, the
 * callback and the level have to be reset after each test. The plain tests at the end cover time
 * formatting, raw level values and the Linux sources of process information.
 */
#include "engine-support/base/Logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "engine-support/base/ProcessInfo.h"

using quorvane::Logging;
using Level = Logging::LogLevel;

namespace {

// Captures every delivered line and restores the logger's state afterwards.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback captures this fixture, so it must be removed in TearDown before the fixture is
    // destroyed, or a later log call would write to a dead object.
    Logging::shared().setLoggingCallback([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override {
    Logging::shared().setLoggingCallback(nullptr);
    Logging::shared().setLogLevel(Level::none);
  }
  std::vector<std::string> lines;
};

TEST_F(LoggingTest, LevelFilterDecidesWhichWritersPass) {
  // A level lets through its own writer and the more severe ones: info passes "i" and "e" but
  // drops "d", and none drops all three.
  struct Case {
    Level level;
    std::vector<std::string> expected;
  } cases[] = {
      {Level::debug, {"d", "i", "e"}},
      {Level::info, {"i", "e"}},
      {Level::error, {"e"}},
      {Level::none, {}},
  };
  for (const auto& c : cases) {
    lines.clear();
    Logging::shared().setLogLevel(c.level);
    Logging::debug("d");
    Logging::info("i");
    Logging::error("e");
    EXPECT_EQ(lines, c.expected) << "level " << static_cast<int>(c.level);
  }
}

TEST_F(LoggingTest, InitialLevelIsNoneAndWritesNothing) {
  // The process-wide level starts at none; no call reaches the callback.
  Logging::error("never");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LoggingTest, ItemsAreJoinedWithSingleSpacesAndNoTerminator) {
  Logging::shared().setLogLevel(Level::debug);
  Logging::info(1, "a", 2.5);
  // A whole floating-point number keeps its decimal, "3.0" and not "3", and a bool is written as a
  // word.
  Logging::info(3.0, true, std::string("x"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1 a 2.5");
  EXPECT_EQ(lines[1], "3.0 true x");
}

TEST_F(LoggingTest, WithoutCallbackLinesGoToStandardError) {
  Logging::shared().setLoggingCallback(nullptr);
  Logging::shared().setLogLevel(Level::info);
  testing::internal::CaptureStderr();
  Logging::info("to", "stderr");
  // The newline is added on the way to standard error; lines handed to a callback come without
  // one.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LoggingTest, MemoryUsageLineOnlyAtDebug) {
  Logging::shared().setLogLevel(Level::info);
  Logging::logCurrentMemoryUsage("After loadAudio function");
  EXPECT_TRUE(lines.empty());

  // The figure may move by a megabyte between the log line and a second reading: bracket it.
  Logging::shared().setLogLevel(Level::debug);
  auto before = Logging::getMemoryUsage();
  Logging::logCurrentMemoryUsage("After loadAudio function");
  auto after = Logging::getMemoryUsage();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, std::regex("After loadAudio function - Memory usage: (\\d+) MB")))
      << lines[0];
  auto logged = std::stoull(match[1].str());
  // Usage can fall as well as rise between two readings, so the bounds are the smaller and the
  // larger of the pair, not before and after.
  EXPECT_GE(logged, std::min(before, after));
  EXPECT_LE(logged, std::max(before, after));
}

TEST(LoggingFormat, TimeWithPercentage) {
  // Half a second is 500 ms, and 500 of 1000 ms is 50%. With zero runs the time per run is given
  // as 0.00 instead of dividing by zero.
  EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 0, 1000), "  500.00 ms /      0 runs (    0.00 ms/run) 50.00%");
  // 1250 ms over 4 runs is 312.50 ms each, and 1250 of 5000 ms is 25%.
  EXPECT_EQ(Logging::formatTimeWithPercentage(1.25, 4, 5000), " 1250.00 ms /      4 runs (  312.50 ms/run) 25.00%");
}

TEST(LoggingFormat, LevelsFromRawValues) {
  EXPECT_EQ(Logging::levelFromRawValue(1), Level::debug);
  EXPECT_EQ(Logging::levelFromRawValue(4), Level::none);
  // Valid raw values run from 1 to 4, so 0 and 5 probe just outside both ends.
  EXPECT_EQ(Logging::levelFromRawValue(0), std::nullopt);
  EXPECT_EQ(Logging::levelFromRawValue(5), std::nullopt);
}

TEST(LoggingFormat, ResidentMemoryIsReported) {
  // A running test process holds at least a megabyte resident.
  EXPECT_GT(Logging::getMemoryUsage(), 0u);
}

TEST(ProcessInfoTest, ReadsLinuxSources) {
  EXPECT_FALSE(quorvane::ProcessInfo::threads().empty());
  EXPECT_GE(std::stoi(quorvane::ProcessInfo::threads()), 1);
  EXPECT_EQ(quorvane::ProcessInfo::stringFromSysctl("no.such.control"), "");
  std::FILE* dmi = std::fopen("/sys/class/dmi/id/product_name", "r");
  // Not every machine exposes this file, for example inside a container, and the comparison is
  // skipped when it cannot be opened.
  if (dmi) {
    char buffer[256] = {};
    std::fgets(buffer, sizeof(buffer), dmi);
    std::fclose(dmi);
    std::string expected(buffer);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' ')) expected.pop_back();
    EXPECT_EQ(quorvane::ProcessInfo::hwModel(), expected);
  }
}

}  // namespace
