/*
 * Tests the program's ending screens. LevelBox draws a three-row box at the top left reporting an
 * exit level. FatalEnd and FatalTimeout reset the window, colours and cursor, show that box and
 * exit with level 1. ErrorBox and ParamErrorBox draw a framed one-line message, wait about eight
 * seconds of virtual clock and exit with level 1. Each case builds a fresh program through the
 * fixture's Make, and ExitLevelOf captures the level passed to the exit. FatalEnd cuts the MXLOG
 * file down to "\r\n", while the error boxes leave it unchanged.
 */
#include "ends/fatal.h"

#include <gtest/gtest.h>

#include <string>

#include "support/exit_level.h"
#include "support/program_fixture.h"

namespace mx::ends {
namespace {

using mx::test::ExitLevelOf;

class FatalTest : public test::ProgramTest {};

constexpr std::uint8_t kYellowOnBlue = 0x1E;
constexpr std::uint8_t kWhiteOnBlack = 0x0F;

void ExpectLevelBox(const platform::Crt& crt, int level) {
  // 29 fill bytes plus the two corner bytes make the box 31 cells wide, columns 1 to 31.
  const std::string rule(29, '\xCD');
  EXPECT_EQ(crt.TextAt(1, 3, 31), "\xC9" + rule + "\xBB");
  // With a one-digit level the middle row is exactly 31 cells: 2 for the opening edge and blank,
  // 26 for the label, 1 for the digit and 2 for the closing blank and edge.
  EXPECT_EQ(crt.TextAt(1, 4, 31),
            "\xBA Morvex: DOS Error Level = " + std::to_string(level) + " \xBA");
  EXPECT_EQ(crt.TextAt(1, 5, 31), "\xC8" + rule + "\xBC");
  for (int row = 3; row <= 5; ++row) {
    EXPECT_EQ(crt.AttrAt(1, row), kYellowOnBlue);
    EXPECT_EQ(crt.AttrAt(31, row), kYellowOnBlue);
    EXPECT_EQ(crt.CellAt(32, row).ch, ' ');  // nothing beyond the box
  }
  // The blank rows 2 and 6 confirm that the box covers rows 3 to 5 only.
  EXPECT_EQ(crt.TextAt(1, 2, 80), std::string(80, ' '));
  EXPECT_EQ(crt.TextAt(1, 6, 80), std::string(80, ' '));
  // The cursor is left on column 1 of the row just below the box.
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 6);
}

TEST_F(FatalTest, LevelBoxOnAClearedScreen) {
  for (const int level : {0, 1}) {
    // Make rebuilds the program for each level, so the second pass starts from a fresh screen.
    Make({});
    crt().ClrScr();
    LevelBox(crt(), level);
    ExpectLevelBox(crt(), level);
  }
}

TEST_F(FatalTest, FatalEndShowsLevelOneBoxAndEmptiesTheLog) {
  run::Program& program = Make({}, {{"MXLOG", Path("XFER.LOG")}});
  // A non-empty log, so the later read shows that FatalEnd truncated it to a single line end.
  WriteFile("XFER.LOG", "\r\nS  5 2400 bps    64 2048 A -1 \r\n");
  // A window and colours left by a transfer screen.
  crt().Window(4, 9, 75, 22);
  crt().TextColor(14);
  crt().TextBackground(1);
  crt().SetCursorShape(platform::CursorShape::kHidden);
  crt().GotoXY(3, 3);
  crt().Write("left over");
  // FatalEnd must advance the virtual clock by at least 5000 us before it exits.
  const std::uint64_t start_us = clock_.NowUs();
  EXPECT_EQ(ExitLevelOf([&] { FatalEnd(program); }), 1);
  EXPECT_GE(clock_.NowUs() - start_us, 5000u);
  ExpectLevelBox(crt(), 1);
  // "left over" went to window position (3, 3), which is screen cell (4 + 3 - 1, 9 + 3 - 1) = (6,
  // 11).
  EXPECT_EQ(crt().TextAt(6, 11, 9), std::string(9, ' '));  // the whole screen was cleared
  // The window is back to the whole screen, and the attribute, like the cursor shape, is reset.
  EXPECT_EQ(crt().WindowLeft(), 1);
  EXPECT_EQ(crt().WindowBottom(), 25);
  EXPECT_EQ(crt().TextAttr(), kWhiteOnBlack);
  EXPECT_EQ(crt().cursor_shape(), platform::CursorShape::kNormal);
  EXPECT_EQ(ReadFile("XFER.LOG"), "\r\n");
}

TEST_F(FatalTest, FatalTimeoutWaitsFourSecondsMore) {
  run::Program& program = Make({});
  const std::uint64_t start_us = clock_.NowUs();
  EXPECT_EQ(ExitLevelOf([&] { FatalTimeout(program); }), 1);
  // The bounds allow between 4.005 and 4.2 seconds, which is four seconds longer than FatalEnd's
  // minimum wait.
  EXPECT_GE(clock_.NowUs() - start_us, 4005000u);
  EXPECT_LT(clock_.NowUs() - start_us, 4200000u);
  ExpectLevelBox(crt(), 1);
}

struct BoxCase {
  // True selects ParamErrorBox; shown_title is the title expected on the frame, which may differ
  // from the title passed in.
  bool param;  // ParamErrorBox
  std::string text;
  std::string title;
  std::string shown_title;
};

TEST_F(FatalTest, ErrorBoxesCellForCell) {
  const std::string minus_b =
      " -B Parameter not found, -Bnnnnnn = Baudrate, Example -B2400=2400 Baud ";
  // 71 is the inner width of the frame, columns 5 to 75.
  ASSERT_EQ(minus_b.size(), 71u);
  const BoxCase cases[] = {
      {false, std::string(20, 'x'), "", " Morvex Security Environment Error "},
      {false, "abc", "X", " Morvex Security Environment Error "},  // shorter than 2
      {false, " Only SETUP Found! ", " Morvex Setup Error ", " Morvex Setup Error "},
      {true, minus_b, " -P Parameter Error ", " -P Parameter Error "},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.title);
    run::Program& program = Make({}, {{"MXLOG", Path("XFER.LOG")}});
    WriteFile("XFER.LOG", "kept\r\n");
    crt().Window(4, 9, 75, 22);
    // A red background is left set, so the checks on row 1 and on TextAttr show that the box
    // resets the attribute.
    crt().TextBackground(4);
    const std::uint64_t start_us = clock_.NowUs();
    const int level = ExitLevelOf([&] {
      if (c.param) {
        ParamErrorBox(program, c.text, c.title);
      } else {
        ErrorBox(program, c.text, c.title);
      }
    });
    EXPECT_EQ(level, 1);
    // Every box waits at least eight seconds of virtual time, but less than 8.2 seconds.
    EXPECT_GE(clock_.NowUs() - start_us, 8000000u);
    EXPECT_LT(clock_.NowUs() - start_us, 8200000u);

    // Frame from (4, 5) to (76, 7): white, double across, single down.
    EXPECT_EQ(crt().CellAt(4, 5).ch, 0xD5);
    EXPECT_EQ(crt().CellAt(76, 5).ch, 0xB8);
    EXPECT_EQ(crt().CellAt(4, 7).ch, 0xD4);
    EXPECT_EQ(crt().CellAt(76, 7).ch, 0xBE);
    EXPECT_EQ(crt().CellAt(4, 6).ch, 0xB3);
    EXPECT_EQ(crt().CellAt(76, 6).ch, 0xB3);
    EXPECT_EQ(crt().CellAt(5, 7).ch, 0xCD);
    EXPECT_EQ(crt().AttrAt(4, 5), 0x0F);
    EXPECT_EQ(crt().AttrAt(76, 6), 0x0F);
    // The title is centred on the 73-cell frame that starts at column 4; for example, " Morvex
    // Setup Error " has 20 characters, giving 4 + (73 - 20) / 2 = 30.
    const int title_column = 4 + (73 - static_cast<int>(c.shown_title.size())) / 2;
    EXPECT_EQ(crt().TextAt(title_column, 5, static_cast<int>(c.shown_title.size())), c.shown_title);
    EXPECT_EQ(crt().AttrAt(title_column, 5), 0x0E);

    // The text from (5, 6), padded with blanks to 71 characters, on blue.
    std::string padded = c.text;
    padded.resize(71, ' ');
    EXPECT_EQ(crt().TextAt(5, 6, 71), padded);
    // The text's attribute depends on the kind of box: 0x1F for the parameter box and 0x17 for the
    // other.
    const std::uint8_t text_attr = c.param ? 0x1F : 0x17;
    EXPECT_EQ(crt().AttrAt(5, 6), text_attr);
    EXPECT_EQ(crt().AttrAt(75, 6), text_attr);
    // Nothing else on the cleared screen; the rows above stay black.
    EXPECT_EQ(crt().TextAt(1, 1, 80), std::string(80, ' '));
    EXPECT_EQ(crt().AttrAt(1, 1), 0x0F);
    EXPECT_EQ(crt().TextAt(1, 8, 80), std::string(80, ' '));
    EXPECT_EQ(crt().TextAttr(), 0x0F);
    EXPECT_EQ(crt().cursor_shape(), platform::CursorShape::kNormal);
    EXPECT_EQ(ReadFile("XFER.LOG"), "kept\r\n");  // an error box leaves the log alone
  }
}

}  // namespace
}  // namespace mx::ends
