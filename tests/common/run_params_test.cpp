/*
 * Checks the run parameter helpers: number conversion, command-line lookups, directory parts, the
 * home directory and control file path, control file key lines, log lines and the file existence
 * test. The fixture builds a Platform on a virtual clock from the given parameters and
 * environment, and gives each test a fresh scratch directory, removed in TearDown, that Path,
 * WriteFile and ReadFile address. Table tests attach the failing input to each expectation so a
 * broken case can be told apart from its neighbours.
 */
#include "common/run_params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_dir.h"

namespace mx::common {
namespace {

namespace fs = std::filesystem;
using platform::DosConfig;
using platform::Platform;
using platform::PlatformConfig;
using platform::VirtualClock;

// A platform on a virtual clock with the given parameters and environment,
// and a scratch directory that goes away with the fixture.
class RunParamsTest : public ::testing::Test {
 protected:
  // A fresh directory for each test, so files written by one test never show in another.
  void SetUp() override { dir_ = test::FreshTestDir("mx_common"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call replaces platform_, so a Platform reference from an earlier call dangles after the
  // next one; every test uses a reference only before calling Make again.
  Platform& Make(std::vector<std::string> params, std::map<std::string, std::string> env = {}) {
    PlatformConfig config;
    config.dos = DosConfig{std::move(params), "MORVEX.EXE", std::move(env)};
    platform_ = std::make_unique<Platform>(clock_, std::move(config));
    return *platform_;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteFile(const std::string& name, const std::string& bytes) const {
    // Binary mode, so CR LF pairs and Ctrl-Z bytes reach the file exactly as given.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  VirtualClock clock_;
  std::unique_ptr<Platform> platform_;
  fs::path dir_;
};

// Both functions are checked on every text: TryConvertNumber gives nullopt for a rejected text,
// while ConvertNumber gives 0 there, so only the Try form tells a rejected text from "0". "$960"
// is hexadecimal, 9·256 + 6·16 = 2400.
TEST(ConvertNumberTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {
      {"2400", 2400},
      {"  2400", 2400},  // leading blanks skipped
      {"+19200", 19200},
      {"-5", -5},
      {"$960", 2400},   // hexadecimal
      {"$3f8", 0x3F8},  // either case
      {"$3F8", 0x3F8},
      {"-$10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},  // does not fit
      {"$80000000", std::nullopt},
      {"$7FFFFFFF", 0x7FFFFFFF},
      {"99999999999999999999", std::nullopt},
      {"2400x", std::nullopt},  // whole text must be consumed
      {"2400 ", std::nullopt},  // a trailing blank fails
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"$", std::nullopt},
      {"$G", std::nullopt},
      {"12$", std::nullopt},
      {"- 5", std::nullopt},
      {"1E3", std::nullopt},
      {"0", 0},
      {"007", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TryConvertNumber(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(ConvertNumber(c.text), c.value.value_or(0)) << '"' << c.text << '"';
  }
}

// The parameter text is cut before the value is taken: -P at 3 characters, -B and -C at 8, so
// "-B1152000" gives "115200" and "-c1440012" gives "144001". A missing -B gives no rate but a
// missing -C gives "0"; a bare "-B" or "-C" gives an empty value, and parameters without a leading
// minus are ignored.
TEST_F(RunParamsTest, ParameterLookups) {
  struct Case {
    std::vector<std::string> params;
    std::string port;
    std::optional<std::string> rate;
    std::string connect;
  };
  const Case cases[] = {
      {{}, "", std::nullopt, "0"},
      {{"S"}, "", std::nullopt, "0"},
      {{"S", "-P1", "-B38400"}, "1", "38400", "0"},
      {{"r", "-p2", "-b2400", "C:\\IN\\"}, "2", "2400", "0"},
      {{"S", "-P12", "-B1152000"}, "1", "115200", "0"},  // -P cut at 3, rate at 8
      {{"S", "-P", "-B0"}, "", "0", "0"},
      {{"S", "-X1", "-B0"}, "", "0", "0"},
      {{"S", "P1", "-C14400"}, "", std::nullopt, "14400"},
      {{"S", "-P1", "-c1440012"}, "1", std::nullopt, "144001"},
      {{"S", "-P1", "-C"}, "1", std::nullopt, ""},
      {{"S", "-P1", "-B"}, "1", "", "0"},
      {{"S", "-P1", "B2400"}, "1", std::nullopt, "0"},
  };
  for (const Case& c : cases) {
    Platform& p = Make(c.params);
    SCOPED_TRACE(testing::PrintToString(c.params));
    EXPECT_EQ(PortText(p.dos), c.port);
    EXPECT_EQ(RateText(p.dos), c.rate);
    EXPECT_EQ(ConnectParam(p.dos), c.connect);
  }
}

// The result is everything up to and including the last separator, ':' counting as one; with no
// separator it is ".". The long cases show no length limit cuts the directory.
TEST(DirectoryPartTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\IN\\", "C:\\IN\\"},
      {"C:\\IN", "C:\\"},
      {"D:\\*.ZIP", "D:\\"},
      {"C:FILE.ZIP", "C:"},
      {"FILE.ZIP", "."},
      {"", "."},
      {"dir/sub/x", "dir/sub/"},
      {std::string(79, 'A') + "\\X", std::string(79, 'A') + "\\"},
      // Host paths are often longer than 80 characters: the whole directory
      // part is kept, never an ancestor.
      {std::string(85, 'A') + "\\X", std::string(85, 'A') + "\\"},
      {"/srv/" + std::string(70, 'b') + "/in/", "/srv/" + std::string(70, 'b') + "/in/"},
      {"/srv/" + std::string(70, 'b') + "/in/*.ZIP", "/srv/" + std::string(70, 'b') + "/in/"},
      {"C:" + std::string(300, 'c') + "\\F.ZIP", "C:" + std::string(300, 'c') + "\\"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(DirectoryPart(path), expected) << path;
}

// MSE gives the home directory with a backslash always appended, even after one that is already
// there; an empty MSE counts as unset.
TEST_F(RunParamsTest, HomeDirectoryAndControlFilePath) {
  EXPECT_EQ(HomeDirectory(Make({}, {}).dos), std::nullopt);
  EXPECT_EQ(HomeDirectory(Make({}, {{"MSE", ""}}).dos), std::nullopt);
  EXPECT_EQ(HomeDirectory(Make({}, {{"MSE", "C:\\MORVEX"}}).dos), "C:\\MORVEX\\");
  EXPECT_EQ(HomeDirectory(Make({}, {{"MSE", "C:\\MORVEX\\"}}).dos), "C:\\MORVEX\\\\");
  EXPECT_EQ(ControlFilePath("C:\\MORVEX\\", "3"), "C:\\MORVEX\\MORVEX3.CTL");
  EXPECT_EQ(ControlFilePath("C:\\MORVEX\\", "X"), "C:\\MORVEX\\MORVEXX.CTL");
}

// The key must start the line in upper case, and the last matching line wins. "DOWNLOAD_PATH=" is
// 14 characters, so cutting the line at 80 leaves 66 of the 90 value characters, the same count as
// the requested width.
TEST_F(RunParamsTest, ControlFileLineRules) {
  Platform& p = Make({});
  const std::string long_value(90, '7');
  WriteFile("M.CTL",
            "# RBUFF=111\r\n"  // comment
            " RBUFF=222\r\n"   // leading blank: no key
            "rbuff=333\r\n"    // lower case: no key
            "RBUFF=1024\r\n"
            "LCK=0 \r\n"        // trailing blank belongs to the value
            "RBUFF=8192\r\n"    // last occurrence wins
            "BIOS=TRUEXYZ\r\n"  // fixed width 5
            "DTR_OFF=\r\n"      // ends sooner than the width
            "DOWNLOAD_PATH=" +
                long_value + "\r\n" +  // cut with the line at 80
                "UFB=1\x1A"
                "UFB=0\r\n");  // Ctrl-Z ends the file
  const std::string path = Path("M.CTL");
  EXPECT_EQ(ReadControlValue(p.dos, path, "RBUFF=", 74), "8192");
  EXPECT_EQ(ReadControlValue(p.dos, path, "LCK=", 6), "0 ");
  EXPECT_EQ(ReadControlValue(p.dos, path, "BIOS=", 5), "TRUEX");
  EXPECT_EQ(ReadControlValue(p.dos, path, "DTR_OFF=", 1), "");
  EXPECT_EQ(ReadControlValue(p.dos, path, "DOWNLOAD_PATH=", 66), std::string(66, '7'));
  // "1", not "0": the Ctrl-Z ends the file before the second UFB line.
  EXPECT_EQ(ReadControlValue(p.dos, path, "UFB=", 3), "1");
  EXPECT_EQ(ReadControlValue(p.dos, path, "IRQ_LINE=", 1), std::nullopt);
  EXPECT_EQ(ReadControlValue(p.dos, Path("NONE.CTL"), "RBUFF=", 74), std::nullopt);

  // An 85-character key line keeps only the first 80 characters.
  WriteFile("L.CTL", "RBUFF=" + std::string(79, '1') + "\nLCK=57600\n");
  // 6 key characters plus 79 make an 85-character line; cut at 80 it keeps 74 value characters,
  // even with a width of 200.
  EXPECT_EQ(ReadControlValue(p.dos, Path("L.CTL"), "RBUFF=", 200), std::string(74, '1'));
  EXPECT_EQ(ReadControlValue(p.dos, Path("L.CTL"), "LCK=", 6), "57600");
}

// The log path comes from MXLOG. A restart (third argument true) creates or empties the log to a
// single CR LF, and each later line is appended with CR LF.
TEST_F(RunParamsTest, LogLineRules) {
  const std::string log = Path("XFER.LOG");
  // No MXLOG: nothing is created.
  {
    Platform& p = Make({}, {});
    LogLine(p.dos, "", true);
    LogLine(p.dos, "S  1 2", false);
    // No file of any name appears in the scratch directory.
    EXPECT_TRUE(fs::is_empty(dir_));
  }
  Platform& p = Make({}, {{"MXLOG", log}});
  // Appending to a missing log writes nothing.
  LogLine(p.dos, "R  5 2400 bps    64 2048 A -1 ", false);
  EXPECT_FALSE(fs::exists(log));

  LogLine(p.dos, "", true);
  LogLine(p.dos, "S  0 14400 bps    64 2048 FILE.ZIP -1 ", false);
  LogLine(p.dos, "!", false);  // never written
  LogLine(p.dos, "!", true);   // not even a restart
  LogLine(p.dos, "R  9 2400 bps    64 2048 \x8E.TXT -1 ", false, true);
  EXPECT_EQ(ReadFile("XFER.LOG"),
            "\r\nS  0 14400 bps    64 2048 FILE.ZIP -1 \r\n"
            "R  9 2400 bps    64 2048 \x8E.TXT -1 \r\n");

  // A restart empties the log to one empty line.
  LogLine(p.dos, "", true);
  EXPECT_EQ(ReadFile("XFER.LOG"), "\r\n");

  // A log in a missing directory is lost silently.
  Platform& q = Make({}, {{"MXLOG", Path("missing/dir/X.LOG")}});
  LogLine(q.dos, "", true);
  // Not even the missing directory is created.
  EXPECT_FALSE(fs::exists(Path("missing")));
}

// A file counts only when it is writable: the read-only copy, a missing name and a directory all
// give false.
TEST_F(RunParamsTest, FileExistsFollowsTheReadOnlyAttribute) {
  Platform& p = Make({});
  WriteFile("RW.CTL", "x");
  WriteFile("RO.CTL", "x");
  // Taking away every write permission is what makes this copy read-only.
  fs::permissions(dir_ / "RO.CTL", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_TRUE(FileExists(p.dos, Path("RW.CTL")));
  EXPECT_FALSE(FileExists(p.dos, Path("RO.CTL")));
  EXPECT_FALSE(FileExists(p.dos, Path("GONE.CTL")));
  EXPECT_FALSE(FileExists(p.dos, dir_.string()));  // a directory is no file
}

}  // namespace
}  // namespace mx::common
