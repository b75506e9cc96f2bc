/*
 * Tests the reading of the per-port control file. ApplyControlLines turns KEY=value lines into run
 * settings, ApplyOverride applies an override text over a default number, and VersionWarningLines
 * builds a warning box. Through the ProgramTest fixture, DownloadDirectory and ReadControlFile
 * read the file named by settings.ControlFilePath from disk. Keys match only at the start of a
 * line and only in upper case, and a later line for the same key replaces an earlier one.
 */
#include "driver/control_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/exit_level.h"
#include "support/program_fixture.h"

namespace mx::driver {
namespace {

using test::ProgramTest;

// Starts from default RunSettings, so each case shows only what its lines change.
run::RunSettings Apply(const std::vector<std::string>& lines) {
  run::RunSettings settings;
  ApplyControlLines(lines, settings);
  return settings;
}

TEST(ApplyControlLinesTest, RingSize) {
  // RBUFF=0, an unreadable value, a missing key and a key that fails to match all leave 2048. A
  // leading $ marks hex, so $1000 is 4096.
  const std::pair<std::vector<std::string>, std::uint16_t> cases[] = {
      {{"RBUFF=0"}, 2048},
      {{"RBUFF=4096"}, 4096},
      {{"RBUFF=70000"}, 4464},   // the low 16 bits
      {{"RBUFF=40000"}, 40000},  // the driver cuts it to 32767
      {{"RBUFF=65536"}, 2048},   // low 16 bits 0: no ring at all would be useless
      {{"RBUFF=$1000"}, 4096},
      {{"RBUFF=X"}, 2048},
      {{}, 2048},
      {{"RBUFF=1024", "RBUFF=8192"}, 8192},  // the last occurrence wins
      {{" RBUFF=1024"}, 2048},               // leading blank: no key
      {{"rbuff=1024"}, 2048},                // keys are case-sensitive
  };
  for (const auto& [lines, ring] : cases) {
    EXPECT_EQ(Apply(lines).RingSize, ring) << ::testing::PrintToString(lines);
  }
}

TEST(ApplyControlLinesTest, SwitchesAndTexts) {
  {
    // DosVerify's default of -1 is distinct from the 0 and 1 that DOS_VER can set.
    const run::RunSettings s = Apply({});
    EXPECT_EQ(s.LockedRateText, "");  // absent: locked at rate 0
    EXPECT_FALSE(s.FifoShown);
    EXPECT_FALSE(s.BiosScreen);
    EXPECT_FALSE(s.DropDtr);
    EXPECT_EQ(s.DosVerify, -1);
    EXPECT_EQ(s.HeaderRetries, 10);
    EXPECT_EQ(s.BbsStartMode, "");
    EXPECT_EQ(s.CtlVersion, "");
    EXPECT_FALSE(s.ShowCps);
    EXPECT_FALSE(s.ShowBps);
    EXPECT_EQ(s.IrqOverride, "");
    EXPECT_EQ(s.BaseOverride, "");
  }
  // Values are taken as written after the equals sign, so trailing blanks stay in LCK and
  // USE_BBS_START_MODE. CTL_VERSION keeps only eight characters, and BASE_ADDRESS loses its
  // trailing blank.
  const run::RunSettings s =
      Apply({"LCK=0 ", "UFB=1", "BIOS=TRUE", "DTR_OFF=1", "DOS_VER=1", "HEADER_RETRY_COUNTER=123",
             "USE_BBS_START_MODE=SE ", "CTL_VERSION=MX010193X", "CALC_THROUGHPUT=C", "IRQ_LINE=5",
             "BASE_ADDRESS=$3E8 "});
  EXPECT_EQ(s.LockedRateText, "0 ");  // trailing blank kept: locked at rate 0
  EXPECT_TRUE(s.FifoShown);
  EXPECT_TRUE(s.BiosScreen);
  EXPECT_TRUE(s.DropDtr);
  EXPECT_EQ(s.DosVerify, 1);
  EXPECT_EQ(s.HeaderRetries, 12);  // two characters
  EXPECT_EQ(s.BbsStartMode, "SE ");
  EXPECT_EQ(s.CtlVersion, "MX010193");
  EXPECT_TRUE(s.ShowCps);
  EXPECT_EQ(s.IrqOverride, "5");
  EXPECT_EQ(s.BaseOverride, "$3E8");
}

TEST(ApplyControlLinesTest, ValueRules) {
  struct Case {
    std::vector<std::string> lines;
    bool bios, fifo, drop_dtr, cps, bps;
    int dos_verify;
    std::int16_t retries;
  };
  // Each switch accepts exactly one spelling: BIOS only TRUE, UFB and DTR_OFF only 1, DOS_VER 1 or
  // 0, and CALC_THROUGHPUT only upper-case C or B; anything else leaves the default, and a later
  // BIOS=FALSE turns BIOS back off. HEADER_RETRY_COUNTER keeps 10 for 0 or text, but takes -1 and
  // 7 as given.
  const Case cases[] = {
      {{"BIOS=true"}, false, false, false, false, false, -1, 10},
      {{"BIOS=YES"}, false, false, false, false, false, -1, 10},
      {{"BIOS=TRUE", "BIOS=FALSE"}, false, false, false, false, false, -1, 10},
      {{"UFB=2", "DTR_OFF=X", "DOS_VER=0"}, false, false, false, false, false, 0, 10},
      {{"DOS_VER=Y"}, false, false, false, false, false, -1, 10},
      {{"CALC_THROUGHPUT=B"}, false, false, false, false, true, -1, 10},
      {{"CALC_THROUGHPUT=E"}, false, false, false, false, false, -1, 10},
      {{"CALC_THROUGHPUT=c"}, false, false, false, false, false, -1, 10},
      {{"HEADER_RETRY_COUNTER=0"}, false, false, false, false, false, -1, 10},
      {{"HEADER_RETRY_COUNTER=X"}, false, false, false, false, false, -1, 10},
      {{"HEADER_RETRY_COUNTER=-1"}, false, false, false, false, false, -1, -1},
      {{"HEADER_RETRY_COUNTER=7"}, false, false, false, false, false, -1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    const run::RunSettings s = Apply(c.lines);
    EXPECT_EQ(s.BiosScreen, c.bios);
    EXPECT_EQ(s.FifoShown, c.fifo);
    EXPECT_EQ(s.DropDtr, c.drop_dtr);
    EXPECT_EQ(s.ShowCps, c.cps);
    EXPECT_EQ(s.ShowBps, c.bps);
    EXPECT_EQ(s.DosVerify, c.dos_verify);
    EXPECT_EQ(s.HeaderRetries, c.retries);
  }
}

TEST(ApplyOverrideTest, Table) {
  // The columns are text, default and result. Empty, unreadable or zero text keeps the default;
  // otherwise the number replaces it, with $ marking hex, so decimal 1000 and $3E8 both give
  // 0x3E8.
  const std::tuple<std::string, std::uint16_t, std::uint16_t> cases[] = {
      {"", 0x3F8, 0x3F8},
      {"N", 0x3F8, 0x3F8},
      {"$3E8", 0x3F8, 0x3E8},
      {"1000", 0x3F8, 0x3E8},
      {"$0", 0x3F8, 0x3F8},
      {"0", 4, 4},
      {"5", 4, 5},
      {"X", 4, 4},
      {"n", 4, 4},
  };
  for (const auto& [text, default_value, expected] : cases) {
    EXPECT_EQ(ApplyOverride(text, default_value), expected) << text;
  }
}

TEST(VersionWarningLinesTest, FiveLinesOf67) {
  // The first and last lines are all blanks, framing the three text lines at the same width.
  const auto lines = VersionWarningLines();
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines) EXPECT_EQ(line.size(), 67u);
  EXPECT_EQ(lines[0], std::string(67, ' '));
  EXPECT_EQ(lines[4], std::string(67, ' '));
  EXPECT_EQ(lines[2],
            " \xB0\xB2\xB2\xB2\xB2\xB2\xB2\xB0 The User of \"Morvex\" has NOT USED Morvex Setup!  "
            "\xB0\xB2\xB2\xB2\xB2\xB2\xB2\xB0");
}

class ControlFileTest : public ProgramTest {};

TEST_F(ControlFileTest, DownloadDirectory) {
  // NON in all upper or all lower case means the default the caller passes, here C:\IN\; mixed
  // case is taken literally. An empty value or a missing key gives ".", and any other value is the
  // directory, with the last line winning.
  const std::pair<std::string, std::string> cases[] = {
      {"DOWNLOAD_PATH=D:\\FILES\\\r\n", "D:\\FILES\\"},
      {"DOWNLOAD_PATH=NON\r\n", "C:\\IN\\"},
      {"DOWNLOAD_PATH=non\r\n", "C:\\IN\\"},
      {"DOWNLOAD_PATH=Non\r\n", "Non"},
      {"DOWNLOAD_PATH=\r\n", "."},
      {"RBUFF=0\r\n", "."},
      {"DOWNLOAD_PATH=A\\\r\nDOWNLOAD_PATH=B\\\r\n", "B\\"},
  };
  for (const auto& [file, expected] : cases) {
    run::Program& program = Make({"R", "-P1", "-B2400", "C:\\IN\\"});
    WriteFile("MORVEX1.CTL", file);
    program.settings.ControlFilePath = Path("MORVEX1.CTL");
    EXPECT_EQ(DownloadDirectory(program, "C:\\IN\\"), expected) << file;
  }
}

// A download path that does not fit the control file's 80-character lines
// ends the run with a box naming it, never with a shorter path.
TEST_F(ControlFileTest, DownloadPathLongerThanItsLineEndsTheRun) {
  // The 5 + 61 = 66 characters of path plus the 14 of DOWNLOAD_PATH= make the 80.
  const std::string fits = "/srv/" + std::string(61, 'd');  // an 80-character line
  // The directory taken, or none: the run ends with the box.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"DOWNLOAD_PATH=" + fits + "\r\n", fits},
      {"DOWNLOAD_PATH=" + fits + "x\r\n", std::nullopt},
      {"DOWNLOAD_PATH=" + fits + "/in/\r\n", std::nullopt},
      {"DOWNLOAD_PATH=" + fits + "/in/\r\nDOWNLOAD_PATH=NON\r\n", "C:\\IN\\"},
      {"# DOWNLOAD_PATH=" + fits + "/in/\r\n", "."},
  };
  // A later NON line replaces a too-long one without ending the run, and a line starting with # is
  // not a key at all.
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file);
    run::Program& program = Make({"R", "-P1", "-B2400", "C:\\IN\\"});
    WriteFile("MORVEX1.CTL", file);
    program.settings.ControlFilePath = Path("MORVEX1.CTL");
    if (expected) {
      EXPECT_EQ(DownloadDirectory(program, "C:\\IN\\"), *expected);
      continue;
    }
    // ExitLevelOf runs the call and returns the level the run ends with, which is 1 here; the box
    // on screen must name the key.
    EXPECT_EQ(test::ExitLevelOf([&] { DownloadDirectory(program, "C:\\IN\\"); }), 1);
    EXPECT_NE(crt().TextAt(5, 6, 71).find("DOWNLOAD_PATH="), std::string::npos)
        << crt().TextAt(5, 6, 71);
  }
}

TEST_F(ControlFileTest, ReaderKeepsDefaultsForAnUnreadableFile) {
  run::Program& program = Make({"S", "-P1", "-B2400"});
  program.settings.ControlFilePath = Path("MISSING.CTL");
  program.settings.ShowCps = true;
  // A missing file is not an error: the read returns with the defaults and with direct video still
  // on.
  ReadControlFile(program);
  EXPECT_FALSE(program.settings.ShowCps);  // the run's defaults are set first
  EXPECT_EQ(program.settings.RingSize, 2048);
  EXPECT_EQ(program.settings.CtlVersion, "");
  EXPECT_TRUE(crt().direct_video());

  // Comment lines are skipped. BIOS=TRUE turns direct video off, and DOS_VER=1 reaches
  // program.transfer as well as the settings.
  WriteFile("MORVEX1.CTL", "# comment\r\nBIOS=TRUE\r\nDOS_VER=1\r\n");
  program.settings.ControlFilePath = Path("MORVEX1.CTL");
  ReadControlFile(program);
  EXPECT_FALSE(crt().direct_video());
  EXPECT_TRUE(program.transfer.DosVerify);
}

}  // namespace
}  // namespace mx::driver
