/*
 * Tests the run-sequence steps one at a time on a simulated single serial card: port set-up, the
 * BBS start bytes, the control file version check, the normal end and the pre-setup check. Each
 * case gets a fresh Program from Make, which points MXLOG and MSE at a throwaway directory. That
 * lets a test check screen cells, the transfer log, the bytes the far end received and elapsed
 * virtual time after each step. Steps that end the run are wrapped in ExitLevelOf, which gives the
 * level they ended with. PortSetUp runs first wherever a step talks on the port.
 */
#include "driver/run_sequence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/control_file.h"
#include "run/program.h"
#include "support/exit_level.h"
#include "support/null_modem_fixture.h"
#include "support/test_dir.h"

namespace mx::driver {
namespace {

using mx::test::ExitLevelOf;

namespace fs = std::filesystem;

class RunSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::FreshTestDir("mx_runseq"); }
  // The program is released before the card it was built from, and only then is the directory with
  // the log removed.
  void TearDown() override {
    program_.reset();
    card_.reset();
    fs::remove_all(dir_);
  }

  run::Program& Make(std::map<std::string, std::string> env = {}) {
    // emplace leaves a key the caller already passed alone, so a test can supply its own MXLOG or
    // MSE; otherwise the log and home directory both land in dir_.
    env.emplace("MXLOG", (dir_ / "XFER.LOG").string());
    env.emplace("MSE", dir_.string());
    // The previous program goes before its card is replaced, so no program outlives the card it
    // was built on; a reference from an earlier Make must not be used after the next one.
    program_.reset();
    card_ = std::make_unique<test::SingleCard>(platform::UartConfig{}, std::move(env), 8192);
    program_ = std::make_unique<run::Program>(card_->platform, card_->com);
    // The driver is initialised before any step asks it to open a port.
    card_->com.ComInit();
    run::RunSettings& settings = program_->settings;
    // These settings stand for a port 1 run at 2400 bps with a 2048-byte ring; each test changes
    // only what it needs.
    settings.PortDigit = "1";
    settings.ComPort = 1;
    settings.RingSize = 2048;
    settings.LineRate = 2400;
    return *program_;
  }

  // Reads the whole log in binary, so the "\r\n" pairs survive; a missing log reads as an empty
  // string.
  std::string Log() const {
    std::ifstream in(dir_ / "XFER.LOG", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  platform::Crt& crt() { return card_->platform.crt; }
  std::uint64_t NowUs() { return card_->clock.NowUs(); }

  fs::path dir_;
  std::unique_ptr<test::SingleCard> card_;
  std::unique_ptr<run::Program> program_;
};

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST_F(RunSequenceTest, PortSetUpOpensTheDefaultPortOrFailsLoudly) {
  run::Program& program = Make();
  PortSetUp(program);
  // A handle of 0 means no port was opened, as the -P0 case below shows.
  ASSERT_NE(program.settings.PortHandle, 0);
  const serial::PortRecord& port = card_->com.Port(program.settings.PortHandle);
  EXPECT_EQ(port.Base, 0x3F8);
  EXPECT_EQ(port.Irq, 4);
  // The status screen shows the port as it was opened.
  EXPECT_EQ(program.settings.PortBase, 0x3F8);
  EXPECT_EQ(program.settings.PortIrq, 4);
  // The rate the driver was set to comes from settings.LineRate (2400).
  EXPECT_EQ(card_->com.ComGetRate(program.settings.PortHandle), 2400);

  // An override to an address where no UART answers: the port error box.
  run::Program& other = Make();
  // The override is hex text with a leading $; the error text below prints it back as four digits,
  // $02E8.
  other.settings.BaseOverride = "$2E8";
  EXPECT_EQ(ExitLevelOf([&] { PortSetUp(other); }), 1);
  EXPECT_EQ(crt().TextAt(27, 5, 26), " Communication Port Error ");
  const std::string reason = " COM1 not opened: no UART answers at $02E8, IRQ 4 ";
  EXPECT_EQ(crt().TextAt(5, 6, static_cast<int>(reason.size())), reason);
  // The settings take the override even though the open failed, so the error screen can show where
  // the run looked.
  EXPECT_EQ(other.settings.PortBase, 0x2E8);
  EXPECT_EQ(other.settings.PortIrq, 4);

  // No port named (-PX or -P0): level 0, nothing shown, nothing opened.
  run::Program& local = Make();
  // ComPort 0 is the no-port case: PortSetUp ends the run at level 0 with nothing shown and
  // nothing opened.
  local.settings.ComPort = 0;
  EXPECT_EQ(ExitLevelOf([&] { PortSetUp(local); }), 0);
  EXPECT_EQ(local.settings.PortHandle, 0);
}

TEST_F(RunSequenceTest, BbsStartBytes) {
  // Only mode "SE", in capitals, puts an "S" before the newline and carriage return; "se", "ON"
  // and anything else send just "\n\r".
  const std::pair<std::string, std::string> cases[] = {
      {"SE", "S\n\r"},
      {"ON", "\n\r"},
      {"se", "\n\r"},
      {"XY", "\n\r"},
  };
  for (const auto& [mode, sent] : cases) {
    SCOPED_TRACE(mode);
    run::Program& program = Make();
    PortSetUp(program);
    card_->FarModem(true, true);
    card_->Settle();
    const std::uint64_t start_us = NowUs();
    BbsStart(program, mode);
    // Each start waits at least 200 ms of virtual time before it returns.
    EXPECT_GE(NowUs() - start_us, 200000u);
    EXPECT_EQ(card_->FarReceived(), Bytes(sent));
  }
  // Only "off", "OFF" and the empty text turn the start off; mixed case such as "Off" still counts
  // as wanted.
  for (const char* mode : {"off", "OFF", ""}) EXPECT_FALSE(BbsStartWanted(mode)) << mode;
  for (const char* mode : {"ON", "SE", "Off", "se"}) EXPECT_TRUE(BbsStartWanted(mode)) << mode;
}

TEST_F(RunSequenceTest, BbsStartWithoutCarrierIsAFatalEnd) {
  run::Program& program = Make();
  PortSetUp(program);
  const std::uint16_t handle = program.settings.PortHandle;
  // A log line is written first so the test can see the fatal end cut the log back to a bare
  // "\r\n".
  std::ofstream(dir_ / "XFER.LOG", std::ios::binary) << "\r\nS  1 2400 bps    64 2048 A -1 \r\n";
  card_->FarModem(false, true);
  card_->Settle();
  // Unlike the cases above, BbsStart here does not return; it ends the run at level 1 and shows
  // the level box on row 4.
  EXPECT_EQ(ExitLevelOf([&] { BbsStart(program, "ON"); }), 1);
  EXPECT_EQ(crt().TextAt(1, 4, 31), "\xBA Morvex: DOS Error Level = 1 \xBA");
  EXPECT_EQ(Log(), "\r\n");
  EXPECT_FALSE(card_->com.Port(handle).IsOpen);  // the fatal end closed it
  // Only the purge's break went out: no start bytes.
  for (const std::uint8_t byte : card_->FarReceived()) EXPECT_NE(byte, '\n');
}

TEST_F(RunSequenceTest, VersionCheck) {
  {
    run::Program& program = Make();
    PortSetUp(program);
    // With the control file's version equal to kCtlVersion the check returns and nothing goes out
    // on the line.
    program.settings.CtlVersion = std::string(kCtlVersion);
    card_->FarModem(true, true);
    card_->Settle();
    VersionCheck(program);  // returns
    EXPECT_TRUE(card_->FarReceived().empty());
  }
  run::Program& program = Make();
  PortSetUp(program);
  const std::uint16_t handle = program.settings.PortHandle;
  program.settings.CtlVersion = "MX010192";
  card_->FarModem(true, true);
  card_->Settle();
  const std::uint64_t start_us = NowUs();
  // The mismatch ends the run at level 1 only after the waits counted below, so the virtual clock
  // must advance at least 22.32 s in all.
  EXPECT_EQ(ExitLevelOf([&] { VersionCheck(program); }), 1);
  // 8 s, 5 s, six remote lines of 220 ms each and the 8 s error box.
  EXPECT_GE(NowUs() - start_us, 8000000u + 5000000u + 6 * 220000u + 8000000u);

  // The far end receives thirteen 0x18 bytes, a NUL and "\n\r", then each warning line followed by
  // "\n\r".
  std::string expected = std::string(13, '\x18') + std::string(1, '\0') + "\n\r";
  for (const std::string& line : VersionWarningLines()) expected += line + "\n\r";
  const std::vector<std::uint8_t> received = card_->FarReceived();
  EXPECT_EQ(std::string(received.begin(), received.end()), expected);
  EXPECT_FALSE(card_->com.Port(handle).IsOpen);
  EXPECT_EQ(crt().TextAt(28, 5, 25), " Old Morvexx.ctl Version ");
  const std::string wrong = "              Wrong \"MORVEXX.CTL\" File, Use \"MORVEX SETUP\"  ";
  // One cell more than the text is read, so the cell after the message must be blank.
  EXPECT_EQ(crt().TextAt(5, 6, static_cast<int>(wrong.size()) + 1), wrong + " ");
}

TEST_F(RunSequenceTest, VersionCheckSendsNothingWithoutCarrier) {
  run::Program& program = Make();
  PortSetUp(program);
  // An empty version also counts as a mismatch; without carrier the check still ends at level 1
  // but sends no bytes at all.
  program.settings.CtlVersion = "";
  card_->FarModem(false, true);
  card_->Settle();
  EXPECT_EQ(ExitLevelOf([&] { VersionCheck(program); }), 1);
  EXPECT_TRUE(card_->FarReceived().empty());
}

TEST_F(RunSequenceTest, NormalEnd) {
  // ok, and whether a send batch that lost files keeps its log.
  const std::pair<bool, bool> cases[] = {{true, false}, {false, false}, {false, true}};
  for (const auto& [ok, keep_log] : cases) {
    SCOPED_TRACE(testing::Message() << ok << keep_log);
    run::Program& program = Make();
    PortSetUp(program);
    const std::uint16_t handle = program.settings.PortHandle;
    std::ofstream(dir_ / "XFER.LOG", std::ios::binary) << "\r\nR  1 2400 bps    64 2048 A -1 \r\n";
    // A window and a hidden cursor are set first, so the checks below prove NormalEnd puts back
    // the cursor row (6), the attribute (0x0F) and the normal cursor shape.
    crt().Window(4, 9, 75, 22);
    crt().SetCursorShape(platform::CursorShape::kHidden);
    program.settings.TransferOk = ok;
    program.settings.KeepLog = keep_log;
    // The level is 0 for a good transfer and 1 otherwise; the port is closed either way.
    EXPECT_EQ(ExitLevelOf([&] { NormalEnd(program); }), ok ? 0 : 1);
    EXPECT_EQ(crt().TextAt(1, 4, 31),
              std::string("\xBA Morvex: DOS Error Level = ") + (ok ? "0" : "1") + " \xBA");
    EXPECT_EQ(crt().WhereY(), 6);
    EXPECT_EQ(crt().TextAttr(), 0x0F);
    EXPECT_EQ(crt().cursor_shape(), platform::CursorShape::kNormal);
    EXPECT_FALSE(card_->com.Port(handle).IsOpen);
    // Only a failed transfer empties the log, unless it was a send batch
    // that lost files.
    EXPECT_EQ(Log(), ok || keep_log ? "\r\nR  1 2400 bps    64 2048 A -1 \r\n" : "\r\n");
  }
}

TEST_F(RunSequenceTest, PreSetupCheckShowsTheSearchResult) {
  run::Program& program = Make();
  // MORVEX.EXE exists and MORVEX1.CTL does not, so the search shows one OK line and one NOT line.
  std::ofstream(dir_ / "MORVEX.EXE") << "x";
  // "y" and Enter answer the proceed question, so PreSetupCheck returns instead of ending the run.
  crt().PushKeys("y\r");
  const std::uint64_t start_us = NowUs();
  PreSetupCheck(program);
  EXPECT_GE(NowUs() - start_us, 5000000u);
  // The home path gets a backslash appended, and the control file name is built from it plus the
  // port digit: "1" gives home + "MORVEX1.CTL".
  const std::string home = dir_.string() + "\\";
  EXPECT_EQ(program.settings.ControlFilePath, home + "MORVEX1.CTL");
  // The found line is cut to 77 characters, so a long test directory is compared only as far as
  // the screen shows it.
  const std::string found = ("  MSE Environment Found, MSE=" + home).substr(0, 77);
  EXPECT_EQ(crt().TextAt(4, 8, static_cast<int>(found.size())), found);
  EXPECT_EQ(crt().TextAt(4, 11, 28), "  MORVEX1.CTL .... NOT .... ");
  EXPECT_EQ(crt().TextAt(4, 12, 41), "  MORVEX.EXE ..... OK ..... Found, EXIST!");
  EXPECT_EQ(crt().AttrAt(4, 12), 0x1F);
  EXPECT_EQ(crt().TextAt(4, 16, 57), "  Based on the results above, do you want proceed <Y/n) >");
  EXPECT_EQ(crt().CellAt(3, 6).ch, 0xD5);
  EXPECT_EQ(crt().AttrAt(3, 6), 11);
  // The search bar: ten dark-shade blocks after the 56-character caption.
  EXPECT_EQ(kSearchCaption.size(), 56u);

  run::Program& again = Make();
  // "n" and Enter decline, which ends the run at level 1 with the abort text in the box.
  crt().PushKeys("n\r");
  EXPECT_EQ(ExitLevelOf([&] { PreSetupCheck(again); }), 1);
  EXPECT_EQ(crt().TextAt(5, 6, 52), "                     Setup Aborted on Users Request ");
}

}  // namespace
}  // namespace mx::driver
