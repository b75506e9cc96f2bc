#include "platform/crt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace mx::platform {
namespace {

class CrtTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  Platform platform{clock};
  Crt& crt = platform.crt;

  // Marks every cell of the screen so that writes outside a window show.
  void FillScreen(std::uint8_t ch, std::uint8_t attr) {
    for (int y = 1; y <= kScreenRows; ++y) {
      for (int x = 1; x <= kScreenColumns; ++x) crt.PutCell(x, y, Cell{ch, attr});
    }
  }
  void ExpectRing(int left, int top, int right, int bottom, std::uint8_t ch) {
    for (int x = left - 1; x <= right + 1; ++x) {
      EXPECT_EQ(crt.CellAt(x, top - 1).ch, ch) << x;
      EXPECT_EQ(crt.CellAt(x, bottom + 1).ch, ch) << x;
    }
    for (int y = top; y <= bottom; ++y) {
      EXPECT_EQ(crt.CellAt(left - 1, y).ch, ch) << y;
      EXPECT_EQ(crt.CellAt(right + 1, y).ch, ch) << y;
    }
  }
};

TEST_F(CrtTest, StartsBlankLightGreyOnBlackWithTheWholeScreenAsWindow) {
  EXPECT_EQ(crt.TextAt(1, 1, 80), std::string(80, ' '));
  EXPECT_EQ(crt.AttrAt(80, 25), 0x07);
  EXPECT_EQ(crt.TextAttr(), 0x07);
  EXPECT_EQ(crt.WindowLeft(), 1);
  EXPECT_EQ(crt.WindowBottom(), 25);
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 1);
}

TEST_F(CrtTest, CursorAndWritingAreRelativeToTheWindow) {
  crt.Window(4, 9, 75, 22);
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 1);
  crt.TextColor(15);
  crt.TextBackground(1);
  crt.GotoXY(20, 2);
  crt.Write("Sending");
  EXPECT_EQ(crt.TextAt(23, 10, 7), "Sending");
  EXPECT_EQ(crt.AttrAt(23, 10), 0x1F);
  EXPECT_EQ(crt.AttrAt(30, 10), 0x07);  // beyond the text: untouched
  EXPECT_EQ(crt.WhereX(), 27);
  EXPECT_EQ(crt.WhereY(), 2);

  // A position outside the window leaves the cursor where it is; the last
  // cell of the window is a valid position.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {73, 1}, {1, 15}}) {
    crt.GotoXY(x, y);
    EXPECT_EQ(crt.WhereX(), 27) << x << "," << y;
    EXPECT_EQ(crt.WhereY(), 2) << x << "," << y;
  }
  crt.GotoXY(72, 14);
  EXPECT_EQ(crt.WhereX(), 72);
  EXPECT_EQ(crt.WhereY(), 14);
}

TEST_F(CrtTest, WindowThatDoesNotFitTheScreenIsIgnored) {
  crt.Window(4, 9, 75, 22);
  crt.GotoXY(5, 5);
  const std::vector<std::vector<int>> bad = {
      {0, 1, 80, 25}, {1, 0, 80, 25}, {1, 1, 81, 25},
      {1, 1, 80, 26}, {10, 1, 9, 25}, {1, 10, 80, 9},
  };
  for (const auto& w : bad) {
    crt.Window(w[0], w[1], w[2], w[3]);
    EXPECT_EQ(crt.WindowLeft(), 4);
    EXPECT_EQ(crt.WindowTop(), 9);
    EXPECT_EQ(crt.WindowRight(), 75);
    EXPECT_EQ(crt.WindowBottom(), 22);
    EXPECT_EQ(crt.WhereX(), 5);
  }
  crt.Window(1, 1, 1, 1);  // one cell is a window
  EXPECT_EQ(crt.WindowRight(), 1);
}

TEST_F(CrtTest, WritingWrapsAtTheWindowEdgeAndTheLastCellScrollsTheWindow) {
  FillScreen('#', 0x4E);
  crt.Window(10, 5, 14, 7);
  crt.TextBackground(1);
  crt.ClrScr();
  crt.Write("1111122222333");
  EXPECT_EQ(crt.TextAt(10, 5, 5), "11111");
  EXPECT_EQ(crt.TextAt(10, 6, 5), "22222");
  EXPECT_EQ(crt.TextAt(10, 7, 5), "333  ");
  EXPECT_EQ(crt.WhereX(), 4);
  EXPECT_EQ(crt.WhereY(), 3);

  crt.TextBackground(2);
  crt.Write("33");  // the window's last cell: the window scrolls at once
  EXPECT_EQ(crt.TextAt(10, 5, 5), "22222");
  EXPECT_EQ(crt.TextAt(10, 6, 5), "33333");
  EXPECT_EQ(crt.TextAt(10, 7, 5), "     ");
  EXPECT_EQ(crt.AttrAt(10, 7), 0x27);  // the new line in the current attribute
  EXPECT_EQ(crt.AttrAt(10, 6), 0x17);  // moved lines keep their attributes
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 3);
  ExpectRing(10, 5, 14, 7, '#');
}

TEST_F(CrtTest, WriteLnOnTheBottomLineScrollsOnlyTheWindow) {
  FillScreen('#', 0x4E);
  crt.Window(3, 3, 8, 5);
  crt.ClrScr();
  crt.WriteLn("a");
  crt.WriteLn("b");
  EXPECT_EQ(crt.WhereY(), 3);
  crt.WriteLn("c");  // on the bottom line
  EXPECT_EQ(crt.TextAt(3, 3, 6), "b     ");
  EXPECT_EQ(crt.TextAt(3, 4, 6), "c     ");
  EXPECT_EQ(crt.TextAt(3, 5, 6), "      ");
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 3);
  ExpectRing(3, 3, 8, 5, '#');
}

TEST_F(CrtTest, FullRowsOnTheWholeScreen) {
  // 24 full rows from the top end with the cursor on row 25, nothing scrolled.
  crt.Write(std::string(79, 'x') + "1");
  for (int i = 0; i < 23; ++i) crt.Write(std::string(80, 'y'));
  EXPECT_EQ(crt.CellAt(80, 1).ch, '1');
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 25);
  // 79 characters on the last row do not scroll either; the 80th does.
  crt.Write(std::string(79, 'z'));
  EXPECT_EQ(crt.CellAt(80, 1).ch, '1');
  EXPECT_EQ(crt.WhereX(), 80);
  crt.Write("z");
  EXPECT_EQ(crt.CellAt(80, 1).ch, 'y');
  EXPECT_EQ(crt.TextAt(1, 24, 80), std::string(80, 'z'));
  EXPECT_EQ(crt.TextAt(1, 25, 80), std::string(80, ' '));
  EXPECT_EQ(crt.WhereY(), 25);
}

TEST_F(CrtTest, ControlCharactersMoveTheCursorAndOthersAreGlyphs) {
  crt.Window(5, 5, 20, 10);
  crt.Write("abc\ndef");  // LF keeps the column
  EXPECT_EQ(crt.TextAt(5, 5, 3), "abc");
  EXPECT_EQ(crt.TextAt(8, 6, 3), "def");
  crt.Write("\rX");  // CR returns to the window's left edge
  EXPECT_EQ(crt.CellAt(5, 6).ch, 'X');
  crt.Write("\b\bY");  // backspace does not leave the window
  EXPECT_EQ(crt.CellAt(5, 6).ch, 'Y');
  crt.Write("\a");  // the bell writes nothing
  EXPECT_EQ(crt.WhereX(), 2);
  crt.Write(std::string("\x01\x1B\x00", 3));
  EXPECT_EQ(crt.CellAt(6, 6).ch, 0x01);
  EXPECT_EQ(crt.CellAt(7, 6).ch, 0x1B);
  EXPECT_EQ(crt.CellAt(8, 6).ch, 0x00);
}

TEST_F(CrtTest, ClearScreenAndClearToEndOfLineUseTheCurrentAttribute) {
  FillScreen('#', 0x4E);
  crt.Window(4, 9, 75, 22);
  crt.TextColor(0);
  crt.TextBackground(1);
  crt.GotoXY(10, 10);
  crt.ClrScr();
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 1);
  for (int y = 9; y <= 22; ++y) {
    EXPECT_EQ(crt.TextAt(4, y, 72), std::string(72, ' '));
    EXPECT_EQ(crt.AttrAt(4, y), 0x10);
    EXPECT_EQ(crt.AttrAt(75, y), 0x10);
  }
  ExpectRing(4, 9, 75, 22, '#');

  crt.Write("keep this");
  crt.GotoXY(5, 1);
  crt.TextBackground(4);
  crt.ClrEol();
  EXPECT_EQ(crt.TextAt(4, 9, 10), "keep      ");
  EXPECT_EQ(crt.AttrAt(7, 9), 0x10);
  EXPECT_EQ(crt.AttrAt(8, 9), 0x40);
  EXPECT_EQ(crt.AttrAt(75, 9), 0x40);
  EXPECT_EQ(crt.CellAt(76, 9).ch, '#');
  EXPECT_EQ(crt.WhereX(), 5);
}

TEST_F(CrtTest, AttributeBytesFromColourCalls) {
  enum class Op { kColor, kBackground, kHigh, kLow };
  struct Case {
    std::uint8_t start;
    Op op;
    int value;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {0x07, Op::kColor, 14, 0x0E},      {0x17, Op::kColor, 15, 0x1F},
      {0x17, Op::kColor, 31, 0x9F},  // above 15: the low four bits, blinking
      {0x10, Op::kColor, 20, 0x94},      {0x9F, Op::kColor, 7, 0x17},  // blinking ends
      {0x1F, Op::kColor, 143, 0x9F},  // Blink + White, as the CRT unit's constant gives
      {0x0E, Op::kBackground, 1, 0x1E},  {0x0E, Op::kBackground, 15, 0x7E},
      {0x0E, Op::kBackground, 11, 0x3E}, {0x0E, Op::kBackground, 9, 0x1E},
      {0x8E, Op::kBackground, 4, 0xCE},  // blink and foreground kept
      {0x17, Op::kHigh, 0, 0x1F},        {0x1F, Op::kHigh, 0, 0x1F},
      {0x1F, Op::kLow, 0, 0x17},         {0x9F, Op::kLow, 0, 0x17},
      {0x47, Op::kLow, 0, 0x47},
  };
  for (const Case& c : cases) {
    crt.SetTextAttr(c.start);
    switch (c.op) {
      case Op::kColor:
        crt.TextColor(c.value);
        break;
      case Op::kBackground:
        crt.TextBackground(c.value);
        break;
      case Op::kHigh:
        crt.HighVideo();
        break;
      case Op::kLow:
        crt.LowVideo();
        break;
    }
    EXPECT_EQ(crt.TextAttr(), c.expected)
        << "start " << int{c.start} << " op " << static_cast<int>(c.op) << " value " << c.value;
  }
  // What is written carries the attribute.
  crt.SetTextAttr(0x1E);
  crt.GotoXY(1, 1);
  crt.WriteChar('x');
  EXPECT_EQ(crt.CellAt(1, 1).ch, 'x');
  EXPECT_EQ(crt.AttrAt(1, 1), 0x1E);
}

TEST_F(CrtTest, NumbersAreRightAlignedAndNeverCut) {
  const struct {
    long long value;
    int width;
    const char* text;
  } cases[] = {
      {42, 5, "   42"},
      {-7, 3, " -7"},
      {1234567, 7, "1234567"},
      {12345678, 7, "12345678"},
      {0, 0, "0"},
      {65535, 0, "65535"},
      {-2147483648LL, 5, "-2147483648"},
  };
  for (const auto& c : cases) {
    crt.ClrScr();
    crt.WriteNumber(c.value, c.width);
    const std::string expected = c.text;
    EXPECT_EQ(crt.TextAt(1, 1, static_cast<int>(expected.size()) + 1), expected + " ");
    EXPECT_EQ(crt.WhereX(), static_cast<int>(expected.size()) + 1);
  }
}

TEST_F(CrtTest, PutCellWritesAtScreenPositionsWithoutMovingTheCursor) {
  crt.Window(10, 10, 20, 20);
  crt.GotoXY(2, 3);
  crt.PutCell(1, 1, Cell{0xD5, 0x0F});
  crt.PutCell(80, 25, Cell{0xBE, 0x0F});
  crt.PutCell(0, 1, Cell{'!', 0x0F});  // off the screen: ignored
  crt.PutCell(81, 25, Cell{'!', 0x0F});
  EXPECT_EQ(crt.CellAt(1, 1).ch, 0xD5);
  EXPECT_EQ(crt.CellAt(80, 25).attr, 0x0F);
  EXPECT_EQ(crt.WhereX(), 2);
  EXPECT_EQ(crt.WhereY(), 3);
  EXPECT_EQ(crt.TextAt(78, 25, 10), "  \xBE");  // cut at the screen's edge
}

TEST_F(CrtTest, CursorShapeAndDirectVideoAreRemembered) {
  EXPECT_EQ(crt.cursor_shape(), CursorShape::kNormal);
  crt.SetCursorShape(CursorShape::kBlock);
  EXPECT_EQ(crt.cursor_shape(), CursorShape::kBlock);
  crt.SetCursorShape(CursorShape::kHidden);
  EXPECT_EQ(crt.cursor_shape(), CursorShape::kHidden);
  EXPECT_TRUE(crt.direct_video());
  crt.SetDirectVideo(false);
  EXPECT_FALSE(crt.direct_video());
  crt.Write("bios");  // the same buffer either way
  EXPECT_EQ(crt.TextAt(1, 1, 4), "bios");
}

TEST_F(CrtTest, KeysComeInOrderAndKeyPressedDoesNotTakeThem) {
  EXPECT_FALSE(crt.KeyPressed());
  crt.PushKeys("a\x1b");
  EXPECT_TRUE(crt.KeyPressed());
  EXPECT_TRUE(crt.KeyPressed());
  EXPECT_EQ(crt.ReadKey(), 'a');
  EXPECT_EQ(crt.ReadKey(), 27);
  EXPECT_FALSE(crt.KeyPressed());
  // With no key source and no key left, a read gives Enter instead of
  // waiting for ever.
  EXPECT_EQ(crt.ReadKey(), 13);
}

TEST_F(CrtTest, LineReaderEditsAndEchoesAtTheCursor) {
  crt.GotoXY(1, 6);
  crt.Write("Prompt>");
  crt.PushKeys(
      "ab\bc\x7f"
      "d\r\nX");
  const std::string line = crt.ReadLine();
  EXPECT_EQ(line, "ad");  // DEL edits as Backspace does
  EXPECT_EQ(crt.TextAt(1, 6, 12), "Prompt>ad   ");
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 7);
  EXPECT_EQ(crt.ReadKey(), 'X');  // the LF of CR LF was dropped
}

TEST_F(CrtTest, LineReaderCases) {
  const struct {
    const char* keys;
    std::size_t max_length;
    const char* line;
    const char* echo;
  } cases[] = {
      {"hello\n", 255, "hello", "hello"},
      {"\n", 255, "", ""},
      {"\b\babc\r", 255, "abc", "abc"},                // backspace on an empty line does nothing
      {"abcdef\r", 3, "abc", "abc"},                   // typed beyond the limit: refused
      {"abc\x1bxy\r", 255, "xy", "xy"},                // Escape takes back the line
      {"a\tb\x01\r", 255, "ab", "ab"},                 // other control keys are ignored
      {"C:\\\x82T\r", 255, "C:\\\x82T", "C:\\\x82T"},  // code page 437 bytes stay
      {"ab", 255, "ab", "ab"},                         // the keys run out: the line ends
  };
  for (const auto& c : cases) {
    crt.ClrScr();
    crt.PushKeys(c.keys);
    EXPECT_EQ(crt.ReadLine(c.max_length), c.line) << c.keys;
    const std::string echo = c.echo;
    EXPECT_EQ(crt.TextAt(1, 1, static_cast<int>(echo.size()) + 2), echo + "  ") << c.keys;
    EXPECT_EQ(crt.WhereY(), 2) << c.keys;
  }
  // 255 characters fit; the 256th does not.
  crt.ClrScr();
  crt.PushKeys(std::string(300, 'k') + "\r");
  EXPECT_EQ(crt.ReadLine().size(), 255u);
}

TEST_F(CrtTest, BackspaceInTheLineReaderReturnsOverTheWindowEdge) {
  crt.Window(1, 1, 5, 5);
  crt.GotoXY(4, 1);
  crt.PushKeys("abc\b\bZ\r");
  EXPECT_EQ(crt.ReadLine(), "aZ");
  EXPECT_EQ(crt.TextAt(1, 1, 5), "   aZ");
  EXPECT_EQ(crt.TextAt(1, 2, 5), "     ");
}

TEST(Cp437, GlyphsAsUnicode) {
  const std::pair<std::uint8_t, char32_t> cases[] = {
      {'A', U'A'},       {0x01, U'\u263A'}, {0x7F, U'\u2302'}, {0xB0, U'\u2591'}, {0xB1, U'\u2592'},
      {0xB2, U'\u2593'}, {0xB3, U'\u2502'}, {0xBA, U'\u2551'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'},
      {0xD5, U'\u2552'}, {0xBE, U'\u255B'}, {0xDA, U'\u250C'}, {0xDB, U'\u2588'}, {0xDC, U'\u2584'},
      {0xDF, U'\u2580'}, {0xE1, U'\u00DF'}, {0x82, U'\u00E9'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
  };
  for (auto [ch, code_point] : cases) EXPECT_EQ(Cp437ToUnicode(ch), code_point) << int{ch};
}

std::string EncodeUtf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Cp437, EveryCharacterRoundTripsThroughUtf8) {
  for (int ch = 1; ch < 256; ++ch) {
    const std::string back = Utf8ToCp437(EncodeUtf8(Cp437ToUnicode(static_cast<std::uint8_t>(ch))));
    ASSERT_EQ(back.size(), 1u) << ch;
    EXPECT_EQ(static_cast<std::uint8_t>(back[0]), ch) << ch;
  }
}

TEST(Cp437, TextFromUtf8) {
  EXPECT_EQ(Utf8ToCp437("Gr\xC3\xBC\xC3\x9F"
                        "e \xE2\x95\x94\xE2\x95\x90"),
            "Gr\x81\xE1"
            "e \xC9\xCD");
  EXPECT_EQ(Utf8ToCp437("\xCE\xB2"), "\xE1");         // Greek beta drawn as the sharp s
  EXPECT_EQ(Utf8ToCp437("\xE2\x82\xAC"), "?");        // the euro sign has no place
  EXPECT_EQ(Utf8ToCp437("\xF0\x9F\x98\x80!"), "?!");  // neither has an emoji
  EXPECT_EQ(Utf8ToCp437("a\x80"
                        "b"),
            "a?b");                       // a stray continuation byte
  EXPECT_EQ(Utf8ToCp437("a\xC3"), "a?");  // cut short at the end
  EXPECT_EQ(Utf8ToCp437("\xC3"
                        "A"),
            "?A");                           // cut short by a plain byte
  EXPECT_EQ(Utf8ToCp437("\xC0\xAF"), "??");  // an overlong form is no character
  EXPECT_EQ(Utf8ToCp437(std::string("\r\n\0", 3)), std::string("\r\n\0", 3));
}

}  // namespace
}  // namespace mx::platform
