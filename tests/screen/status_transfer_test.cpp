// The status screen through a whole transfer: our sender and our receiver
// over the in-process null modem, each drawing its own screen with the
// callbacks handed to the transfer as the run sequence hands them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/entry.h"
#include "run/program.h"
#include "screen/status_screen.h"
#include "support/null_modem_fixture.h"
#include "support/scratch_files.h"

namespace mx::screen {
namespace {

// Each test gets two programs over one null modem pair: side 0 sends and side 1 receives, and both
// keep their control file and the received file in one temporary directory.
class StatusTransferTest : public ::testing::Test {
 protected:
  StatusTransferTest() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/mx_status_transfer_XXXXXX";
    dir = ::mkdtemp(pattern);
    // The receiver's target directory, which ReceiveBatch is given below as dir + "/in/".
    std::filesystem::create_directories(dir + "/in");
    for (int side = 0; side < 2; ++side) {
      programs[side] = std::make_unique<run::Program>(pair.platform(side), pair.com(side));
      run::Program& p = *programs[side];
      p.settings.SendMode = side == 0;
      p.settings.ModeLetter = side == 0 ? 'S' : 'R';
      p.settings.PortDigit = "1";
      p.settings.ComPort = 1;
      p.settings.PortBase = 0x3F8;
      p.settings.PortIrq = 4;
      p.settings.PortHandle = pair.handle(side);
      p.settings.LineRate = 38400;
      p.settings.ConnectText = "38400";
      p.settings.RingSize = 4096;
      p.settings.HomeDir = dir + "/";
      p.settings.ControlFilePath = dir + "/MORVEX1.CTL";
      p.transfer.ControlFilePath = p.settings.ControlFilePath;
      p.transfer.PortText = "1";
      p.screen.log_mode = true;
      // The lambda captures side by value, so each program's status lines go to its own vector in
      // log_lines.
      p.screen.log_sink = [this, side](std::string_view line) {
        log_lines[side].emplace_back(line);
      };
      // Each screen is drawn once before any transfer starts, and the callbacks attached next
      // update that screen during the transfer.
      DrawStatusScreen(p);
      AttachStatusCallbacks(p);
    }
  }
  ~StatusTransferTest() override { std::filesystem::remove_all(dir); }

  std::string MakeFile(const std::string& name, std::size_t size) {
    const std::string path = dir + "/" + name;
    test::WriteBytes(path, test::RandomBytes(size, 11));
    return path;
  }

  // Window position (x, y) of one side's screen.
  std::string At(int side, int x, int y, int len) {
    // Window coordinates are shifted by 3 columns and 8 rows to give screen coordinates, so
    // At(side, 6, 2, 14) reads screen column 9, row 10.
    return pair.platform(side).crt.TextAt(x + 3, y + 8, len);
  }

  test::NullModemPair pair;
  std::string dir;
  std::unique_ptr<run::Program> programs[2];
  std::vector<std::string> log_lines[2];
};

TEST_F(StatusTransferTest, LastFrameShowsTheWholeFile) {
  const std::string path = MakeFile("DATA.BIN", 50000);
  int send_result = -1;
  bool received = false;
  // One closure runs per side of the pair. The sender's result code and the receiver's success
  // flag are copied out and checked only after both closures have finished.
  pair.RunBoth(
      [&] {
        send_result = protocol::SendFile(programs[0]->transfer, path, 38400, true, pair.handle(0));
      },
      [&] {
        received =
            protocol::ReceiveBatch(programs[1]->transfer, dir + "/in/", 38400, pair.handle(1));
      });
  ASSERT_EQ(send_result, protocol::kSendOk);
  ASSERT_TRUE(received);

  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side == 0 ? "sender" : "receiver");
    platform::Crt& crt = pair.platform(side).crt;
    EXPECT_EQ(At(side, 6, 2, 14), side == 0 ? "Sending......:" : "Getting......:");
    EXPECT_EQ(At(side, 20, 2, 8), "DATA.BIN");
    EXPECT_EQ(At(side, 20, 3, 3), "PTK");
    // The label is followed by the count right-aligned in 8 columns, so 50000 shows as three
    // blanks and then the digits.
    EXPECT_EQ(At(side, 30, 7, 17), std::string(side == 0 ? "Size....:" : "Expected:") + "   50000");
    EXPECT_EQ(At(side, 30, 8, 17), "Bytes...:   50000");
    EXPECT_EQ(At(side, 30, 9, 17), "Compare.:       0");
    EXPECT_EQ(At(side, 20, 9, 5), "100 %");
    // At 100 % every row of the bar column, 10 through 20 at screen column 70, holds the fill
    // character.
    for (int row = 10; row <= 20; ++row) {
      EXPECT_EQ(crt.CellAt(70, row).ch, 0xB2) << "bar row " << row;
    }
    // The screen stayed in its place: no write scrolled it.
    EXPECT_EQ(crt.TextAt(1, 1, 8), "  Morvex");
    EXPECT_EQ(crt.TextAt(1, 24, 17), "   Morvex Version");

    // There must be at least an opening line and a done line, because lines.size() - 2 is read
    // below.
    ASSERT_GE(log_lines[side].size(), 2u);
    // rfind with position 0 returns 0 only when the line starts with the prefix, so this is a
    // starts-with test.
    EXPECT_EQ(log_lines[side].front().rfind(
                  std::string("Morvex COM1: ") + (side == 0 ? "sending" : "receiving"), 0),
              0u)
        << log_lines[side].front();
    const std::vector<std::string>& lines = log_lines[side];
    // The done line is second to last: the sender logs a completion line after it, and the
    // receiver logs one further line after it as well.
    EXPECT_NE(lines[lines.size() - 2].find("DATA.BIN done, 50000 of 50000 bytes, 100 %"),
              std::string::npos)
        << lines[lines.size() - 2];
    if (side == 0) {
      // The sender learns at once that the receiver has the whole file.
      EXPECT_EQ(lines.back(), "Morvex COM1: DATA.BIN complete, 50000 bytes");
    }
  }
}

}  // namespace
}  // namespace mx::screen
