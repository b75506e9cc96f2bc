/*
 * Tests two readers of the command line. DetectSetup decides whether the first parameter asks for
 * setup and returns the port character it names. ParseTransferLine turns a send or receive line
 * into the run's settings and reports the first problem it finds. Each case builds a Platform
 * whose DOS parameters are the case's list; for ParseTransferLine, the port character and the LCK
 * text are first placed in the settings. A final table checks UpperModeLetter on plain letters and
 * high bytes.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace mx::driver {
namespace {

TEST(DetectSetupTest, Table) {
  struct Case {
    std::vector<std::string> params;
    SetupRequest request;
    std::string port;
  };
  // Only the first parameter is examined, and only its first six characters: SETUP in one case
  // throughout, followed by one port character. Five letters with nothing after them gives
  // kMissingPort; a mixed case or a shorter word gives kNone and leaves port empty.
  const Case cases[] = {
      {{"SETUP3"}, SetupRequest::kSetup, "3"},
      {{"setup35"}, SetupRequest::kSetup, "3"},  // only 6 characters looked at
      {{"SETUPX"}, SetupRequest::kSetup, "X"},
      {{"SETUP"}, SetupRequest::kMissingPort, ""},
      {{"setup", "-P1"}, SetupRequest::kMissingPort, ""},
      {{"Setup3"}, SetupRequest::kNone, ""},  // no other mix of cases
      {{"SETuP3"}, SetupRequest::kNone, ""},
      {{"SETU"}, SetupRequest::kNone, ""},
      {{"S", "-P1"}, SetupRequest::kNone, ""},
      {{}, SetupRequest::kNone, ""},
  };
  for (const Case& c : cases) {
    platform::VirtualClock clock;
    platform::PlatformConfig config;
    config.dos.params = c.params;
    platform::Platform platform(clock, std::move(config));
    std::string port;
    EXPECT_EQ(DetectSetup(platform.dos, port), c.request) << ::testing::PrintToString(c.params);
    EXPECT_EQ(port, c.port) << ::testing::PrintToString(c.params);
  }
}

TEST(ParseTransferLineTest, Table) {
  struct Case {
    std::vector<std::string> params;
    std::string locked_rate;  // the "LCK=" value
    ParseResult result;
    bool send = false;
    char mode = 0;
    std::uint16_t port = 0;
    bool locked = false;
    std::int32_t rate = 0;
    std::string connect;
    std::string arg;
    std::string receive_dir;
  };
  // At most six characters after -B are read: 1152009 gives 115200, $960 reads as hex 0x960 =
  // 2400, and non-numeric text such as 2400x gives rate 0 while still parsing OK. An LCK of
  // exactly "0" leaves the line unlocked; any other LCK text, even empty or "0 ", locks it, takes
  // the rate from LCK (57600, or 0) and keeps the -C value only as connect text. The port
  // character X gives port 0.
  const Case cases[] = {
      {{"r", "-P2", "-B2400", "C:\\IN\\"},
       "0",
       ParseResult::kOk,
       false,
       'R',
       2,
       false,
       2400,
       "2400",
       "C:\\IN\\",
       "C:\\IN\\"},
      {{"r", "-P2", "-B2400", "C:\\IN"},
       "0",
       ParseResult::kOk,
       false,
       'R',
       2,
       false,
       2400,
       "2400",
       "C:\\IN",
       "C:\\"},
      {{"r", "-P2", "-B2400"}, "0", ParseResult::kOk, false, 'R', 2, false, 2400, "2400", "", "."},
      {{"X", "-P2", "-B2400"}, "0", ParseResult::kOk, false, 'X', 2, false, 2400, "2400", "", "."},
      {{"s", "-P3", "-b115200", "FILE.ZIP"},
       "0",
       ParseResult::kOk,
       true,
       'S',
       3,
       false,
       115200,
       "115200",
       "FILE.ZIP",
       "."},
      {{"S", "-P3", "-B1152009", "A"},
       "0",
       ParseResult::kOk,
       true,
       'S',
       3,
       false,
       115200,
       "115200",
       "A",
       "."},  // only six digits read
      {{"s", "-P3", "-B0", "F"}, "0", ParseResult::kOk, true, 'S', 3, false, 0, "0", "F", "."},
      {{"s", "-P3", "-B50", "F"}, "0", ParseResult::kOk, true, 'S', 3, false, 50, "50", "F", "."},
      {{"s", "-P3", "-B2400x", "F"},
       "0",
       ParseResult::kOk,
       true,
       'S',
       3,
       false,
       0,
       "2400x",
       "F",
       "."},
      {{"s", "-P3", "-B$960", "F"},
       "0",
       ParseResult::kOk,
       true,
       'S',
       3,
       false,
       2400,
       "$960",
       "F",
       "."},
      {{"S", "-P1", "-C14400", "FILE.ZIP"},
       "57600",
       ParseResult::kOk,
       true,
       'S',
       1,
       true,
       57600,
       "14400",
       "FILE.ZIP",
       "."},
      {{"S", "-P1", "-C9600", "F"}, "", ParseResult::kOk, true, 'S', 1, true, 0, "9600", "F", "."},
      {{"S", "-P1", "-C9600", "F"},
       "0 ",
       ParseResult::kOk,
       true,
       'S',
       1,
       true,
       0,
       "9600",
       "F",
       "."},
      {{"\x84", "-PX", "-B2400", "D:\\*.ZIP"},
       "0",
       ParseResult::kOk,
       false,
       '\x8E',
       0,
       false,
       2400,
       "2400",
       "D:\\*.ZIP",
       "D:\\"},
      // A long host path is kept whole: its directory, not an ancestor.
      {{"R", "-P1", "-B2400", "/srv/" + std::string(300, 'r') + "/in/"},
       "0",
       ParseResult::kOk,
       false,
       'R',
       1,
       false,
       2400,
       "2400",
       "/srv/" + std::string(300, 'r') + "/in/",
       "/srv/" + std::string(300, 'r') + "/in/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params) + " LCK=" + c.locked_rate);
    platform::VirtualClock clock;
    platform::PlatformConfig config;
    config.dos.params = c.params;
    platform::Platform platform(clock, std::move(config));
    run::RunSettings settings;
    // PortDigit is the character after -P, so every row must have at least two parameters.
    settings.PortDigit = c.params[1].substr(2, 1);
    settings.LockedRateText = c.locked_rate;
    // ASSERT stops a row whose parse fails before its fields are compared.
    ASSERT_EQ(ParseTransferLine(platform.dos, settings), c.result);
    EXPECT_EQ(settings.SendMode, c.send);
    EXPECT_EQ(settings.ModeLetter, c.mode);
    EXPECT_EQ(settings.ComPort, c.port);
    EXPECT_EQ(settings.Locked, c.locked);
    EXPECT_EQ(settings.LineRate, c.rate);
    EXPECT_EQ(settings.ConnectText, c.connect);
    EXPECT_EQ(settings.TransferArg, c.arg);
    EXPECT_EQ(settings.ReceiveDir, c.receive_dir);
  }
}

TEST(ParseTransferLineTest, FailuresInTheOrderOfTheParse) {
  struct Case {
    std::vector<std::string> params;
    std::string locked_rate;
    ParseResult result;
  };
  // The rows fix the order of the checks. The rate parameter is checked first: it is missing, is
  // -B on a locked line, or is -C (including -C0) on an unlocked one. Next comes the 115200 limit,
  // and only then the port, so -P9 fails as kPortTooHigh only once the rate is good.
  const Case cases[] = {
      {{"s", "-P3", "-b115201", "F"}, "0", ParseResult::kRateTooHigh},
      {{"S", "-P1", "-B14400", "F"}, "57600", ParseResult::kMissingConnect},
      {{"S", "-P1", "-C0", "F"}, "57600", ParseResult::kMissingConnect},
      {{"S", "-P1"}, "57600", ParseResult::kMissingConnect},
      {{"S", "-P9", "-B2400"}, "0", ParseResult::kPortTooHigh},
      // The checks run in the order of the parse.
      {{"S", "-P9"}, "0", ParseResult::kMissingRate},
      {{"S", "-P9", "-C2400"}, "0", ParseResult::kMissingRate},
      {{"S", "-P1", "-B14400"}, "200000", ParseResult::kMissingConnect},
      {{"S", "-P9", "-B200000"}, "0", ParseResult::kRateTooHigh},
  };
  for (const Case& c : cases) {
    platform::VirtualClock clock;
    platform::PlatformConfig config;
    config.dos.params = c.params;
    platform::Platform platform(clock, std::move(config));
    run::RunSettings settings;
    settings.PortDigit = c.params[1].substr(2, 1);
    settings.LockedRateText = c.locked_rate;
    EXPECT_EQ(ParseTransferLine(platform.dos, settings), c.result)
        << ::testing::PrintToString(c.params) << " LCK=" << c.locked_rate;
  }
}

TEST(UpperModeLetterTest, LettersAndCodePage437) {
  // ASCII letters are upper-cased and other ASCII characters are left as they are. The high-byte
  // rows pin the code page 437 mapping named in the test, including one byte that stays unchanged.
  const std::pair<char, char> cases[] = {
      {'s', 'S'},       {'z', 'Z'},       {'R', 'R'},       {'1', '1'},       {'\x84', '\x8E'},
      {'\x81', '\x9A'}, {'\x94', '\x99'}, {'\x86', '\x8F'}, {'\x91', '\x92'}, {'\x82', '\x90'},
      {'\xA4', '\xA5'}, {'\x87', '\x80'}, {'\xE1', '\xE1'},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UpperModeLetter(in), out) << int(in);
}

}  // namespace
}  // namespace mx::driver
