/*
 * Draws the program's fixed text-mode screens through the platform's Crt: frames written cell by
 * cell, foot bars on rows 24 and 25, the two help pages, the setup header and the product window.
 * FootBar and HelpPage first make the whole screen the window, so their rows are screen rows
 * whatever the caller had set. A help page is drawn, framed, given its shade bar on row 25, and
 * then blocks until Enter. AboutWindow builds on SetupHeader without its title rows, inside the
 * shaded band that the header's rules enclose.
 */
#include "screen/windows.h"

#include <string>

#include "platform/platform.h"

namespace mx::screen {
namespace {

using platform::Cell;
using platform::Crt;

using namespace platform::colour;
// The ASCII carriage return, which ReadKey returns for Enter.
constexpr int kEnterKey = 13;
constexpr char kMediumShade = '\xB1';  // ▒
constexpr char kDoubleRule = '\xCD';   // ═

// The widest a foot bar pads to: column 80 of row 25 stays untouched, so the
// bar never scrolls the screen.
constexpr std::size_t kBarWidth = 79;

// Pads with blanks up to kBarWidth: a 33-character text gets 46 blanks and ends at column 79. Text
// of 79 or more characters is written unpadded.
void FootBar(Crt& crt, std::string_view text, int row, int foreground, int background) {
  crt.Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  crt.GotoXY(1, row);
  crt.TextColor(foreground);
  crt.TextBackground(background);
  crt.Write(text);
  if (text.size() < kBarWidth) crt.Write(std::string(kBarWidth - text.size(), ' '));
  // Setting the window again homes the cursor; the bar leaves it on its own
  // row, where the caller moves it on from.
  const int x = crt.WhereX();
  const int y = crt.WhereY();
  crt.Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  crt.GotoXY(x, y);
  crt.TextColor(kWhite);
  crt.TextBackground(kBlack);
}

// One help-page line and the foreground colour it is written in.
struct HelpLine {
  std::string_view text;
  int colour;
};

// Rows 3 and 4 of both pages carry the product banner.
constexpr std::string_view kBannerLine1 = "  Morvex<Tm> PTK Protocol, Version 3.00.1P\xE1";
constexpr std::string_view kBannerLine2 = "  Batch file transfers over serial lines, COM1 to COM8";

constexpr HelpLine kHelpPage1[] = {
    {"     ", kWhite},
    {"     ", kWhite},
    {kBannerLine1, kWhite},
    {kBannerLine2, kWhite},
    {"       ", kWhite},
    {"  External Parameters are :  ", kYellow},
    {"           ", kYellow},
    {"  MORVEX SETUPx <x=portnumber> Will force Morvex in the Setup mode. ", kWhite},
    {"  MORVEX S/R <-PPort> <-BBaudrate -C if Locked> <Path [Optional] Filename(s)>", kWhite},
    {"  MORVEX S/R <-PPort> <-B0> <Last Parameter, see above> [Abarated Mode]", kWhite},
    {"  Example > MORVEX S -P2 -B0 D:\\*.ZIP A:\\*.SYS C:\\OPUS\\MORVEX.ARJ", kWhite},
    {"  Or MORVEX S -P2 <-B2400 or -C2400> @MY.CTL <- this file as a \"SEND\" CTL file.", kWhite},
    {"", kWhite},
    {"  Example for SETUPn sequence :                                        ", kWhite},
    {"  MORVEX SETUP3 Will create an MORVEX3.CTL File only for port 3 [ COM3 ].", kWhite},
    {"  You can do this for each port seperated.                     ", kWhite},
    {"", kWhite},
    {"  Morvex baudrate range from [ 75 - 115200 Bps ].", kYellow},
    {"", kYellow},
    {"  Morvex will NOT use CRC but PTK, PTK or Packet Trace Keeping is better and ", kWhite},
    {"  Faster, Morvex Async Routines are special abarated for this purpose.", kWhite},
    {"  Remember to make for each port a MORVEXn.CTL File.", kWhite},
};

constexpr HelpLine kHelpPage2[] = {
    {"     ", kWhite},
    {"     ", kWhite},
    {kBannerLine1, kWhite},
    {kBannerLine2, kWhite},
    {"  Internal Control File Version Number #MX010193#", kWhite},
    {" ", kYellow},
    {"  Morvex can handle up to 8 Communication Ports, Batch File transfers.", kWhite},
    {"  Full PTK Check to be sure the data will be Transfered ERROR FREE and FAST.", kWhite},
};

// Five shade cells, the words, then tail shade cells. " Press [ Return ] For next page " is 32
// characters, so 5 + 32 + 42 = 79, which is the full bar width and needs no padding; the exit text
// is 26 characters with a tail of 48, also 79.
std::string ShadeBarText(std::string_view words, std::size_t tail) {
  return std::string(5, kMediumShade) + std::string(words) + std::string(tail, kMediumShade);
}

template <std::size_t N>
void HelpPage(platform::Platform& platform, std::string_view title, const HelpLine (&lines)[N],
              std::string_view bar) {
  Crt& crt = platform.crt;
  crt.ClrScr();
  crt.TextBackground(kBlue);
  // Rows 1 to 24 only, so clearing never touches row 25, where the message bar goes.
  crt.Window(1, 1, 80, 24);
  crt.ClrScr();
  FrameWindow(crt, 1, 1, 80, 24, 15, 14, title);
  // The frame shows alone for a moment before the page's text replaces it.
  platform.DelayMs(50);
  crt.ClrScr();
  crt.TextBackground(kBlue);
  crt.Window(1, 1, 80, 24);
  crt.ClrScr();

  // WriteLn starts each line at column 1 of row 1 onward, on cells the frame is about to cover;
  // the lines begin with blanks, so only those blanks are lost.
  for (const HelpLine& line : lines) {
    crt.TextColor(line.colour);
    crt.WriteLn(line.text);
  }

  crt.TextBackground(kBlack);
  crt.TextColor(kWhite);
  // The frame is drawn again because the clear and the text have erased it.
  FrameWindow(crt, 1, 1, 80, 24, 15, 14, title);
  MessageBar(crt, bar);

  crt.TextColor(kBlack);
  crt.SetCursorShape(platform::CursorShape::kHidden);
  // Any other key is read and thrown away.
  while (crt.ReadKey() != kEnterKey) {
  }
}

}  // namespace

void FrameWindow(Crt& crt, int left, int top, int right, int bottom, std::uint8_t frame_attr,
                 std::uint8_t title_attr, std::string_view title) {
  // Corners go first, then the horizontal runs, then the vertical sides, each between the corners.
  const int width = right - left + 1;
  const auto put = [&crt](int x, int y, std::uint8_t ch, std::uint8_t attr) {
    crt.PutCell(x, y, Cell{ch, attr});
  };

  put(left, top, kFrameTopLeft, frame_attr);
  put(left, bottom, kFrameBottomLeft, frame_attr);
  for (int x = left + 1; x < right; ++x) {
    put(x, top, kFrameHorizontal, frame_attr);
    put(x, bottom, kFrameHorizontal, frame_attr);
  }
  put(right, top, kFrameTopRight, frame_attr);
  put(right, bottom, kFrameBottomRight, frame_attr);
  for (int y = top + 1; y < bottom; ++y) {
    put(left, y, kFrameVertical, frame_attr);
    put(right, y, kFrameVertical, frame_attr);
  }

  // With a width under 3 there is no inside for a title, so only the frame is drawn.
  if (title.empty() || width < 3) return;
  // Cutting to width - 2 keeps the title off the corners. A 24-character title on a frame from 1
  // to 80 starts at 1 + (80 - 24) / 2 = 29 and ends at column 52.
  const std::string_view shown = title.substr(0, static_cast<std::size_t>(width - 2));
  const int start = left + (width - static_cast<int>(shown.size())) / 2;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    put(start + static_cast<int>(i), top, static_cast<std::uint8_t>(shown[i]), title_attr);
  }
}

void MessageBar(Crt& crt, std::string_view text) {
  FootBar(crt, text, 25, kBlack, kLightGrey);
}

void HintBar(Crt& crt, std::string_view text) {
  FootBar(crt, text, 24, kYellow, kBlue);
}

void HelpWindow(platform::Platform& platform, int page) {
  // Any page number other than 1 shows page 2.
  if (page == 1) {
    HelpPage(platform, " Morvex Help Window (1) ", kHelpPage1,
             ShadeBarText(" Press [ Return ] For next page ", 42));
  } else {
    HelpPage(platform, " Morvex Help Window (2) ", kHelpPage2,
             ShadeBarText(" Press [ Return ] to Exit ", 48));
  }
}

void HelpWindows(platform::Platform& platform) {
  HelpWindow(platform, 1);
  HelpWindow(platform, 2);
}

void ShadeBackground(Crt& crt) {
  crt.ClrScr();
  crt.TextColor(kBlack);
  crt.TextBackground(kLightGrey);
  crt.GotoXY(1, 4);
  // 18 rows of 80 cells, written as one run that wraps from row to row, fill rows 4 to 21.
  crt.Write(std::string(18 * 80, kMediumShade));
}

void SetupHeader(Crt& crt, bool with_pattern, bool with_title) {
  if (with_pattern) {
    ShadeBackground(crt);
  } else {
    crt.ClrScr();
  }
  crt.TextColor(kYellow);
  crt.TextBackground(kBlack);
  if (with_title) {
    crt.GotoXY(1, 1);
    crt.Write("  Morvex Version ");
    crt.Write(kVersionText);
    crt.Write(", Universal Morvex Level - 1, Configuration Setup ");
    crt.GotoXY(1, 2);
    crt.Write("  Batch file transfers over serial lines, PTK protocol");
  }
  crt.TextColor(kLightBlue);
  crt.GotoXY(1, 3);
  crt.Write(std::string(80, kDoubleRule));
  // The rules on rows 3 and 22 bound the shaded band of rows 4 to 21.
  crt.GotoXY(1, 22);
  crt.Write(std::string(80, kDoubleRule));
  crt.TextColor(kWhite);
}

void AboutWindow(Crt& crt) {
  static constexpr std::string_view kAboutText[] = {
      "  Morvex Version 3.00.1P\xE1, Universal Morvex Level - 1",
      "",
      "  Batch file transfers between two copies of Morvex over a serial",
      "  line, with a 32-bit Packet Trace Keeping check on every block.",
      "",
      "  The control file for this port has been written. Start a transfer",
      "  with  MORVEX S -Pn -Bnnnnn files  or  MORVEX R -Pn -Bnnnnn path.",
      "",
      "  Run MORVEX SETUPn again to change the settings of port n.",
  };

  SetupHeader(crt, true, false);
  // The frame and the blanking below are drawn on light grey, so the window's inside stands out
  // from the shade.
  crt.TextBackground(kLightGrey);
  FrameWindow(crt, 3, 6, 72, 18, 11, 14, " Morvex<Tm> PTK Protocol ");
  crt.TextColor(kWhite);
  // Blanks the inside of the frame, columns 4 to 71 of rows 7 to 17, so that no shade shows
  // through between the text lines.
  for (int row = 7; row <= 17; ++row) {
    crt.GotoXY(4, row);
    crt.Write(std::string(68, ' '));
  }
  crt.TextColor(kBlack);
  // The nine lines fill rows 8 to 16, leaving a blank row inside the frame above and below them.
  int row = 8;
  for (std::string_view line : kAboutText) {
    crt.GotoXY(4, row++);
    crt.Write(line);
  }
  crt.TextColor(kWhite);
  crt.TextBackground(kBlack);
  // Row 24 lies below the lower rule, so later output does not cover the window.
  crt.GotoXY(1, 24);
}

}  // namespace mx::screen
