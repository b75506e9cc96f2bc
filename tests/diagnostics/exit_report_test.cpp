/*
 * Tests the exit report, a step that runs when a program ends and either appends a fifteen-line
 * block of figures to EXITCODE.INF in the directory named by the MSE variable or shows an error
 * box. The fixture gives each test a fresh temporary directory as that home. Each run builds a
 * Platform on a virtual clock, registers one exit step before the report and records every box the
 * report would show. The tests cover when the control file for the run's port turns the report
 * off, how a bad second parameter or a missing MSE is reported, the exact line formats, and how a
 * recorded run-time fault appears as an address.
 */
#include "diagnostics/exit_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace mx::diagnostics {
namespace {

// One call the report made to its error-box callback, kept so a test can check the text and title
// that would have been shown.
struct ErrorBoxCall {
  std::string text;
  std::string title;
};

class ExitReportTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the trailing XXXXXX in place, so the pattern has to be a writable array; each
  // test gets its own empty home directory.
  ExitReportTest() {
    char pattern[] = "/tmp/mx_exit_XXXXXX";
    home_ = mkdtemp(pattern);
  }
  // RecordRunTimeError keeps its fault outside the fixture, so it is cleared here to keep one
  // test's fault out of the next test's report; removing the directory also deletes every report
  // and control file written.
  ~ExitReportTest() override {
    ClearRunTimeError();
    std::filesystem::remove_all(home_);
  }

  // Ends a program started with these parameters at the given level: the
  // report's step runs among the exit steps, after a step registered after it
  // and before one registered before it. Returns the final level.
  int EndProgram(std::vector<std::string> params, int level = 0, bool with_mse = true) {
    platform::PlatformConfig config;
    config.dos.params = std::move(params);
    // The environment is set to an empty map rather than left unset, so with_mse false means MSE
    // is absent from an environment that exists.
    config.dos.env = std::map<std::string, std::string>{};
    if (with_mse) (*config.dos.env)["MSE"] = home_;
    platform::Platform platform(clock_, std::move(config));
    later_step_ran = false;
    // later_step_ran proves that the exit steps after the report still ran, even when the report
    // showed a box or could not write its file.
    platform.dos.AddExitStep([this] { later_step_ran = true; });
    platform.dos.AddExitStep([this, &platform] {
      ExitReport(
          platform,
          [this](std::string_view text, std::string_view title) {
            error_boxes.push_back({std::string(text), std::string(title)});
          },
          false);
    });
    // The level is returned as it stands after all steps; the report raises it from 0 to 1
    // whenever it shows a box.
    return platform.dos.RunExitSteps(level);
  }

  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(home_ + "/" + name, std::ios::binary);
    out << bytes;
  }

  bool ReportExists() const { return std::filesystem::exists(ReportPath()); }
  // Every run of the report appends its block to this one file in the home directory.
  std::string ReportPath() const { return home_ + "/EXITCODE.INF"; }
  std::string ReportBytes() const {
    std::ifstream in(ReportPath(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // The report's lines, split at CR LF.
  std::vector<std::string> ReportLines() const {
    const std::string bytes = ReportBytes();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(bytes.substr(start, end - start));
    }
    // If the bytes end with a partial line, start stops short of the end and this check fails;
    // every report line, including the blank last one, ends in CR LF.
    EXPECT_EQ(start, bytes.size()) << "the last line has no CR LF";
    return lines;
  }

  std::string home_;
  platform::VirtualClock clock_;
  std::vector<ErrorBoxCall> error_boxes;
  bool later_step_ran = false;
};

// One control file's content, and whether the report must still be written alongside it.
struct SwitchCase {
  const char* control_file;  // nullptr: no control file
  bool report;
};

TEST_F(ExitReportTest, ControlFileSwitch) {
  // Only an upper-case EXITC= at the very start of a line, with a value that reads as zero, turns
  // the report off, and when there are several such lines the last one decides. 00 counts as zero
  // and a missing CR LF still counts, but an empty value, N, a leading blank or # does not.
  const SwitchCase cases[] = {
      {nullptr, true},
      {"", true},
      {"EXITC=0\r\n", false},
      {"EXITC=00\r\n", false},
      {"EXITC=0", false},
      {"EXITC=1\r\n", true},
      {"EXITC=\r\n", true},
      {"EXITC=N\r\n", true},
      {"exitc=0\r\n", true},
      {"#EXITC=0\r\n", true},
      {" EXITC=0\r\n", true},
      {"RBUFF=4096\r\nEXITC=0\r\nLCK=0\r\n", false},
      {"EXITC=0\r\nEXITC=1\r\n", true},
      {"EXITC=1\r\nEXITC=0\r\n", false},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.control_file ? c.control_file : "(no control file)");
    // Both files are removed in every round so that a control file or report left by one case
    // cannot affect the next.
    std::filesystem::remove(ReportPath());
    std::filesystem::remove(home_ + "/MORVEX3.CTL");
    if (c.control_file) WriteFile("MORVEX3.CTL", c.control_file);
    // Port 3, taken from -P3, means the report reads MORVEX3.CTL.
    EXPECT_EQ(EndProgram({"R", "-P3", "-B2400"}), 0);
    EXPECT_EQ(ReportExists(), c.report);
    // A report that is switched off stays silent; it is not treated as an error.
    EXPECT_TRUE(error_boxes.empty());
    EXPECT_TRUE(later_step_ran);
  }
}

struct PortParamCase {
  std::string param;
  std::string control_file;  // the one that says EXITC=0
};

TEST_F(ExitReportTest, PortCharacterChoosesTheControlFile) {
  // The single character after -P, with P in either case, names the file as written. So -P12 reads
  // MORVEX1.CTL, -PX reads MORVEXX.CTL, and a bare -P reads MORVEX.CTL with no character at all.
  const PortParamCase cases[] = {
      {"-P3", "MORVEX3.CTL"},  {"-p5", "MORVEX5.CTL"}, {"-P", "MORVEX.CTL"},
      {"-P12", "MORVEX1.CTL"}, {"-PX", "MORVEXX.CTL"},
  };
  for (const PortParamCase& c : cases) {
    SCOPED_TRACE(c.param);
    // Empties the home directory, removing the previous case's report and renamed control file.
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      std::filesystem::remove(entry.path());
    }
    WriteFile(c.control_file, "EXITC=0\r\n");
    EndProgram({"S", c.param, "-B9600", "FILE.ZIP"});
    EXPECT_FALSE(ReportExists());
    // Another port's switch does not count.
    std::filesystem::rename(home_ + "/" + c.control_file, home_ + "/MORVEX9.CTL");
    EndProgram({"S", c.param, "-B9600", "FILE.ZIP"});
    EXPECT_TRUE(ReportExists());
  }
}

TEST_F(ExitReportTest, NoReportWithoutASecondParameter) {
  EXPECT_EQ(EndProgram({}), 0);
  EXPECT_FALSE(ReportExists());
  // When no report is attempted, the level the program ended with passes through unchanged.
  EXPECT_EQ(EndProgram({"R"}, 1), 1);
  EXPECT_FALSE(ReportExists());
  EXPECT_TRUE(error_boxes.empty());
  EXPECT_TRUE(later_step_ran);
}

TEST_F(ExitReportTest, SecondParameterNotAPortIsAnInternalError) {
  // None of these begins with -P. Each one makes the report show the internal-error box, write
  // nothing and raise level 0 to 1.
  for (const char* param : {"X3", "-B2400", "P3", "-"}) {
    SCOPED_TRACE(param);
    // Cleared for each case, so the expected count of one box applies to each parameter on its
    // own.
    error_boxes.clear();
    EXPECT_EQ(EndProgram({"SETUP3", param}), 1);
    EXPECT_FALSE(ReportExists());
    ASSERT_EQ(error_boxes.size(), 1u);
    EXPECT_EQ(error_boxes[0].title, " Internal Error ");
    EXPECT_EQ(error_boxes[0].text,
              " Can NOT create ExitCode.Inf file, Skip request to create one! ");
    EXPECT_TRUE(later_step_ran);
  }
}

TEST_F(ExitReportTest, MissingHomeDirectoryShowsItsBox) {
  // Without MSE there is no directory for the file, so the run shows a box with an empty title and
  // ends at level 1 instead of 0.
  EXPECT_EQ(EndProgram({"R", "-P3", "-B2400"}, 0, false), 1);
  ASSERT_EQ(error_boxes.size(), 1u);
  EXPECT_EQ(error_boxes[0].text, " SET MSE=<PATH> Not found, Read the Documentation for details! ");
  EXPECT_EQ(error_boxes[0].title, "");
  EXPECT_TRUE(later_step_ran);
}

TEST_F(ExitReportTest, BlocksAreAppendedInTheirFormat) {
  // Two runs append two 15-line blocks to the same file; the second block, at level 1, differs
  // only in its ExitCode line.
  EndProgram({"R", "-P3", "-B2400"}, 0);
  EndProgram({"R", "-P3", "-B2400"}, 1);
  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 30u);
  // A dollar sign followed by four upper-case hex digits, which is the form of each segment and
  // pointer word.
  const std::regex hex_word(R"(\$[0-9A-F]{4})");
  for (int block = 0; block < 2; ++block) {
    SCOPED_TRACE(block);
    // Maps line n (1 to 15) of a block to its index; for example, block 1's third line is lines[1
    // * 15 + 3 - 1], which is lines[17].
    const auto line = [&](int n) { return lines[static_cast<std::size_t>(block * 15 + n - 1)]; };
    EXPECT_EQ(line(1), "Morvex ExitCode Information");
    EXPECT_EQ(line(2), "---------------------------");
    // The memory figures depend on the host, so the test only requires a positive decimal count.
    EXPECT_TRUE(std::regex_match(line(3), std::regex(R"(Memavail  = [1-9][0-9]* bytes)")))
        << line(3);
    EXPECT_TRUE(std::regex_match(line(4), std::regex(R"(Maxavail  = [1-9][0-9]* bytes)")))
        << line(4);
    const char* word_labels[] = {
        "PrefixSeg = ", "CSeg      = ", "DSeg      = ", "SSeg      = ", "SPtr      = "};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(line(5 + i).substr(0, 12), word_labels[i]);
      EXPECT_TRUE(std::regex_match(line(5 + i).substr(12), hex_word)) << line(5 + i);
    }
    EXPECT_EQ(line(10), "ExitProc  = NIL");
    EXPECT_EQ(line(11), "ErrorAddr = NIL");
    EXPECT_EQ(line(12), block == 0 ? "ExitCode  = 0" : "ExitCode  = 1");
    EXPECT_EQ(line(13), "RandSeed  = 0");
    EXPECT_EQ(line(14), "FileMode  = 2");
    // Every block ends with a line of three blanks, which separates the appended blocks.
    EXPECT_EQ(line(15), "   ");
  }
}

TEST_F(ExitReportTest, CrashReportsItsFaultAddressAndLevel) {
  // Only the low 32 bits of the address appear: 0x0104 becomes the segment, 0x01A2 the offset, and
  // the 0x1234 above them is dropped.
  RecordRunTimeError(static_cast<std::uintptr_t>(0x0000'1234'0104'01A2ull));
  // The level passed in, 139, appears unchanged as the ExitCode line.
  EndProgram({"R", "-P3", "-B2400"}, 139);
  const std::vector<std::string> lines = ReportLines();
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[10], "ErrorAddr = $0104:01A2");
  EXPECT_EQ(lines[11], "ExitCode  = 139");
}

TEST_F(ExitReportTest, FaultAtAddressZeroIsStillAFault) {
  // A fault recorded at address 0 still prints $0000:0000 rather than NIL, so whether a fault
  // exists is decided by the record, not by its value.
  RecordRunTimeError(0);
  EndProgram({"R", "-P3", "-B2400"}, 216);
  ASSERT_EQ(ReportLines().size(), 15u);
  EXPECT_EQ(ReportLines()[10], "ErrorAddr = $0000:0000");
  // After clearing, the next appended block shows NIL; index 25 is the second block's ErrorAddr
  // line (15 + 10).
  ClearRunTimeError();
  EndProgram({"R", "-P3", "-B2400"}, 0);
  ASSERT_EQ(ReportLines().size(), 30u);
  EXPECT_EQ(ReportLines()[25], "ErrorAddr = NIL");
}

TEST_F(ExitReportTest, ReportThatCannotBeWrittenIsPassedOverSilently) {
  // A directory where the file should be: it can be neither appended to nor
  // created.
  std::filesystem::create_directory(ReportPath());
  // The failed write shows no box and leaves the level unchanged, and the directory in the way is
  // left in place.
  EXPECT_EQ(EndProgram({"R", "-P3", "-B2400"}, 0), 0);
  EXPECT_TRUE(error_boxes.empty());
  EXPECT_TRUE(later_step_ran);
  EXPECT_TRUE(std::filesystem::is_directory(ReportPath()));
}

TEST(ExitReportLines, ValueFormats) {
  // Every figure is set by hand, so the exact text does not depend on the host.
  ExitFigures figures;
  figures.MemAvail = 123456;
  figures.MaxAvail = 65520;
  figures.PrefixSeg = 0x2867;
  figures.CSeg = 0x00AF;
  figures.DSeg = 0xBEEF;
  figures.SSeg = 0x0000;
  figures.SPtr = 0xFFFE;
  // A set ErrorAddr prints as segment:offset, with four hex digits each.
  figures.ErrorAddr = FarPointer{0x0104, 0x01A2};
  figures.ExitCode = -1;
  // Written as -2147483647 - 1 so the expression stays an int at the 32-bit minimum; it prints as
  // a signed decimal, just as ExitCode -1 does.
  figures.RandSeed = -2147483647 - 1;
  figures.FileMode = 2;
  const std::vector<std::string> expected = {
      "Morvex ExitCode Information",
      "---------------------------",
      "Memavail  = 123456 bytes",
      "Maxavail  = 65520 bytes",
      "PrefixSeg = $2867",
      "CSeg      = $00AF",
      "DSeg      = $BEEF",
      "SSeg      = $0000",
      "SPtr      = $FFFE",
      "ExitProc  = NIL",
      "ErrorAddr = $0104:01A2",
      "ExitCode  = -1",
      "RandSeed  = -2147483648",
      "FileMode  = 2",
      "   ",
  };
  EXPECT_EQ(ExitReportLines(figures), expected);
}

TEST(ExitReportLines, FarPointerTakesTheLowAndHighWordsOfAnAddress) {
  // Of 0xDEADBEEFCAFEF00D only the low 32 bits count: 0xCAFE becomes the segment and 0xF00D the
  // offset.
  const FarPointer pointer = FarPointerOf(static_cast<std::uintptr_t>(0xDEAD'BEEF'CAFE'F00Dull));
  EXPECT_EQ(pointer.segment, 0xCAFE);
  EXPECT_EQ(pointer.offset, 0xF00D);
  EXPECT_EQ(PointerText(pointer), "$CAFE:F00D");
  // An absent pointer prints NIL, which is how ExitProc and a run without a fault appear in the
  // report.
  EXPECT_EQ(PointerText(std::nullopt), "NIL");
}

}  // namespace
}  // namespace mx::diagnostics
