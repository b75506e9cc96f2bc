/*
 * Checks the full-screen status display against a cell-by-cell model of its map, then the
 * callbacks that update it during a transfer. ExpectedScreen paints characters and attributes at
 * 1-based screen positions, and Differences lists where the Crt's cells disagree. StatusScreenTest
 * builds a clock, Platform, ComDriver and run::Program in declaration order, fixes the run
 * settings, and keeps the control file in a fresh temp directory. Each test calls DrawStatusScreen
 * first, then sets fields of program.status and calls FileCallback or ProgressCallback.
 * LogModeTest turns log mode on and collects the plain lines through log_sink; the screen is still
 * drawn alongside.
 */
#include "screen/status_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/program.h"
#include "serial/com.h"

namespace mx::screen {
namespace {

// Attributes of the screen map.
constexpr std::uint8_t kPattern = 0x79;      // light blue on light grey
// Each attribute is a PC text-mode byte: the high nibble is the background, the low nibble the
// foreground.
constexpr std::uint8_t kBlackOnGrey = 0x70;  // top and bottom lines
constexpr std::uint8_t kFrame = 0x0F;        // white on black
constexpr std::uint8_t kTitle = 0x0E;        // yellow on black
constexpr std::uint8_t kGreyOnBlue = 0x17;
constexpr std::uint8_t kBlackOnBlue = 0x10;
constexpr std::uint8_t kLabel = 0x1E;  // yellow on blue
constexpr std::uint8_t kValue = 0x1F;  // white on blue
constexpr std::uint8_t kLightCyanOnBlue = 0x1B;
// The four state boxes use these looks. At first draw only Wait has the active look and the other
// three are idle.
constexpr std::uint8_t kIdleLook = 0x71;    // blue on light grey
constexpr std::uint8_t kActiveLook = 0x30;  // black on cyan

using Screen = std::array<std::array<platform::Cell, 80>, 25>;

// The screen as the map describes it, painted at screen positions.
class ExpectedScreen {
 public:
  // The map's background before any window is drawn. Any cell DrawStatusScreen leaves alone must
  // still match this pattern, and row 25 must stay blank in kFrame.
  ExpectedScreen() {
    for (int row = 1; row <= 24; ++row) {
      for (int col = 1; col <= 80; ++col) {
        const std::uint8_t ch = (col == 1 || col == 80) ? 0xB2 : 0xB1;
        Set(col, row, ch, kPattern);
      }
    }
    for (int col = 1; col <= 80; ++col) Set(col, 25, ' ', kFrame);
  }
  // Writes one cell per byte with no wrapping. Bytes are taken as character codes, so the
  // code-page characters in the map's strings pass through unchanged.
  void Text(int col, int row, std::string_view text, std::uint8_t attr) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      Set(col + static_cast<int>(i), row, static_cast<std::uint8_t>(text[i]), attr);
    }
  }
  // Both bounds are inclusive, so Fill(5, 5, 75, 5, ...) covers 71 cells of row 5.
  void Fill(int left, int top, int right, int bottom, std::uint8_t ch, std::uint8_t attr) {
    for (int row = top; row <= bottom; ++row) {
      for (int col = left; col <= right; ++col) Set(col, row, ch, attr);
    }
  }
  // Corners, horizontal edges and vertical edges each get their own character, all in kFrame. The
  // title is then written over the top edge starting at title_col, in kTitle.
  void Frame(int left, int top, int right, int bottom, std::string_view title, int title_col) {
    Set(left, top, 0xD5, kFrame);
    Set(right, top, 0xB8, kFrame);
    Set(left, bottom, 0xD4, kFrame);
    Set(right, bottom, 0xBE, kFrame);
    for (int col = left + 1; col < right; ++col) {
      Set(col, top, 0xCD, kFrame);
      Set(col, bottom, 0xCD, kFrame);
    }
    for (int row = top + 1; row < bottom; ++row) {
      Set(left, row, 0xB3, kFrame);
      Set(right, row, 0xB3, kFrame);
    }
    Text(title_col, top, title, kTitle);
  }
  const Screen& cells() const { return cells_; }

 private:
  // Turns 1-based column and row into array indices. Callers must stay within 1-80 and 1-25,
  // because std::array's operator[] does not check.
  void Set(int col, int row, std::uint8_t ch, std::uint8_t attr) {
    cells_[row - 1][col - 1] = platform::Cell{ch, attr};
  }
  Screen cells_{};
};

// Differences between the drawn screen and the expected one, one line each.
std::string Differences(const platform::Crt& crt, const ExpectedScreen& expected) {
  // Returns an empty string when the screens agree, so EXPECT_EQ(..., "") prints the list of
  // differences only when a test fails.
  std::ostringstream out;
  int shown = 0;
  for (int row = 1; row <= 25; ++row) {
    for (int col = 1; col <= 80; ++col) {
      const platform::Cell want = expected.cells()[row - 1][col - 1];
      const platform::Cell got = crt.CellAt(col, row);
      if (want.ch != got.ch || want.attr != got.attr) {
        // At most 20 mismatches are listed; the rest are only counted. With 25 mismatches this
        // gives 20 lines plus "5 more".
        if (++shown <= 20) {
          // int{} makes each byte print as a number rather than a character, and std::dec at the
          // end of the line restores decimal for the coordinates on the next line.
          out << "(" << col << "," << row << ") want 0x" << std::hex << int{want.ch} << "/0x"
              << int{want.attr} << " got 0x" << int{got.ch} << "/0x" << int{got.attr} << std::dec
              << "\n";
        }
      }
    }
  }
  if (shown > 20) out << (shown - 20) << " more\n";
  return out.str();
}

// One separator character, used between the fields of the top, bottom and mode lines.
std::string Bar3() {
  return "\xB3";
}

class StatusScreenTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: clock, platform, com, program. That order is what lets
  // each constructor take the ones before it.
  StatusScreenTest() : platform(clock, Config()), com(platform), program(platform, com) {
    char pattern[] = "/tmp/mx_status_XXXXXX";
    dir = ::mkdtemp(pattern);
    run::RunSettings& s = program.settings;
    s.PortDigit = "1";
    s.ComPort = 1;
    // The mode line shows this base in decimal: 0x3F8 appears as "Address-1016".
    s.PortBase = 0x3F8;
    s.PortIrq = 4;
    s.SendMode = false;
    s.ModeLetter = 'R';
    s.LineRate = 38400;
    s.ConnectText = "38400";
    s.RingSize = 4096;
    s.HomeDir = dir + "/";
    s.ControlFilePath = dir + "/MORVEX1.CTL";
    // Off, so DrawStatusScreen paints the screen and does not decide log mode from the environment
    // (see DecidedFromTheEnvironmentWhenNotSet).
    program.screen.log_mode = false;
  }
  ~StatusScreenTest() override { std::filesystem::remove_all(dir); }

  // The command line the run sees, and an explicitly empty environment. Tests that need a variable
  // add it with SetEnv.
  static platform::PlatformConfig Config() {
    platform::PlatformConfig config;
    config.dos.params = {"R", "-P1", "-B38400", "C:\\UPLOADS\\"};
    config.dos.env = std::map<std::string, std::string>{};
    return config;
  }

  // Written in binary mode so the CR LF line ends reach the control-file reader unchanged.
  void WriteControlFile(const std::string& text) {
    std::ofstream(program.settings.ControlFilePath, std::ios::binary) << text;
  }

  // The screen after DrawStatusScreen as the map gives it.
  ExpectedScreen Expected() const {
    const run::RunSettings& s = program.settings;
    ExpectedScreen e;
    // The top line is padded to 79 columns, so column 80 keeps the background pattern whatever the
    // connect text is.
    std::string top(kTitleText);
    top += Bar3() + " Connect : " + s.ConnectText;
    top.resize(79, ' ');
    e.Text(1, 1, top, kBlackOnGrey);
    e.Text(1, 24,
           "   Morvex Version 3.00.1P\xE1" + Bar3() + " Press \"ESC\" to Abort " + Bar3() +
               " Multitasker : Non Detected   ",
           kBlackOnGrey);

    e.Frame(4, 3, 76, 6, "  Extra Information  ", 30);
    // The mode line fills columns 5 through 75, which is 71 cells.
    std::string mode_line = ModeLine(s);
    mode_line.resize(71, ' ');
    e.Text(5, 4, mode_line, kGreyOnBlue);
    e.Fill(5, 5, 75, 5, ' ', kGreyOnBlue);

    // The blue window area spans columns 4-75 and rows 9-22. The frame drawn next covers column 76
    // and rows 8 and 22 on top of it.
    e.Fill(4, 9, 75, 22, ' ', kBlackOnBlue);
    e.Frame(4, 8, 76, 22, " Transfer Status ", 32);

    e.Text(9, 10, "Take Decision:", kLabel);
    e.Text(23, 10, "Undecided Protocol mode", kValue);
    e.Text(9, 11, "Transport....:", kLabel);
    e.Text(9, 12, "Time Duration:", kLabel);
    e.Text(33, 12, "PTP Len.:", kLabel);
    e.Text(9, 13, "Elapsed Time.:", kLabel);
    // ShowBps takes precedence over ShowCps. Only the efficiency label is followed by " %" at
    // column 51.
    e.Text(33, 13, s.ShowBps ? "BPS Rate:" : s.ShowCps ? "CPS Rate:" : "EFF Rate:", kLabel);
    if (!s.ShowBps && !s.ShowCps) e.Text(51, 13, " %", kLabel);
    e.Text(9, 14, "PTK Errors...:", kLabel);
    e.Text(33, 14, "Decided.: ", kLabel);
    e.Text(43, 14, "   Idle   ", kValue);
    e.Text(9, 15, s.SendMode ? "I/O Buffers..:" : "Hold Buffer..:", kLabel);
    // A receiving run shows "0     " (six columns) as its hold buffer. A sending run shows the
    // ring size under the I/O Buffers label.
    e.Text(23, 15, s.SendMode ? std::to_string(s.RingSize) : "0     ", kValue);
    e.Text(33, 15, s.SendMode ? "Size....:" : "Expected:", kLabel);
    e.Text(9, 16, "Uart Rate....:", kLabel);
    e.Text(23, 16, std::to_string(s.LineRate), kValue);
    e.Text(33, 16, "Bytes...:", kLabel);
    e.Text(9, 17, "Progess Bar..:", kLabel);
    e.Text(23, 17, "      ", kValue);
    e.Text(33, 17, "Compare.:", kLabel);
    e.Text(9, 19, "Remote Morvex:", kLabel);
    e.Text(23, 19, "Information Unkown ", kValue);
    e.Text(9, 20, "Last Message.:", kLabel);
    e.Text(23, 20, "Morvex:", kValue);
    if (s.SendMode) {
      e.Text(30, 20, " Outbound Sync state, Attempt >", kLightCyanOnBlue);
      e.Text(61, 20, "1", kValue);
    } else {
      e.Text(30, 20, " Wait for Inbound Sync state.  ", kLightCyanOnBlue);
    }

    // Four boxes at columns 56-66, rows 10-18, with a box-drawing separator row between each pair.
    const std::string dash9(9, '\xC4');
    e.Text(56, 10, "\xDA" + dash9 + "\xBF", kGreyOnBlue);
    for (int row = 11; row <= 17; row += 2) e.Text(56, row, "\xB3   N/A   \xB3", kGreyOnBlue);
    for (int row = 12; row <= 16; row += 2) e.Text(56, row, "\xC3" + dash9 + "\xB4", kGreyOnBlue);
    e.Text(56, 18, "\xC0" + dash9 + "\xD9", kGreyOnBlue);
    e.Text(57, 11, "  Flow   ", kIdleLook);
    e.Text(57, 13, "  Write  ", kIdleLook);
    e.Text(57, 15, "  Read   ", kIdleLook);
    e.Text(57, 17, "  Wait   ", kActiveLook);

    // The progress bar's box spans columns 69-72. Rows 10 to 20 are its 11 empty cells, two
    // characters wide.
    e.Text(69, 9, "\xDA\xC4\xC4\xBF", kGreyOnBlue);
    for (int row = 10; row <= 20; ++row) e.Text(69, row, "\xB3\xB1\xB1\xB3", kGreyOnBlue);
    e.Text(69, 21, "\xC0\xC4\xC4\xD9", kGreyOnBlue);
    return e;
  }

  // Text of window position (x, y), len characters.
  std::string At(int x, int y, int len) { return platform.crt.TextAt(x + 3, y + 8, len); }
  std::uint8_t AttrOf(int x, int y) { return platform.crt.AttrAt(x + 3, y + 8); }

  // Starts a new file: StartTick is taken now, so the elapsed time later shown by ProgressCallback
  // counts from this call. EstimatedSeconds 125 is shown as "02:05".
  void StartFile(const std::string& name, std::int32_t size) {
    protocol::TransferStatus& st = program.status;
    st.DisplayName = name;
    st.TotalSize = size;
    st.StartOffset = 0;
    st.BytesMoved = 0;
    st.FileMode = protocol::kFileNew;
    st.CheckName = "PTK";
    st.EstimatedSeconds = 125;
    st.StartTick = platform.Ticks();
    FileCallback(program);
  }

  // Moves the virtual clock in microseconds, truncated toward zero. 74.6 becomes 74,600,000.
  void AdvanceSeconds(double seconds) { clock.Advance(static_cast<std::uint64_t>(seconds * 1e6)); }

  platform::VirtualClock clock;
  platform::Platform platform;
  serial::ComDriver com;
  run::Program program;
  std::string dir;
};

// Before each draw the whole screen is cleared with background 4. Any cell the draw fails to paint
// then shows up as a difference instead of passing by chance.
TEST_F(StatusScreenTest, SnapshotsMatchTheScreenMap) {
  struct Case {
    const char* name;
    bool send;
    bool show_cps, show_bps;
    bool fifo;
  };
  const std::vector<Case> cases = {
      {"receiving, efficiency", false, false, false, false},
      {"receiving, characters per second", false, true, false, true},
      {"sending, bits per second", true, false, true, false},
      {"sending, efficiency", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program.settings.SendMode = c.send;
    program.settings.ModeLetter = c.send ? 'S' : 'R';
    program.settings.ShowCps = c.show_cps;
    program.settings.ShowBps = c.show_bps;
    program.settings.FifoShown = c.fifo;
    // Whatever was on the screen before goes.
    platform.crt.Window(1, 1, 80, 25);
    platform.crt.TextBackground(4);
    platform.crt.ClrScr();
    DrawStatusScreen(program);
    EXPECT_EQ(Differences(platform.crt, Expected()), "");
    // The status window stays active; the cursor is hidden.
    EXPECT_EQ(platform.crt.WindowLeft(), 4);
    EXPECT_EQ(platform.crt.WindowTop(), 9);
    EXPECT_EQ(platform.crt.WindowRight(), 75);
    EXPECT_EQ(platform.crt.WindowBottom(), 22);
    EXPECT_EQ(platform.crt.cursor_shape(), platform::CursorShape::kHidden);
  }
}

TEST_F(StatusScreenTest, ModeLineShowsTheOpenedPortAndIsCutAtSeventy) {
  run::RunSettings& s = program.settings;
  EXPECT_EQ(ModeLine(s), "  Receive Mode " + Bar3() + " R " + Bar3() + " Port 1 " + Bar3() +
                             " Address-1016 " + Bar3() + " IRQ Line-4 " + Bar3() + " FBUFF-OFF");
  // The default settings give 67 characters, within the 70-character limit.
  EXPECT_EQ(ModeLine(s).size(), 67u);
  s.SendMode = true;
  s.ModeLetter = 'S';
  s.PortDigit = "2";
  s.ComPort = 2;
  s.FifoShown = true;
  s.PortBase = 0x2E8;
  s.PortIrq = 5;
  // 0x2E8 shows as 744, and FifoShown switches the last field to FBUFF-ON.
  EXPECT_EQ(ModeLine(s), "  Transmit Mode " + Bar3() + " S " + Bar3() + " Port 2 " + Bar3() +
                             " Address-744 " + Bar3() + " IRQ Line-5 " + Bar3() + " FBUFF-ON");
  // A 20-character port digit pushes the line past 70 characters, so the check confirms it is cut
  // to exactly 70.
  s.PortDigit = std::string(20, '9');
  EXPECT_EQ(ModeLine(s).size(), 70u);
}

TEST_F(StatusScreenTest, TopAndBottomLinesKeepTheirColumns) {
  program.settings.ConnectText = "115200";
  program.settings.MultitaskerName = "Windows/386 ";
  DrawStatusScreen(program);
  // The connect text ends by column 79; column 80 keeps the pattern.
  EXPECT_EQ(platform.crt.TextAt(62, 1, 18), Bar3() + " Connect : 115200");
  EXPECT_EQ(platform.crt.CellAt(80, 1).ch, 0xB2);
  EXPECT_EQ(platform.crt.AttrAt(80, 1), kPattern);
  EXPECT_EQ(platform.crt.TextAt(51, 24, 30), " Multitasker : Windows/386    ");
  // An overlong name cannot push the bottom line into a scroll.
  program.settings.MultitaskerName = "A multitasker with a long name";
  DrawStatusScreen(program);
  EXPECT_EQ(platform.crt.TextAt(1, 1, 8), "  Morvex");
  // The name is cut after 12 characters ("A multitaske") and blanks fill the line to column 80, so
  // nothing is written past the end of row 24.
  EXPECT_EQ(platform.crt.TextAt(66, 24, 15), "A multitaske   ");
  // Row 25 unchanged shows that no scroll took place.
  EXPECT_EQ(platform.crt.CellAt(1, 25).ch, ' ');
  EXPECT_EQ(platform.crt.AttrAt(1, 25), kFrame);
}

TEST_F(StatusScreenTest, DrawingRestartsTheTransferLog) {
  const std::string log = dir + "/XFER.LOG";
  // A log from an earlier run, named by MXLOG. After the draw only a single CR LF remains.
  std::ofstream(log) << "S  100 2400 bps    64 2048 OLD.ZIP -1 \r\n";
  platform.dos.SetEnv("MXLOG", log);
  DrawStatusScreen(program);
  std::ifstream in(log, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "\r\n");
}

TEST_F(StatusScreenTest, FileCallbackFields) {
  DrawStatusScreen(program);
  protocol::TransferStatus& st = program.status;
  st.DisplayName = "FILE.ZIP";
  st.TotalSize = 10000;
  // Negative offsets go in here, to check that FileCallback writes them back as 0 before showing
  // them.
  st.StartOffset = -5;
  st.BytesMoved = -1;
  st.FileMode = protocol::kFileNew;
  st.CheckName = "PTK";
  st.EstimatedSeconds = 125;
  st.ErrorCount = 3;
  st.Message = "Morvex: hello";
  FileCallback(program);

  EXPECT_EQ(At(6, 2, 14), "Getting......:");
  EXPECT_EQ(AttrOf(6, 2), kLabel);
  EXPECT_EQ(At(20, 2, 23), "FILE.ZIP   ( New File )");
  EXPECT_EQ(AttrOf(20, 2), kValue);
  // The name line switches attributes: the name is a value, "   (" and ")" are labels, and the
  // file-mode text is a value again.
  EXPECT_EQ(AttrOf(28, 2), kLabel);  // "   ("
  EXPECT_EQ(AttrOf(32, 2), kValue);  // " New File "
  EXPECT_EQ(AttrOf(42, 2), kLabel);  // ")"
  // The rest of the 33 blanked columns.
  EXPECT_EQ(At(43, 2, 10), std::string(10, ' '));
  EXPECT_EQ(At(20, 3, 3), "PTK");
  EXPECT_EQ(At(20, 4, 5), "02:05");
  EXPECT_EQ(At(20, 5, 5), "00:00");
  EXPECT_EQ(At(20, 6, 1), "3");
  // Row 7 is the file size, right-aligned in 7 columns. Row 8 is the bytes moved.
  EXPECT_EQ(At(40, 7, 7), "  10000");
  // Negative offsets are set to 0 before they are shown.
  EXPECT_EQ(st.StartOffset, 0);
  EXPECT_EQ(st.BytesMoved, 0);
  EXPECT_EQ(At(40, 8, 7), "      0");
  EXPECT_EQ(At(20, 12, 43), "Morvex: hello" + std::string(30, ' '));
  EXPECT_EQ(AttrOf(20, 12), kValue);
  // The message is shown once and then cleared, so a later callback does not write it again.
  EXPECT_EQ(st.Message, "");
  // Values are high intensity; the attribute is left low.
  EXPECT_EQ(AttrOf(20, 3), kValue);
  // Values are written white on blue, but the callback leaves the text attribute at grey on blue
  // (0x17).
  EXPECT_EQ(platform.crt.TextAttr(), 0x17);

  program.settings.SendMode = true;
  FileCallback(program);
  EXPECT_EQ(At(6, 2, 14), "Sending......:");
}

TEST_F(StatusScreenTest, FileModes) {
  DrawStatusScreen(program);
  struct Case {
    std::uint8_t mode;
    const char* line;
    const char* duration;
  };
  const std::vector<Case> cases = {
      {0, "A.TXT   ( New File )", "02:05"},
      {1, "A.TXT   ( Recover File )", "02:05"},
      {2, "A.TXT   ( Next File )", "00:00  "},
      {7, "A.TXT   ()", "02:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.mode});
    protocol::TransferStatus& st = program.status;
    st.DisplayName = "A.TXT";
    st.FileMode = c.mode;
    st.EstimatedSeconds = 125;
    // A longer duration text earlier shows that "00:00  " blanks it.
    platform.crt.GotoXY(20, 4);
    platform.crt.Write("99:99xx");
    FileCallback(program);
    const std::string line = c.line;
    EXPECT_EQ(At(20, 2, static_cast<int>(line.size())), line);
    EXPECT_EQ(At(20, 4, static_cast<int>(std::string(c.duration).size())), c.duration);
  }
}

TEST_F(StatusScreenTest, LongNamesAreWrittenInFullAndOnlyThirtyThreeColumnsBlanked) {
  DrawStatusScreen(program);
  protocol::TransferStatus& st = program.status;
  const std::string long_name = "A_LONG_NAME_OF_THIRTY_SIX_CHARS.ZIPX";
  ASSERT_EQ(long_name.size(), 36u);
  st.DisplayName = long_name;
  FileCallback(program);
  // The 36-character name is written in full, so the whole line ends at x 20 + 51 - 1.
  EXPECT_EQ(At(20, 2, 36 + 15), long_name + "   ( New File )");

  st.DisplayName = "B.TXT";
  FileCallback(program);
  EXPECT_EQ(At(20, 2, 20), "B.TXT   ( New File )");
  // x 40 to 52 are inside the 33 blanked columns (20 + 33 = 53), so they are blank.
  EXPECT_EQ(At(40, 2, 13), std::string(13, ' '));
  // From column 20 + 33 on, the tail of the longer line stays.
  EXPECT_EQ(At(53, 2, 9), (long_name + "   ( New File )").substr(33, 9));
}

TEST_F(StatusScreenTest, MessageIsShownOnceThenLeftAlone) {
  DrawStatusScreen(program);
  protocol::TransferStatus& st = program.status;
  st.TotalSize = 100;
  st.Message = "Morvex: first message that is long";
  FileCallback(program);
  EXPECT_EQ(st.Message, "");
  // A direct writer's text on the row stays through callbacks without one.
  platform.crt.GotoXY(20, 12);
  platform.crt.Write("Morvex: direct");
  ProgressCallback(program);
  FileCallback(program);
  // Neither callback had a message, so the row keeps the direct writer's 14 characters over the
  // start of the earlier message.
  EXPECT_EQ(At(20, 12, 34), "Morvex: directmessage that is long");
  // A shorter message blanks the 43 columns first.
  st.Message = "Morvex: x";
  ProgressCallback(program);
  EXPECT_EQ(At(20, 12, 43), "Morvex: x" + std::string(34, ' '));
  EXPECT_EQ(st.Message, "");
}

TEST_F(StatusScreenTest, ProgressCallbackFields) {
  DrawStatusScreen(program);
  StartFile("DATA.BIN", 100000);
  protocol::TransferStatus& st = program.status;
  st.BlockLength = 1024;
  st.ErrorCount = 2;
  // About 1358 ticks, and 1358 div 18 = 75 seconds, shown as "01:15".
  AdvanceSeconds(74.6);      // about 1358 ticks: 75 seconds as ticks div 18
  st.BytesMoved = 75 * 300;  // 300 bytes per second on a 38400 line
  ProgressCallback(program);

  EXPECT_EQ(At(20, 5, 5), "01:15");
  EXPECT_EQ(At(20, 6, 1), "2");
  // The block length, right-aligned in 5 columns at window x 42 on the PTP Len. row.
  EXPECT_EQ(At(42, 4, 5), " 1024");
  // Efficiency: (300 + 10) * 100 / 3840 = 8.
  EXPECT_EQ(At(42, 5, 5), "    8");
  EXPECT_EQ(At(40, 8, 7), "  22500");
  // Remaining bytes: 100000 - 0 - 22500 = 77500. The percentage 22500 / 100000 gives 22.
  EXPECT_EQ(At(40, 9, 7), "  77500");
  EXPECT_EQ(At(20, 9, 2), "22");
  EXPECT_EQ(At(23, 9, 2), " %");
  // 0.225 x 11 = 2.5: two cells lit.
  EXPECT_EQ(platform.crt.CellAt(70, 20).ch, 0xB2);
  EXPECT_EQ(platform.crt.CellAt(70, 19).ch, 0xB2);
  EXPECT_EQ(platform.crt.CellAt(70, 18).ch, 0xB1);
  EXPECT_EQ(platform.crt.TextAttr(), 0x17);

  // Negative offsets: shown and kept as 0.
  st.StartOffset = -100;
  st.BytesMoved = -3;
  ProgressCallback(program);
  EXPECT_EQ(st.StartOffset, 0);
  EXPECT_EQ(st.BytesMoved, 0);
  EXPECT_EQ(At(40, 8, 7), "      0");
  // With both offsets clamped to 0, all 100000 bytes are still to come.
  EXPECT_EQ(At(40, 9, 7), " 100000");

  // Resumed at 50000 with 50000 more moved: the whole file, full bar, 100 %.
  st.StartOffset = 50000;
  st.BytesMoved = 50000;
  ProgressCallback(program);
  EXPECT_EQ(At(40, 8, 7), " 100000");
  EXPECT_EQ(At(40, 9, 7), "      0");
  EXPECT_EQ(At(20, 9, 5), "100 %");
  // Rows 10 to 20 are all 11 cells of the bar.
  for (int row = 10; row <= 20; ++row) EXPECT_EQ(platform.crt.CellAt(70, row).ch, 0xB2) << row;
}

// Each case builds its own Platform and Program from the case's command line. Both the control
// file and the connect-rate option are then read fresh for that run and not carried from an
// earlier one.
TEST_F(StatusScreenTest, RateFigureFollowsTheControlFileAndTheConnectRate) {
  struct Case {
    const char* control;
    std::vector<std::string> params;
    const char* figure;
  };
  // 10 seconds, 1000 bytes per second measured: c = 1110.
  const std::vector<Case> cases = {
      {"CALC_THROUGHPUT=C\r\n", {"R", "-P1", "-B38400"}, " 1110"},
      {"CALC_THROUGHPUT=B\r\n", {"R", "-P1", "-B38400"}, "11100"},
      {"CALC_THROUGHPUT=E\r\n", {"R", "-P1", "-B38400"}, "   28"},  // 111000 / 3840
      {"CALC_THROUGHPUT=c\r\n", {"R", "-P1", "-B38400"}, "   28"},
      {"", {"R", "-P1", "-C14400"}, "   77"},  // the connect rate: 111000 / 1440
      {"", {"R", "-P1", "-C5"}, "    0"},      // under 10 bit/s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    platform::PlatformConfig config = Config();
    config.dos.params = c.params;
    platform::VirtualClock run_clock;
    platform::Platform run_platform(run_clock, config);
    serial::ComDriver run_com(run_platform);
    run::Program run(run_platform, run_com);
    run.settings = program.settings;
    run.screen.log_mode = false;
    WriteControlFile(c.control);
    DrawStatusScreen(run);
    run.status.TotalSize = 100000;
    run.status.StartTick = run_platform.Ticks();
    FileCallback(run);
    // 10.1 s is about 183 ticks, and 183 div 18 = 10 seconds. 10000 bytes over 10 seconds is 1000
    // bytes per second.
    run_clock.Advance(10'100'000);
    run.status.BytesMoved = 10000;
    ProgressCallback(run);
    // Screen (45, 13) is window x 42 on the rate row. The figure is right-aligned in 5 columns.
    EXPECT_EQ(run_platform.crt.TextAt(45, 13, 5), c.figure);
  }
}

TEST_F(StatusScreenTest, CallbacksAreHandedToTheTransfer) {
  DrawStatusScreen(program);
  // From here the transfer context holds the status callbacks. Each call below goes through the
  // context and ends up on the same screen.
  AttachStatusCallbacks(program);
  protocol::TransferContext& ctx = program.transfer;
  program.status.DisplayName = "X.BIN";
  program.status.TotalSize = 10000;
  ctx.FileCallback();
  EXPECT_EQ(At(20, 2, 5), "X.BIN");
  program.status.BytesMoved = 5000;
  ctx.ProgressCallback();
  EXPECT_EQ(At(40, 8, 7), "   5000");
  // Position equal to size puts the error mark in the top cell, screen row 10. FillBarCallback
  // then paints over it.
  ctx.MarkBarCallback(10000, 10000);
  EXPECT_EQ(platform.crt.CellAt(70, 10).ch, 0xDB);
  ctx.FillBarCallback();
  EXPECT_EQ(platform.crt.CellAt(70, 10).ch, 0xB2);
  ctx.ClearBarCallback();
  // ClearBarCallback empties the bottom cell (screen row 20) and blanks the six-column percentage
  // field.
  EXPECT_EQ(platform.crt.CellAt(70, 20).ch, 0xB1);
  EXPECT_EQ(At(20, 9, 6), "      ");
}

// --- MXSCREEN=log ---

class LogModeTest : public StatusScreenTest {
 protected:
  LogModeTest() {
    program.screen.log_mode = true;
    // Lines are collected here and not written to standard error. The screen is still drawn as
    // usual.
    program.screen.log_sink = [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::vector<std::string> lines;
};

TEST_F(LogModeTest, LinesWhenAFileStartsMovesAndEnds) {
  DrawStatusScreen(program);
  StartFile("DATA.BIN", 100000);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Morvex COM1: receiving DATA.BIN, 100000 bytes, new file");

  protocol::TransferStatus& st = program.status;
  st.BytesMoved = 2000;
  AdvanceSeconds(1);
  ProgressCallback(program);
  // At one second no progress line is due yet.
  EXPECT_EQ(lines.size(), 1u);  // not yet: every few seconds

  AdvanceSeconds(5);
  st.BytesMoved = 30000;
  st.ErrorCount = 1;
  ProgressCallback(program);
  ASSERT_EQ(lines.size(), 2u);
  // 6 seconds (109 ticks div 18), 5000 B/s: c = 5110, efficiency 133.
  EXPECT_EQ(lines[1],
            "Morvex COM1: DATA.BIN 30000 of 100000 bytes, 30 %, efficiency 133 %, 1 errors, 00:06");

  st.BytesMoved = 100000;
  ProgressCallback(program);
  ASSERT_EQ(lines.size(), 3u);
  // Only the start of the done line is checked, from position 0, so whatever follows "100 %" is
  // left open.
  EXPECT_EQ(lines[2].rfind("Morvex COM1: DATA.BIN done, 100000 of 100000 bytes, 100 %", 0), 0u)
      << lines[2];
  // After the end, nothing more for this file; the header step that ends
  // without a file does not announce it again.
  ProgressCallback(program);
  FileCallback(program);
  // Once a file is done, more progress calls, and a file callback with the same name, add no line.
  EXPECT_EQ(lines.size(), 3u);
  // The screen is kept all the same.
  EXPECT_EQ(At(40, 8, 7), " 100000");
}

TEST_F(LogModeTest, SkippedResumedAndUnfinishedFiles) {
  program.settings.SendMode = true;
  DrawStatusScreen(program);
  protocol::TransferStatus& st = program.status;
  st.DisplayName = "OLD.ZIP";
  st.TotalSize = 500;
  st.FileMode = protocol::kFileSkipped;
  // The message text shown after "skipped:" is the message without its "Morvex: " prefix and
  // trailing blanks.
  st.Message = "Morvex: File is already complete ";
  FileCallback(program);
  ProgressCallback(program);
  st.DisplayName = "PART.ZIP";
  st.TotalSize = 9000;
  st.StartOffset = 4096;
  st.FileMode = protocol::kFileResumed;
  FileCallback(program);
  st.BytesMoved = 1000;
  st.Message = "Morvex: Timeout         ";
  ProgressCallback(program);
  // BytesMoved of 0 after the failure line produces no second line for PART.ZIP.
  st.BytesMoved = 0;  // cleared for the next file before it is named
  ProgressCallback(program);
  st.DisplayName = "NEXT.ZIP";
  st.TotalSize = 10;
  st.StartOffset = 0;
  st.FileMode = protocol::kFileNew;
  FileCallback(program);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Morvex COM1: sending OLD.ZIP, 500 bytes, skipped: File is already complete");
  EXPECT_EQ(lines[1], "Morvex COM1: sending PART.ZIP, 9000 bytes, resumed at 4096");
  // 4096 resumed plus 1000 moved gives 5096. Only the text after "Morvex: " is kept as the reason.
  EXPECT_EQ(lines[2], "Morvex COM1: PART.ZIP failed at 5096 of 9000 bytes: Timeout");
  EXPECT_EQ(lines[3], "Morvex COM1: sending NEXT.ZIP, 10 bytes, new file");
}

TEST_F(LogModeTest, FilesTheReceiverRefusesOnTheSendingSide) {
  program.settings.SendMode = true;
  DrawStatusScreen(program);
  protocol::TransferStatus& st = program.status;
  // Refused at the offer: the file callback never names it.
  st.DisplayName = "HAVE.ZIP";
  st.TotalSize = 700;
  st.Message = "Morvex: Remote Rufused File";
  // HAVE.ZIP is never announced by FileCallback, yet a progress call that carries a refusal
  // message still logs it as sending, then skipped.
  ProgressCallback(program);
  // Refused after its data (at the end of file).
  StartFile("LATE.ZIP", 300);
  st.BytesMoved = 300;
  st.Message = "Morvex: Remote Refused File    ";
  ProgressCallback(program);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Morvex COM1: sending HAVE.ZIP, 700 bytes, skipped: Remote Rufused File");
  EXPECT_EQ(lines[1], "Morvex COM1: sending LATE.ZIP, 300 bytes, new file");
  EXPECT_EQ(lines[2].rfind("Morvex COM1: LATE.ZIP done, 300 of 300 bytes", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Morvex COM1: LATE.ZIP skipped: Remote Refused File");
}

TEST_F(LogModeTest, BatchFilesThatAreNotSent) {
  program.settings.SendMode = true;
  DrawStatusScreen(program);
  protocol::TransferStatus& st = program.status;
  StartFile("readme", 10);
  st.BytesMoved = 10;
  st.Message = "Morvex: File Transfer completed";
  // lines[0] and lines[1] come from readme's start and this call and are not checked; lines[2] is
  // its completion line.
  ProgressCallback(program);
  // The batch's own ends call the file callback, then the progress one.
  for (const std::string message :
       {"Morvex: Name already sent in this batch", "Morvex: No file found for *.ARJ"}) {
    st.Message = message;
    FileCallback(program);
    ProgressCallback(program);
  }
  // Found, but too large to be offered: named once, however often the
  // progress callback comes.
  st.DisplayName = "HUGE.ISO";
  st.Message = "Morvex: File too large for the protocol";
  // Two progress calls with the same name and message give a single "not sent" line.
  ProgressCallback(program);
  ProgressCallback(program);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "Morvex COM1: readme complete, 10 bytes");
  EXPECT_EQ(lines[3], "Morvex COM1: not sent: Name already sent in this batch");
  EXPECT_EQ(lines[4], "Morvex COM1: not sent: No file found for *.ARJ");
  EXPECT_EQ(lines[5], "Morvex COM1: not sent: HUGE.ISO: File too large for the protocol");
}

TEST_F(LogModeTest, HowTheLastFileAndTheRunEnded) {
  struct Case {
    const char* name;
    std::int32_t moved;      // of 100 bytes
    std::string message;     // the protocol's last message
    std::string end_reason;  // an abort's plain line
    int level;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"complete, level 0",
       100,
       "",
       "",
       0,
       {"DATA.BIN complete, 100 bytes", "run ended with exit level 0"}},
      {"whole file, failed run",
       100,
       "Morvex: Disk write error   ",
       "",
       1,
       {"DATA.BIN failed at 100 of 100 bytes: Disk write error", "run ended with exit level 1"}},
      {"aborted",
       40,
       "Morvex: PTK Error at >40",
       "Transfer aborted: Carrier Lost.",
       1,
       {"DATA.BIN failed at 40 of 100 bytes: Transfer aborted: Carrier Lost.",
        "run ended with exit level 1"}},
      {"last message",
       40,
       "Morvex: Timeout >40",
       "",
       1,
       {"DATA.BIN failed at 40 of 100 bytes: Timeout >40", "run ended with exit level 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // Log state is reset for each case, so one case's file cannot affect the next one's end lines.
    program.screen.log = {};
    DrawStatusScreen(program);
    StartFile("DATA.BIN", 100);
    program.status.BytesMoved = c.moved;
    ProgressCallback(program);
    program.status.Message = c.message;
    program.screen.log.end_reason = c.end_reason;
    // When end_reason is set, it replaces the last protocol message as the failure reason, as the
    // "aborted" case shows.
    LogRunEnd(program, c.level);
    ASSERT_GE(lines.size(), 2u);
    const std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(tail[0], "Morvex COM1: " + c.expected[0]);
    EXPECT_EQ(tail[1], "Morvex COM1: " + c.expected[1]);
  }
  // A run that ended before any file, or before its port was known.
  lines.clear();
  program.screen.log = {};
  // With no port digit, the prefix is "Morvex:" alone, without "COM1".
  program.settings.PortDigit.clear();
  LogRunEnd(program, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"Morvex: run ended with exit level 1"});
  // Without MXSCREEN=log nothing is written.
  lines.clear();
  program.screen.log_mode = false;
  LogRunEnd(program, 0);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogModeTest, LinesCarryNoControlCharacters) {
  DrawStatusScreen(program);
  StartFile(
      "\x1B[2J\x8E"
      "RGER\x07.TXT",
      10);
  ASSERT_EQ(lines.size(), 1u);
  // The escape and bell bytes come out as '?', and the high byte 0x8E as a two-byte sequence, so
  // the line can hold no terminal control code.
  EXPECT_EQ(lines[0], "Morvex COM1: receiving ?[2J\xC3\x84RGER?.TXT, 10 bytes, new file");
}

TEST_F(LogModeTest, PlainLinesGoToStandardErrorByDefault) {
  program.screen.log_sink = nullptr;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // fd 2 is saved, pointed at the pipe during the callback, then restored before reading. The one
  // short line fits in the pipe's buffer, so the write cannot block.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  StartFile("A.TXT", 1);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  char buffer[256] = {};
  const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer - 1);
  ::close(pipe_fds[0]);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
            "Morvex COM1: receiving A.TXT, 1 bytes, new file\n");
}

TEST_F(LogModeTest, DecidedFromTheEnvironmentWhenNotSet) {
  // With log_mode reset, DrawStatusScreen decides it from MXSCREEN in the run's environment: "log"
  // turns it on and "none" turns it off.
  program.screen.log_mode.reset();
  platform.dos.SetEnv("MXSCREEN", "log");
  DrawStatusScreen(program);
  EXPECT_EQ(program.screen.log_mode, true);

  program.screen.log_mode.reset();
  platform.dos.SetEnv("MXSCREEN", "none");
  DrawStatusScreen(program);
  EXPECT_EQ(program.screen.log_mode, false);
}

}  // namespace
}  // namespace mx::screen
