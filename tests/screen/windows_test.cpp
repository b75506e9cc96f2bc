#include "screen/windows.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace mx::screen {
namespace {

using platform::Crt;

constexpr std::uint8_t kWhiteOnBlack = 0x0F;
constexpr std::uint8_t kYellowOnBlack = 0x0E;
constexpr std::uint8_t kWhiteOnBlue = 0x1F;
constexpr std::uint8_t kYellowOnBlue = 0x1E;
constexpr std::uint8_t kBlackOnGrey = 0x70;

class WindowsTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::Platform platform{clock};
  Crt& crt = platform.crt;

  // Every cell of row y from column x1 to x2 carries attr.
  void ExpectRowAttr(int y, int x1, int x2, std::uint8_t attr) {
    for (int x = x1; x <= x2; ++x) {
      ASSERT_EQ(crt.AttrAt(x, y), attr) << "column " << x << " row " << y;
    }
  }
};

TEST_F(WindowsTest, FrameWindowDrawsFrameAndCentredTitleAtScreenPositions) {
  crt.TextColor(7);
  crt.TextBackground(1);
  crt.ClrScr();
  // A smaller active window must not shift the frame.
  crt.Window(10, 10, 30, 15);
  crt.GotoXY(3, 2);
  FrameWindow(crt, 3, 6, 72, 18, 11, 14, " Morvex<Tm> PTK Protocol ");

  EXPECT_EQ(crt.CellAt(3, 6).ch, 0xD5);
  EXPECT_EQ(crt.CellAt(72, 6).ch, 0xB8);
  EXPECT_EQ(crt.CellAt(3, 18).ch, 0xD4);
  EXPECT_EQ(crt.CellAt(72, 18).ch, 0xBE);
  for (int x = 4; x <= 71; ++x) {
    EXPECT_EQ(crt.CellAt(x, 18).ch, 0xCD) << x;
    EXPECT_EQ(crt.AttrAt(x, 18), 11) << x;
  }
  for (int y = 7; y <= 17; ++y) {
    EXPECT_EQ(crt.CellAt(3, y).ch, 0xB3) << y;
    EXPECT_EQ(crt.CellAt(72, y).ch, 0xB3) << y;
    EXPECT_EQ(crt.AttrAt(3, y), 11);
    // The inside is left as it was.
    EXPECT_EQ(crt.CellAt(4, y).ch, ' ');
    EXPECT_EQ(crt.AttrAt(4, y), 0x17);
  }
  // Title of 25 characters in a frame 70 wide: column 3 + (70 - 25) / 2.
  EXPECT_EQ(crt.TextAt(25, 6, 25), " Morvex<Tm> PTK Protocol ");
  ExpectRowAttr(6, 25, 49, 14);
  EXPECT_EQ(crt.CellAt(24, 6).ch, 0xCD);
  EXPECT_EQ(crt.CellAt(50, 6).ch, 0xCD);
  EXPECT_EQ(crt.AttrAt(24, 6), 11);
  // The cursor does not move.
  EXPECT_EQ(crt.WhereX(), 3);
  EXPECT_EQ(crt.WhereY(), 2);
}

TEST_F(WindowsTest, FrameWindowCutsALongTitleToTheInsideWidth) {
  FrameWindow(crt, 10, 2, 19, 4, 15, 14, "ABCDEFGHIJKLMNOP");
  // Width 10: the title is cut to 8 and starts at column 11.
  EXPECT_EQ(crt.CellAt(10, 2).ch, 0xD5);
  EXPECT_EQ(crt.TextAt(11, 2, 8), "ABCDEFGH");
  EXPECT_EQ(crt.CellAt(19, 2).ch, 0xB8);
  ExpectRowAttr(2, 11, 18, 14);
}

TEST_F(WindowsTest, FrameWindowWithoutTitleIsAllFrame) {
  FrameWindow(crt, 4, 5, 76, 7, 15, 14, "");
  for (int x = 5; x <= 75; ++x) EXPECT_EQ(crt.CellAt(x, 5).ch, 0xCD);
  ExpectRowAttr(5, 4, 76, 15);
}

struct BarCase {
  std::string text;
  int blanks;  // written after the text
};

TEST_F(WindowsTest, FootBarsPadToColumn79AndLeaveWholeScreenWhiteOnBlack) {
  const BarCase cases[] = {
      {"", 79}, {std::string(20, 'x'), 59}, {std::string(78, 'y'), 1}, {std::string(79, 'z'), 0}};
  struct Bar {
    void (*draw)(Crt&, std::string_view);
    int row;
    std::uint8_t attr;
  };
  const Bar bars[] = {{MessageBar, 25, kBlackOnGrey}, {HintBar, 24, kYellowOnBlue}};
  for (const Bar& bar : bars) {
    for (const BarCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "row " << bar.row << " length " << c.text.size());
      crt.Window(1, 1, 80, 25);
      crt.TextColor(7);
      crt.TextBackground(0);
      crt.ClrScr();
      crt.Window(5, 5, 40, 12);
      bar.draw(crt, c.text);
      const int length = static_cast<int>(c.text.size());
      EXPECT_EQ(crt.TextAt(1, bar.row, length), c.text);
      EXPECT_EQ(crt.TextAt(length + 1, bar.row, c.blanks), std::string(c.blanks, ' '));
      if (length + c.blanks >= 1) ExpectRowAttr(bar.row, 1, length + c.blanks, bar.attr);
      // Column 80 is never written.
      EXPECT_EQ(crt.AttrAt(80, bar.row), 0x07);
      EXPECT_EQ(crt.WindowLeft(), 1);
      EXPECT_EQ(crt.WindowTop(), 1);
      EXPECT_EQ(crt.WindowRight(), 80);
      EXPECT_EQ(crt.WindowBottom(), 25);
      EXPECT_EQ(crt.TextAttr(), kWhiteOnBlack);
      // The cursor stays on the bar's row, after the bar.
      EXPECT_EQ(crt.WhereY(), bar.row);
      EXPECT_EQ(crt.WhereX(), length + c.blanks + 1);
      // Nothing scrolled: the row above is still empty.
      EXPECT_EQ(crt.TextAt(1, bar.row - 1, 80), std::string(80, ' '));
    }
  }
}

struct HelpRow {
  int row;  // screen row (window row + 0: the window starts at row 1)
  std::string text;
  std::uint8_t attr;
};

TEST_F(WindowsTest, HelpPageOneTextsColoursFrameAndBar) {
  HelpWindow(platform, 1);

  const HelpRow rows[] = {
      {6, "  External Parameters are :  ", kYellowOnBlue},
      {8, "  MORVEX SETUPx <x=portnumber> Will force Morvex in the Setup mode. ", kWhiteOnBlue},
      {9, "  MORVEX S/R <-PPort> <-BBaudrate -C if Locked> <Path [Optional] Filename(s)>",
       kWhiteOnBlue},
      {10, "  MORVEX S/R <-PPort> <-B0> <Last Parameter, see above> [Abarated Mode]", kWhiteOnBlue},
      {11, "  Example > MORVEX S -P2 -B0 D:\\*.ZIP A:\\*.SYS C:\\OPUS\\MORVEX.ARJ", kWhiteOnBlue},
      {12, "  Or MORVEX S -P2 <-B2400 or -C2400> @MY.CTL <- this file as a \"SEND\" CTL file.",
       kWhiteOnBlue},
      {14, "  Example for SETUPn sequence :                                        ", kWhiteOnBlue},
      {15, "  MORVEX SETUP3 Will create an MORVEX3.CTL File only for port 3 [ COM3 ].",
       kWhiteOnBlue},
      {16, "  You can do this for each port seperated.                     ", kWhiteOnBlue},
      {18, "  Morvex baudrate range from [ 75 - 115200 Bps ].", kYellowOnBlue},
      {20, "  Morvex will NOT use CRC but PTK, PTK or Packet Trace Keeping is better and ",
       kWhiteOnBlue},
      {21, "  Faster, Morvex Async Routines are special abarated for this purpose.", kWhiteOnBlue},
      {22, "  Remember to make for each port a MORVEXn.CTL File.", kWhiteOnBlue},
  };
  for (const HelpRow& r : rows) {
    SCOPED_TRACE(r.row);
    // Column 1 is under the frame; the text's first character is a blank.
    EXPECT_EQ(crt.TextAt(2, r.row, static_cast<int>(r.text.size()) - 1), r.text.substr(1));
    ExpectRowAttr(r.row, 2, static_cast<int>(r.text.size()), r.attr);
  }
  // The rest of a row is the window's blue background.
  EXPECT_EQ(crt.AttrAt(60, 22) >> 4, 1);
  EXPECT_EQ(crt.TextAt(2, 13, 78), std::string(78, ' '));

  // Frame over the text, title at column 29, white frame and yellow title.
  EXPECT_EQ(crt.CellAt(1, 1).ch, 0xD5);
  EXPECT_EQ(crt.CellAt(80, 1).ch, 0xB8);
  EXPECT_EQ(crt.CellAt(1, 24).ch, 0xD4);
  EXPECT_EQ(crt.CellAt(80, 24).ch, 0xBE);
  EXPECT_EQ(crt.CellAt(1, 12).ch, 0xB3);
  EXPECT_EQ(crt.CellAt(80, 12).ch, 0xB3);
  EXPECT_EQ(crt.AttrAt(1, 12), 15);
  EXPECT_EQ(crt.TextAt(29, 1, 24), " Morvex Help Window (1) ");
  ExpectRowAttr(1, 29, 52, 14);
  EXPECT_EQ(crt.CellAt(28, 1).ch, 0xCD);

  // The bar on row 25.
  const std::string bar =
      "\xB1\xB1\xB1\xB1\xB1 Press [ Return ] For next page " + std::string(42, '\xB1');
  ASSERT_EQ(bar.size(), 79u);
  EXPECT_EQ(crt.TextAt(1, 25, 79), bar);
  ExpectRowAttr(25, 1, 79, kBlackOnGrey);

  EXPECT_EQ(crt.cursor_shape(), platform::CursorShape::kHidden);
  // The frame shows alone for 50 ms first.
  EXPECT_GE(clock.NowUs(), 50'000u);
}

TEST_F(WindowsTest, HelpPageTwoTextsAndBar) {
  HelpWindow(platform, 2);
  EXPECT_EQ(crt.TextAt(2, 5, 48), " Internal Control File Version Number #MX010193#");
  ExpectRowAttr(5, 2, 49, kWhiteOnBlue);
  EXPECT_EQ(crt.TextAt(2, 7, 69),
            " Morvex can handle up to 8 Communication Ports, Batch File transfers.");
  EXPECT_EQ(crt.TextAt(2, 8, 75),
            " Full PTK Check to be sure the data will be Transfered ERROR FREE and FAST.");
  ExpectRowAttr(8, 2, 76, kWhiteOnBlue);
  EXPECT_EQ(crt.TextAt(2, 9, 78), std::string(78, ' '));
  EXPECT_EQ(crt.TextAt(29, 1, 24), " Morvex Help Window (2) ");
  const std::string bar =
      "\xB1\xB1\xB1\xB1\xB1 Press [ Return ] to Exit " + std::string(48, '\xB1');
  ASSERT_EQ(bar.size(), 79u);
  EXPECT_EQ(crt.TextAt(1, 25, 79), bar);
}

TEST_F(WindowsTest, HelpPagesWaitForEnterAndSwallowOtherKeys) {
  // Were any key to turn a page, "a" would end page 1, "\r" page 2, and
  // "b\r" would be left over.
  crt.PushKeys("a\rb\r");
  HelpWindows(platform);
  EXPECT_FALSE(crt.KeyPressed());
  EXPECT_EQ(crt.TextAt(29, 1, 24), " Morvex Help Window (2) ");
}

TEST_F(WindowsTest, AboutWindowOverTheShadedSetupHeader) {
  crt.GotoXY(1, 1);
  crt.Write("left over from the dialogue");
  AboutWindow(crt);
  // Shade on rows 4 to 21 outside the window, rules on rows 3 and 22.
  EXPECT_EQ(crt.CellAt(1, 4).ch, 0xB1);
  EXPECT_EQ(crt.AttrAt(1, 4), kBlackOnGrey);
  EXPECT_EQ(crt.CellAt(80, 21).ch, 0xB1);
  EXPECT_EQ(crt.TextAt(1, 3, 80), std::string(80, '\xCD'));
  EXPECT_EQ(crt.AttrAt(40, 22), 0x09);
  // No title lines.
  EXPECT_EQ(crt.TextAt(1, 1, 80), std::string(80, ' '));
  // The frame: light cyan, yellow title at column 25.
  EXPECT_EQ(crt.CellAt(3, 6).ch, 0xD5);
  EXPECT_EQ(crt.CellAt(72, 18).ch, 0xBE);
  EXPECT_EQ(crt.AttrAt(3, 10), 11);
  EXPECT_EQ(crt.TextAt(25, 6, 25), " Morvex<Tm> PTK Protocol ");
  EXPECT_EQ(crt.AttrAt(25, 6), 14);
  // Inside blanked on light grey, the text black on light grey.
  for (int y = 7; y <= 17; ++y) {
    EXPECT_EQ(crt.CellAt(71, y).ch, ' ') << y;
    EXPECT_EQ(crt.AttrAt(71, y) >> 4, 7) << y;
  }
  EXPECT_EQ(crt.AttrAt(6, 8), 0x70);
  EXPECT_EQ(crt.CellAt(73, 10).ch, 0xB1);
  EXPECT_EQ(crt.TextAttr(), kWhiteOnBlack);
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 24);
}

TEST_F(WindowsTest, SetupHeaderAndShadeBackground) {
  SetupHeader(crt, false, true);
  const std::string title = std::string("  Morvex Version 3.00.1P\xE1") +
                            ", Universal Morvex Level - 1, Configuration Setup ";
  EXPECT_EQ(crt.TextAt(1, 1, static_cast<int>(title.size())), title);
  EXPECT_EQ(crt.AttrAt(1, 1), 0x0E);
  EXPECT_EQ(crt.AttrAt(static_cast<int>(title.size()), 1), 0x0E);
  for (int row : {3, 22}) {
    EXPECT_EQ(crt.TextAt(1, row, 80), std::string(80, '\xCD'));
    EXPECT_EQ(crt.AttrAt(1, row), 0x09);
    EXPECT_EQ(crt.AttrAt(80, row), 0x09);
  }
  EXPECT_EQ(crt.TextAt(1, 10, 80), std::string(80, ' '));
  EXPECT_EQ(crt.TextAttr(), 0x0F);

  ShadeBackground(crt);
  for (int row = 4; row <= 21; ++row) {
    EXPECT_EQ(crt.TextAt(1, row, 80), std::string(80, '\xB1')) << row;
    EXPECT_EQ(crt.AttrAt(1, row), 0x70);
    EXPECT_EQ(crt.AttrAt(80, row), 0x70);
  }
  // Cleared elsewhere; nothing scrolled.
  EXPECT_EQ(crt.TextAt(1, 3, 80), std::string(80, ' '));
  EXPECT_EQ(crt.TextAt(1, 22, 80), std::string(80, ' '));

  SetupHeader(crt, true, false);
  EXPECT_EQ(crt.TextAt(1, 1, 80), std::string(80, ' '));
  EXPECT_EQ(crt.TextAt(1, 3, 80), std::string(80, '\xCD'));
  EXPECT_EQ(crt.TextAt(1, 12, 80), std::string(80, '\xB1'));
}

}  // namespace
}  // namespace mx::screen
