#include "screen/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "screen/status_screen.h"

namespace mx::screen {
namespace {

constexpr std::uint8_t kEmptyLook = 0x17;  // light grey on blue
constexpr std::uint8_t kFullLook = 0x7E;   // yellow on light grey
constexpr std::uint8_t kMarkLook = 0x74;   // red on light grey

enum class Look { kEmpty, kFull, kMark, kOther };

class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    crt.Window(kStatusWindowLeft, kStatusWindowTop, kStatusWindowRight, kStatusWindowBottom);
    ClearBar(crt);
  }

  // The look of bar cell k (1 at the bottom): two characters at window x 67
  // and 68 of window row 13 - k, screen column 70, row 21 - k.
  Look CellLook(int k) {
    const int row = 13 - k + 8;
    const platform::Cell a = crt.CellAt(70, row);
    const platform::Cell b = crt.CellAt(71, row);
    if (a.ch != b.ch || a.attr != b.attr) return Look::kOther;
    if (a.ch == 0xB1 && a.attr == kEmptyLook) return Look::kEmpty;
    if (a.ch == 0xB2 && a.attr == kFullLook) return Look::kFull;
    if (a.ch == 0xDB && a.attr == kMarkLook) return Look::kMark;
    return Look::kOther;
  }

  // Bar cells 1..11 as a text: '.' empty, '#' full, 'X' mark, '?' other.
  std::string Bar() {
    std::string text;
    for (int k = 1; k <= kBarHeight; ++k) {
      switch (CellLook(k)) {
        case Look::kEmpty:
          text += '.';
          break;
        case Look::kFull:
          text += '#';
          break;
        case Look::kMark:
          text += 'X';
          break;
        case Look::kOther:
          text += '?';
          break;
      }
    }
    return text;
  }

  // The six columns of the percentage field (window x 20 to 25, row 9).
  std::string PercentField() { return crt.TextAt(23, 17, 6); }

  platform::VirtualClock clock;
  platform::Platform platform{clock};
  platform::Crt& crt = platform.crt;
};

TEST_F(ProgressTest, ClearBarEmptiesCellsAndBlanksPercentage) {
  FillBar(crt);
  crt.GotoXY(20, 9);
  crt.Write("123456");
  ClearBar(crt);
  EXPECT_EQ(Bar(), "...........");
  EXPECT_EQ(PercentField(), "      ");
  EXPECT_EQ(crt.AttrAt(23, 17), 0x1F);
  // Leaves white on blue for the next writer.
  EXPECT_EQ(crt.TextAttr(), 0x1F);
}

TEST_F(ProgressTest, BarAndPercentageTable) {
  struct Case {
    std::int32_t size, position;
    const char* bar;      // after ShowBar without mark on an empty bar
    const char* percent;  // the six columns after ShowPercent
  };
  const std::vector<Case> cases = {
      {10000, 0, "...........", "      "},  // nothing moved: left as it was
      {0, 5000, "...........", "      "},   // no size: left as it was
      {-5, 10, "...........", "      "},
      {2047, 1, "###########", "0   % "},      // a short file is full at once
      {10000, 5000, "#####......", "50  % "},  // 0.5 x 11 = 5.5 gives 5 cells
      {10000, 10000, "###########", "100 % "},
      {10000, 15000, "###########", "150 % "},
      {10000, 909, "...........", "9   % "},  // 0.0909 x 11 < 1: no cell yet
      {10000, 910, "#..........", "9   % "},
      {2048, 2047, "##########.", "99  % "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << "/" << c.position);
    ClearBar(crt);
    ShowBar(crt, c.size, c.position, kBarHeight, false);
    ShowPercent(crt, c.size, c.position);
    EXPECT_EQ(Bar(), c.bar);
    EXPECT_EQ(PercentField(), c.percent);
    if (std::string(c.percent) != "      ") {
      EXPECT_EQ(crt.AttrAt(23, 17), 0x1F);  // the number, white on blue
      const int percent_col = 3 + 23;
      EXPECT_EQ(crt.TextAt(percent_col, 17, 2), " %");
      EXPECT_EQ(crt.AttrAt(percent_col + 1, 17), 0x1E);  // yellow on blue
    }
    EXPECT_EQ(crt.TextAttr(), 0x1F);
  }
}

TEST_F(ProgressTest, ErrorMarkSitsAtItsLevelAndStaysUntilFilledOver) {
  ShowBar(crt, 10000, 5000, kBarHeight, true);
  EXPECT_EQ(Bar(), "....X......");  // red at window row 8, nothing filled
  EXPECT_EQ(crt.CellAt(70, 16).ch, 0xDB);

  // A later update below the mark leaves it.
  ShowBar(crt, 10000, 3000, kBarHeight, false);
  EXPECT_EQ(Bar(), "###.X......");
  // One that reaches it fills it.
  ShowBar(crt, 10000, 5000, kBarHeight, false);
  EXPECT_EQ(Bar(), "#####......");

  // The bar never empties by itself: a smaller position leaves lit cells.
  ShowBar(crt, 10000, 1000, kBarHeight, false);
  EXPECT_EQ(Bar(), "#####......");

  // On a short file the mark comes on top of the full bar.
  ClearBar(crt);
  ShowBar(crt, 1000, 500, kBarHeight, true);
  EXPECT_EQ(Bar(), "####X######");
}

TEST_F(ProgressTest, FillBarFillsEveryCell) {
  FillBar(crt);
  EXPECT_EQ(Bar(), "###########");
  EXPECT_EQ(crt.TextAttr(), 0x1F);
}

TEST(TwoDigitsTest, AtLeastTwoDigitsWithLeadingZeros) {
  EXPECT_EQ(TwoDigits(0), "00");
  EXPECT_EQ(TwoDigits(7), "07");
  EXPECT_EQ(TwoDigits(59), "59");
  EXPECT_EQ(TwoDigits(123), "123");
  EXPECT_EQ(TwoDigits(65535), "65535");
}

TEST(EndPauseTest, WaitsFiveMilliseconds) {
  platform::VirtualClock clock;
  platform::Platform platform{clock};
  const std::uint64_t before = clock.NowUs();
  EndPause(platform);
  EXPECT_GE(clock.NowUs() - before, 5000u);
  EXPECT_LT(clock.NowUs() - before, 60000u);
}

TEST(ThroughputTest, WorkedValues) {
  struct Case {
    std::int32_t rate;
    std::int32_t bytes_per_second;  // -1: nothing moved yet (under a second)
    std::uint16_t cps, efficiency;
    std::int32_t bps;
  };
  const std::vector<Case> cases = {
      {2400, -1, 240, 100, 2400},
      {2400, 230, 240, 100, 2400},
      {2400, 150, 160, 66, 1600},
      {115200, 11000, 11110, 96, 111100},
      {115200, -1, 11420, 99, 114200},  // 11520 + 100, then 11520 - 100
      {19200, -1, 1820, 94, 18200},
      {9600, -1, 960, 100, 9600},      // nominal 1000 or less: nominal itself
      {10010, -1, 901, 90, 9010},      // nominal 1001: 1001 - 100
      {100, 1000, 1110, 9999, 11100},  // efficiency held to 9999
      {5, 100, 0, 0, 0},               // a -C rate under 10: nominal 0
      {9, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " bit/s, " << c.bytes_per_second << " B/s");
    const std::uint32_t start = 1000;
    const std::uint32_t now = c.bytes_per_second < 0 ? start + 17 : start + 18 * 10;
    const std::int32_t moved = c.bytes_per_second < 0 ? 500 : c.bytes_per_second * 10;
    const Throughput t = ComputeThroughput(now, start, moved, c.rate);
    EXPECT_EQ(t.Cps, c.cps);
    EXPECT_EQ(t.Efficiency, c.efficiency);
    EXPECT_EQ(t.Bps, c.bps);
  }
}

TEST(ThroughputTest, ElapsedCountsTicksDivEighteenAndNeverGoesNegative) {
  EXPECT_EQ(ComputeThroughput(36, 0, 0, 2400).ElapsedSeconds, 2);
  EXPECT_EQ(ComputeThroughput(1091, 0, 0, 2400).ElapsedSeconds, 60);  // 60.6 truncated
  EXPECT_EQ(ComputeThroughput(17, 0, 0, 2400).ElapsedSeconds, 0);
  // A start tick ahead of the clock: 0 seconds and the nominal figures.
  const Throughput ahead = ComputeThroughput(100, 5000, 123456, 2400);
  EXPECT_EQ(ahead.ElapsedSeconds, 0);
  EXPECT_EQ(ahead.Measured, 0);
  EXPECT_EQ(ahead.Cps, 240);
  // Across the 32-bit wrap of the count the difference still counts.
  EXPECT_EQ(ComputeThroughput(50, 0xFFFFFFF0u, 0, 2400).ElapsedSeconds, 66 / 18);
}

TEST(ThroughputTest, MeasuredKeepsTheLowSixteenBits) {
  // 100000 bytes in one second: the quotient's low 16 bits are 34464.
  const Throughput t = ComputeThroughput(18, 0, 100000, 1152000);
  EXPECT_EQ(t.Measured, 34464);
  EXPECT_EQ(t.Cps, 34464 + 10 + 100);
}

class ThroughputChoiceTest : public ::testing::Test {
 protected:
  ThroughputChoiceTest() {
    char pattern[] = "/tmp/mx_progress_XXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/MORVEX1.CTL";
  }
  ~ThroughputChoiceTest() override { std::filesystem::remove_all(dir); }

  void WriteFile(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::string dir, path;
  platform::VirtualClock clock;
  platform::Platform platform{clock};
};

TEST_F(ThroughputChoiceTest, LastValidLineDecides) {
  struct Case {
    const char* file;
    bool c, b;
  };
  const std::string long_tail(200, 'x');
  const std::vector<Case> cases = {
      {"CALC_THROUGHPUT=C\r\n", true, false},
      {"CALC_THROUGHPUT=B\r\n", false, true},
      {"CALC_THROUGHPUT=E\r\n", false, false},
      {"CALC_THROUGHPUT=c\r\n", false, false},  // lower case is no value
      {"CALC_THROUGHPUT=\r\n", false, false},
      {"#CALC_THROUGHPUT=C\r\n", false, false},
      {" CALC_THROUGHPUT=C\r\n", false, false},
      {"calc_throughput=C\r\n", false, false},
      {"CALC_THROUGHPUT=C\r\nCALC_THROUGHPUT=E\r\n", false, false},
      {"CALC_THROUGHPUT=E\r\nCALC_THROUGHPUT=B\r\n#CALC_THROUGHPUT=C\r\n", false, true},
      {"RBUFF=0\r\nCALC_THROUGHPUT=Cx\r\nUFB=1\r\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(c.file);
    ThroughputState state;
    ReadThroughputChoice(platform.dos, path, state);
    EXPECT_EQ(state.CFlag, c.c);
    EXPECT_EQ(state.BFlag, c.b);
    EXPECT_EQ(state.ReadCount, 1);
  }
  // A line longer than a control-file line is read up to 255 characters.
  WriteFile("CALC_THROUGHPUT=C" + long_tail + "\r\n");
  ThroughputState state;
  ReadThroughputChoice(platform.dos, path, state);
  EXPECT_TRUE(state.CFlag);
}

TEST_F(ThroughputChoiceTest, ReadOncePerRun) {
  WriteFile("CALC_THROUGHPUT=C\r\n");
  ThroughputState state;
  ReadThroughputChoice(platform.dos, path, state);
  WriteFile("CALC_THROUGHPUT=B\r\n");
  ReadThroughputChoice(platform.dos, path, state);
  EXPECT_TRUE(state.CFlag);
  EXPECT_FALSE(state.BFlag);
  EXPECT_EQ(state.ReadCount, 1);
}

TEST_F(ThroughputChoiceTest, MissingFileLeavesEfficiency) {
  ThroughputState state;
  state.CFlag = true;  // whatever was there before the first read
  ReadThroughputChoice(platform.dos, dir + "/MORVEX9.CTL", state);
  EXPECT_FALSE(state.CFlag);
  EXPECT_FALSE(state.BFlag);
}

}  // namespace
}  // namespace mx::screen
