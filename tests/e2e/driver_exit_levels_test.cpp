// Whole runs of the morvex binary that end before any file moves: exit level,
// final screen (MXSCREENDUMP), transfer log and exit report. The waits run on
// the virtual clock (MXCLOCK=virtual), so an 8 second error box costs nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/run_params.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  // Stays -1 when the child did not exit normally, for example when it was killed by a signal.
  int level = -1;
  std::vector<std::string> rows;   // 25 rows of the final screen (UTF-8)
  std::string cursor;              // "cursor X Y"
  std::vector<std::string> attrs;  // 25 rows of 160 hexadecimal digits
  std::string err;                 // what the run wrote to standard error
};

// Reads a whole file in binary; a missing file reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class DriverExitLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = mx::test::FreshTestDir("mx_e2e_driver");
    home_ = dir_ / "home";
    fs::create_directories(home_);
    // MORVEX.EXE in the home directory is a symlink to the built binary, so the home check finds
    // it.
    fs::create_symlink(MX_BINARY_DIR "/morvex", home_ / "MORVEX.EXE");
    // The run sees only this environment, so variables from the test's own shell cannot steer it.
    env_ = {{"MSE", home_.string()},
            {"MXLOG", (dir_ / "XFER.LOG").string()},
            {"MXCLOCK", "virtual"},
            {"MXSCREEN", "none"},
            {"MXSCREENDUMP", (dir_ / "screen.txt").string()},
            // No real serial device may stand in for a port of these runs.
            {"MXCOM1", "/nonexistent/ttyS0"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes MORVEX<port>.CTL with CRLF lines; extra lines go in before the CTL_VERSION line.
  void WriteControlFile(const std::string& port, const std::string& extra = "") const {
    std::ofstream(home_ / ("MORVEX" + port + ".CTL"), std::ios::binary)
        << "# Morvex control file\r\nRBUFF=2048\r\nLCK=0\r\nEXITC=1\r\n"
        << extra << "CTL_VERSION=MX010193\r\n";
  }
  void WriteLog(const std::string& text) const {
    std::ofstream(dir_ / "XFER.LOG", std::ios::binary) << text;
  }
  std::string Log() const { return ReadAll(dir_ / "XFER.LOG"); }

  // Runs morvex with the parameters, the fixture's environment and `keys` on
  // standard input; signal_after_ms > 0 sends SIGTERM after that long.
  RunResult Run(const std::vector<std::string>& params, const std::string& keys = "",
                int signal_after_ms = 0, int signal_number = SIGTERM) {
    // The child's standard input is a pipe for keys, its standard output is /dev/null, its
    // standard error goes to stderr.txt and its working directory is dir_.
    int in_pipe[2];
    EXPECT_EQ(pipe(in_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], STDIN_FILENO);
      close(in_pipe[0]);
      close(in_pipe[1]);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      const int err_fd =
          open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(err_fd, STDERR_FILENO);
      // The codes 99 and 98 mark a failed chdir and a failed execve, so they are not mistaken for
      // exit levels the program chose.
      if (chdir(dir_.c_str()) != 0) _exit(99);
      std::vector<std::string> env_text;
      for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
      // ASAN_OPTIONS is passed through, so a sanitizer build keeps its settings under the
      // otherwise fixed environment.
      if (const char* options = std::getenv("ASAN_OPTIONS")) {
        env_text.push_back(std::string("ASAN_OPTIONS=") + options);
      }
      std::vector<char*> envp;
      for (std::string& entry : env_text) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::vector<std::string> args{"morvex"};
      args.insert(args.end(), params.begin(), params.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execve(MX_BINARY_DIR "/morvex", argv.data(), envp.data());
      _exit(98);
    }
    close(in_pipe[0]);
    // All keys are written before the wait; a run that asks for more than it was given keeps
    // waiting for them.
    if (!keys.empty()) {
      EXPECT_EQ(write(in_pipe[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    const auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    int status = 0;
    // The loop polls every 5 ms, sends the requested signal once after signal_after_ms and kills
    // the child after 30 s.
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (signal_after_ms > 0 && !signalled &&
          elapsed > std::chrono::milliseconds(signal_after_ms)) {
        kill(pid, signal_number);
        signalled = true;
      }
      if (elapsed > std::chrono::seconds(30)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "morvex did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The write end stays open until the child has ended, so a run that waits for keys blocks
    // instead of seeing end of input.
    close(in_pipe[1]);
    RunResult result;
    // The level is taken only from a normal exit; a run killed by a signal keeps -1.
    if (WIFEXITED(status)) result.level = WEXITSTATUS(status);
    result.err = ReadAll(dir_ / "stderr.txt");
    // The dump holds 25 screen rows, then one cursor line, then 25 rows of attributes.
    std::istringstream dump(ReadAll(dir_ / "screen.txt"));
    std::string line;
    while (std::getline(dump, line)) {
      if (result.rows.size() < 25) {
        result.rows.push_back(line);
      } else if (result.cursor.empty()) {
        result.cursor = line;
      } else {
        result.attrs.push_back(line);
      }
    }
    EXPECT_EQ(result.rows.size(), 25u);
    EXPECT_EQ(result.attrs.size(), 25u);
    return result;
  }

  fs::path dir_;
  fs::path home_;
  std::map<std::string, std::string> env_;
};

std::string ExitReportText(const fs::path& home) {
  return ReadAll(home / "EXITCODE.INF");
}

// The level-1 (or 0) box on rows 3 to 5, cursor at column 1, row 6.
void ExpectLevelBox(const RunResult& run, int level) {
  ASSERT_EQ(run.rows.size(), 25u);
  EXPECT_EQ(
      run.rows[2].substr(0, 3 * 31), "╔" + [] {
        std::string rule;
        for (int i = 0; i < 29; ++i) rule += "═";
        return rule;
      }() + "╗");
  // Two 3-byte frame characters around 29 single-byte characters; 29 holds only for a one-digit
  // level.
  EXPECT_EQ(run.rows[3].substr(0, 3 + 29 + 3),
            "║ Morvex: DOS Error Level = " + std::to_string(level) + " ║");
  // Each attribute row has two hex digits per cell, so the first two are the attribute of column
  // 1.
  EXPECT_EQ(run.attrs[3].substr(0, 2), "1E");
  EXPECT_EQ(run.cursor, "cursor 1 6");
}

// The lines a run wrote to standard error, in order.
std::vector<std::string> ErrLines(const RunResult& run) {
  std::vector<std::string> lines;
  std::istringstream in(run.err);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Looks for a whole line only; a prefix is not enough.
bool HasLine(const RunResult& run, const std::string& line) {
  const std::vector<std::string> lines = ErrLines(run);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A box's title or text as its plain line gives it: blanks trimmed.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  // For " A B " this gives "A B": leading and trailing blanks go, inner ones stay.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// An error box: the title in the top frame row, the text at column 5, row 6.
void ExpectErrorBox(const RunResult& run, const std::string& title, const std::string& text) {
  ASSERT_EQ(run.rows.size(), 25u);
  // rows[4] is screen row 5, the frame's top row; its frame character starts at byte 3 after three
  // blank columns.
  EXPECT_NE(run.rows[4].find(title), std::string::npos) << run.rows[4];
  EXPECT_EQ(run.rows[4].substr(3, 3), "╒");
  // Column 5 of row 6 follows "   │" (three blanks and a 3-byte frame character).
  EXPECT_EQ(run.rows[5].substr(6, text.size()), text) << run.rows[5];
  EXPECT_EQ(run.rows[6].substr(3, 3), "╘") << run.rows[6];  // nothing ran over the frame
  // After an error box the cursor is at column 1, row 7, one row lower than after the level box.
  EXPECT_EQ(run.cursor, "cursor 1 7");
}

TEST_F(DriverExitLevelTest, ErrorBoxRows) {
  struct Case {
    const char* name;
    std::vector<std::string> params;
    bool control_file;
    std::string extra_control;  // lines added to MORVEX1.CTL
    bool drop_mse;
    bool drop_exe;
    std::string title;
    std::string text;
    // The default device cannot be opened; cases that need a working port use "pty" instead.
    std::string line = "/nonexistent/ttyS0";  // MXCOM1
  };
  const std::string kDefault = " Morvex Security Environment Error ";
  const Case cases[] = {
      {"setup without port",
       {"SETUP"},
       false,
       "",
       false,
       false,
       " Morvex Setup Error ",
       " Only SETUP Found!, Use Morvex SETUPn Where n is the Comm_Port Number "},
      {"no -P",
       {"S"},
       true,
       "",
       false,
       false,
       " -P Parameter Error ",
       " -P Parameter not found, -Px = Port, Example -P4=COM4 "},
      {"Setup3 is a mode",
       {"Setup3"},
       true,
       "",
       false,
       false,
       " -P Parameter Error ",
       " -P Parameter not found, -Px = Port, Example -P4=COM4 "},
      {"no -B",
       {"S", "-P1", "X", "F"},
       true,
       "",
       false,
       false,
       " -P Parameter Error ",
       " -B Parameter not found, -Bnnnnnn = Baudrate, Example -B2400=2400 Baud "},
      {"locked without -C",
       {"S", "-P1", "-B14400", "F"},
       true,
       "LCK=57600\r\n",
       false,
       false,
       " Connect Rate Error ",
       " -C Parameter NOT found, in Locked mode Morvex needs the connect rate. "},
      {"locked with -C0",
       {"S", "-P1", "-C0", "F"},
       true,
       "LCK=57600\r\n",
       false,
       false,
       " Connect Rate Error ",
       " -C Parameter NOT found, in Locked mode Morvex needs the connect rate. "},
      {"MSE not set",
       {"S", "-P1", "-B2400", "F"},
       true,
       "",
       true,
       false,
       kDefault,
       " SET MSE=<PATH> Not found, Read the Documentation for details! "},
      {"MORVEX.EXE missing",
       {"S", "-P1", "-B2400", "F"},
       true,
       "",
       false,
       true,
       kDefault,
       "  -) MORVEX.EXE (- NOT found in the MSE Environment!  "},
      {"port cannot be opened",
       {"S", "-P1", "-B2400", "F"},
       true,
       "",
       false,
       false,
       " Communication Port Error ",
       " COM1 not opened: "},
      {"send control file missing",
       {"S", "-P1", "-B2400", "@MISSING.CTL"},
       true,
       "",
       false,
       false,
       " Send Control File Error ",
       "  Can NOT open >MISSING.CTL",
       "pty"},
      {"download path longer than its line",
       {"R", "-P1", "-B2400"},
       true,
       "DOWNLOAD_PATH=/srv/" + std::string(70, 'd') + "/\r\n",
       false,
       false,
       " Control File Error ",
       " DOWNLOAD_PATH= is longer than its 80-character line ",
       "pty"},
      {"send control file empty",
       {"S", "-P1", "-B2400", "@EMPTY.CTL"},
       true,
       "",
       false,
       false,
       " Empty Control File ",
       " Control File Empty, or only Control Info found but NO Files! ",
       "pty"},
  };
  // A zero-byte send control file for the "send control file empty" case.
  std::ofstream(dir_ / "EMPTY.CTL", std::ios::binary) << "";
  // Every box also as one plain line on standard error: nobody sees this
  // screen.
  env_["MXSCREEN"] = "log";
  // Cases share one home, so each resets MORVEX1.CTL and recreates the MORVEX.EXE link a previous
  // case removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_["MXCOM1"] = c.line;
    fs::remove(home_ / "MORVEX1.CTL");
    if (c.control_file) WriteControlFile("1", c.extra_control);
    if (c.drop_exe) fs::remove(home_ / "MORVEX.EXE");
    // symlink_status checks the link itself rather than its target, so an existing link is never
    // recreated, which would fail.
    if (!c.drop_exe && !fs::exists(fs::symlink_status(home_ / "MORVEX.EXE"))) {
      fs::create_symlink(MX_BINARY_DIR "/morvex", home_ / "MORVEX.EXE");
    }
    // MSE is dropped only for its own case; the whole environment is put back afterwards.
    const auto saved_env = env_;
    if (c.drop_mse) env_.erase("MSE");
    // A known log tells whether the run left the log alone or restarted it.
    WriteLog("kept\r\n");
    const RunResult run = Run(c.params);
    env_ = saved_env;
    EXPECT_EQ(run.level, 1);
    ExpectErrorBox(run, c.title, c.text);
    // An error box leaves the log alone; a transfer run restarted it before.
    EXPECT_EQ(Log(), c.line == "pty" ? "\r\n" : "kept\r\n");
    const std::vector<std::string> lines = ErrLines(run);
    // The plain line is "Morvex: " plus the trimmed title and text; only its start is matched
    // because some texts, such as "COM1 not opened:", go on with a reason.
    const std::string plain = "Morvex: " + Trim(c.title) + ": " + Trim(c.text);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(plain, 0) == 0; }))
        << plain << "\n"
        << run.err;
    ASSERT_FALSE(lines.empty());
    // The part before ": " can be "Morvex" or "Morvex COM1", so only what follows it is compared.
    EXPECT_EQ(lines.back().substr(lines.back().find(": ") + 2), "run ended with exit level 1");
  }
}

TEST_F(DriverExitLevelTest, PortFailureNamesTheReason) {
  WriteControlFile("1");
  const RunResult run = Run({"R", "-P1", "-B2400"});
  EXPECT_EQ(run.level, 1);
  // The reason on row 6 names the device that MXCOM1 gave.
  EXPECT_NE(run.rows[5].find("/nonexistent/ttyS0"), std::string::npos) << run.rows[5];
}

// These rates and ports end the run with the level box instead of an error box, and the log is cut
// back to "\r\n".
TEST_F(DriverExitLevelTest, FatalEndRows) {
  struct Case {
    const char* name;
    std::vector<std::string> params;
    // Digit of the control file the case needs, so the run gets as far as the rate or port check.
    std::string port;
    std::string why;  // the plain line that says what the screen does not
  };
  const Case cases[] = {
      {"rate above 115200",
       {"S", "-P1", "-B921600", "F"},
       "1",
       "Morvex: Rate Error: line rate 921600 is above 115200"},
      {"port above 8",
       {"S", "-P9", "-B2400", "F"},
       "9",
       "Morvex: Port Error: COM port 9 is above 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteControlFile(c.port);
    WriteLog("S  5 2400 bps    64 2048 F -1 \r\n");
    const RunResult run = Run(c.params);
    EXPECT_EQ(run.level, 1);
    ExpectLevelBox(run, 1);
    EXPECT_EQ(Log(), "\r\n");
    // MXSCREEN=none: the ends go to standard error, the progress lines not.
    EXPECT_EQ(ErrLines(run), (std::vector<std::string>{c.why, "Morvex: DOS Error Level: 1"}))
        << run.err;
  }
}

TEST_F(DriverExitLevelTest, SetupThatCannotWriteTheControlFile) {
  // A directory where the setup would write port 2's control file.
  fs::create_directories(home_ / "MORVEX2.CTL");
  env_["MXSCREEN"] = "log";
  const RunResult run = Run({"R", "-P2", "-B2400"}, "y\r");
  EXPECT_EQ(run.level, 1);
  EXPECT_NE(run.rows[4].find(" Morvex Setup Error "), std::string::npos) << run.rows[4];
  // The expected name is built with the same helper the program uses, from the home directory with
  // a backslash appended and the port digit "2".
  const std::string control_file = mx::common::ControlFilePath(home_.string() + "\\", "2");
  EXPECT_TRUE(HasLine(
      run, "Morvex: Morvex Setup Error: Can NOT create " + control_file + ", Setup aborted!"))
      << run.err;
}

TEST_F(DriverExitLevelTest, ExitReportBoxAfterTheParameterBox) {
  // The second parameter is no port: the -P box, then the exit report's own.
  WriteControlFile("1");
  env_["MXSCREEN"] = "log";
  const RunResult run = Run({"S", "X"});
  EXPECT_EQ(run.level, 1);
  EXPECT_EQ(ErrLines(run),
            (std::vector<std::string>{
                "Morvex: -P Parameter Error: -P Parameter not found, -Px = Port, Example -P4=COM4",
                "Morvex: Internal Error: Can NOT create ExitCode.Inf file, Skip request to create "
                "one!",
                "Morvex: run ended with exit level 1"}))
      << run.err;
}

TEST_F(DriverExitLevelTest, HelpAndVersionOptionsTouchNothing) {
  struct Case {
    std::vector<std::string> params;
    std::string out_start;  // standard output begins with this
    std::vector<std::string> out_has;
  };
  const Case cases[] = {
      {{"--help"}, "Usage: morvex S -Pn -Brate", {"SETUPn", "MXCOM1..MXCOM8", "listen:", "fd:N"}},
      {{"--help", "S", "-P1", "-B2400", "F"}, "Usage: morvex", {}},
      {{"--version"}, "Morvex 3.00.1P\xC3\x9F\n", {}},
  };
  WriteControlFile("1");
  // A port would open if the parameters were acted on, which is what the empty standard error
  // below rules out.
  env_["MXCOM1"] = "pty";  // an opened port would say its name on standard error
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params[0]);
    WriteLog("kept\r\n");
    // The old dump is removed so its absence afterwards shows the screen was never set up.
    fs::remove(dir_ / "screen.txt");
    int out_pipe[2];
    ASSERT_EQ(pipe(out_pipe), 0);
    // Opened before the fork so the child inherits it as standard error; the parent closes its
    // copy after the fork.
    const int err_fd = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_fd, STDERR_FILENO);
      close(out_pipe[0]);
      std::vector<std::string> env_text;
      for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
      std::vector<char*> envp;
      for (std::string& entry : env_text) envp.push_back(entry.data());
      envp.push_back(nullptr);
      std::vector<std::string> args{"morvex"};
      args.insert(args.end(), c.params.begin(), c.params.end());
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execve(MX_BINARY_DIR "/morvex", argv.data(), envp.data());
      _exit(98);
    }
    // The parent closes its write end, so the read loop below reaches end of file once the child
    // exits.
    close(out_pipe[1]);
    close(err_fd);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(out_pipe[0], buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(got));
    }
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // rfind from position 0 checks that the output starts with out_start.
    EXPECT_EQ(out.rfind(c.out_start, 0), 0u) << out;
    for (const std::string& part : c.out_has) EXPECT_NE(out.find(part), std::string::npos) << part;
    EXPECT_EQ(ReadAll(dir_ / "stderr.txt"), "");  // no port was opened
    EXPECT_EQ(Log(), "kept\r\n");
    EXPECT_FALSE(fs::exists(home_ / "EXITCODE.INF"));
    EXPECT_FALSE(fs::exists(dir_ / "screen.txt"));  // the screen was never set up
  }
  // Any other spelling is a DOS parameter as it always was: a receive mode
  // without -P.
  const RunResult run = Run({"--HELP"});
  EXPECT_EQ(run.level, 1);
  ExpectErrorBox(run, " -P Parameter Error ",
                 " -P Parameter not found, -Px = Port, Example -P4=COM4 ");
}

TEST_F(DriverExitLevelTest, StandardErrorThatCarriesTheLineGetsNoPlainLine) {
  WriteControlFile("1");
  // Port 1 is the run's own standard error, so no plain line may be written there; the rate above
  // 115200 makes the run end at once.
  env_["MXCOM1"] = "fd:2";
  env_["MXSCREEN"] = "log";
  const RunResult run = Run({"S", "-P1", "-B921600", "F"});
  EXPECT_EQ(run.level, 1);
  ExpectLevelBox(run, 1);
  EXPECT_EQ(run.err, "");
}

TEST_F(DriverExitLevelTest, HelpRunEndsWithLevelOneWithoutHomeDirectory) {
  env_.erase("MSE");
  // With no parameters the run shows the help page, and the two Enter keys move it on; without MSE
  // it ends at level 1 and writes no exit report.
  const RunResult run = Run({}, "\r\r");
  EXPECT_EQ(run.level, 1);
  ExpectLevelBox(run, 1);
  EXPECT_EQ(Log(), "\r\n");
  EXPECT_FALSE(fs::exists(home_ / "EXITCODE.INF"));
}

TEST_F(DriverExitLevelTest, PortTextNotANumberEndsSilentlyWithLevelZero) {
  WriteControlFile("X");
  WriteLog("kept\r\n");
  // A port text that is not a number ends the run at level 0 with a blank screen, and the log is
  // left alone.
  const RunResult run = Run({"S", "-PX", "-B2400", "F"});
  EXPECT_EQ(run.level, 0);
  for (const std::string& row : run.rows) EXPECT_EQ(row, std::string(80, ' '));
  EXPECT_EQ(Log(), "kept\r\n");
}

TEST_F(DriverExitLevelTest, OtherPreSetupAnswersGoOnToTheSetup) {
  // Only "n" declined the question in the tests above; "y", "no", an empty answer and "N " all go
  // on and write MORVEX2.CTL.
  for (const std::string answer : {"y", "no", "", "N "}) {
    SCOPED_TRACE("answer '" + answer + "'");
    fs::remove(home_ / "MORVEX2.CTL");
    // The answer, then an empty answer to every question of the dialogue.
    const RunResult run = Run({"R", "-P2", "-B2400"}, answer + "\r" + std::string(40, '\r'));
    EXPECT_EQ(run.level, 1);
    EXPECT_TRUE(fs::exists(home_ / "MORVEX2.CTL"));
  }
}

TEST_F(DriverExitLevelTest, ReadOnlyControlFileCountsAsMissing) {
  WriteControlFile("1");
  // A control file the run cannot write counts as missing, so the pre-setup question comes up and
  // "n" declines it.
  fs::permissions(home_ / "MORVEX1.CTL", fs::perms::owner_read | fs::perms::group_read);
  const RunResult run = Run({"S", "-P1", "-B2400", "F"}, "n\r");
  EXPECT_EQ(run.level, 1);
  ExpectErrorBox(run, " Morvex Setup ", "                     Setup Aborted on Users Request ");
}

TEST_F(DriverExitLevelTest, PreSetupQuestionAnsweredNo) {
  // No control file for port 2: a transfer command line leads to the setup.
  env_["MXSCREEN"] = "log";
  const RunResult run = Run({"R", "-P2", "-B2400"}, "n\r");
  EXPECT_EQ(run.level, 1);
  ExpectErrorBox(run, " Morvex Setup ", "                     Setup Aborted on Users Request ");
  EXPECT_FALSE(fs::exists(home_ / "MORVEX2.CTL"));
  // Once the port digit is known, the last line's prefix names it: "Morvex COM2".
  EXPECT_EQ(ErrLines(run), (std::vector<std::string>{"Morvex: Morvex Setup: Setup Aborted on Users "
                                                     "Request",
                                                     "Morvex COM2: run ended with exit level 1"}))
      << run.err;
}

TEST_F(DriverExitLevelTest, WrongControlFileVersion) {
  // A pty gives a port that opens, so the run gets as far as reading the control file's version.
  env_["MXCOM1"] = "pty";
  std::ofstream(home_ / "MORVEX1.CTL", std::ios::binary) << "LCK=0\r\nCTL_VERSION=MX010192\r\n";
  WriteLog("kept\r\n");
  env_["MXSCREEN"] = "log";
  const RunResult run = Run({"R", "-P1", "-B2400"});
  EXPECT_EQ(run.level, 1);
  ExpectErrorBox(run, " Old Morvexx.ctl Version ",
                 "              Wrong \"MORVEXX.CTL\" File, Use \"MORVEX SETUP\"  ");
  // This error box ends the run before the log is restarted, so the log keeps its text.
  EXPECT_EQ(Log(), "kept\r\n");
  EXPECT_TRUE(HasLine(run,
                      "Morvex: Old Morvexx.ctl Version: Wrong \"MORVEXX.CTL\" File, Use \"MORVEX "
                      "SETUP\""))
      << run.err;
}

TEST_F(DriverExitLevelTest, LostCarrierAtTheBbsStart) {
  // Same pty port, now with the BBS start mode on; the run ends on lost carrier.
  env_["MXCOM1"] = "pty";
  WriteControlFile("1", "USE_BBS_START_MODE=ON\r\n");
  env_["MXSCREEN"] = "log";
  const RunResult run = Run({"S", "-P1", "-B2400", "F"});
  EXPECT_EQ(run.level, 1);
  ExpectLevelBox(run, 1);
  EXPECT_EQ(Log(), "\r\n");
  const std::vector<std::string> lines = ErrLines(run);
  ASSERT_GE(lines.size(), 3u) << run.err;
  // Only the last three lines are compared; the run may write other lines before them.
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - 3, lines.end()),
      (std::vector<std::string>{"Morvex: BBS start: Lost carrier", "Morvex: DOS Error Level: 1",
                                "Morvex COM1: run ended with exit level 1"}));
}

TEST_F(DriverExitLevelTest, ExitReportIsWrittenAtAnErrorBoxEnd) {
  WriteControlFile("1");
  // 115201 is one above the highest accepted rate; even this early level-1 end leaves an
  // EXITCODE.INF in the home directory.
  const RunResult run = Run({"S", "-P1", "-B115201", "F"});
  EXPECT_EQ(run.level, 1);
  EXPECT_TRUE(fs::exists(home_ / "EXITCODE.INF"));
}

TEST_F(DriverExitLevelTest, TerminationSignalEndsLikeAFatalEnd) {
  env_.erase("MXCLOCK");  // the help page waits for Enter on the real clock
  WriteLog("S  1 2400 bps    64 2048 A -1 \r\n");
  // SIGTERM is sent 300 ms in, while the help page waits for Enter, and the run then ends with the
  // level box and a cut-back log.
  const RunResult run = Run({}, "", 300);
  EXPECT_EQ(run.level, 1);
  ExpectLevelBox(run, 1);
  EXPECT_EQ(Log(), "\r\n");
  EXPECT_EQ(ErrLines(run),
            (std::vector<std::string>{"Morvex: Terminated: a termination signal ended the run",
                                      "Morvex: DOS Error Level: 1"}))
      << run.err;
}

}  // namespace

namespace {

TEST_F(DriverExitLevelTest, FaultSignalTakesTheRunTimeErrorPath) {
  // The pre-setup question waits for an answer that does not come.
  env_["MXSCREEN"] = "log";
  // SIGSEGV is sent 300 ms in, while the pre-setup question waits for an answer.
  const RunResult run = Run({"R", "-P2", "-B2400"}, "", 300, SIGSEGV);
  EXPECT_EQ(run.level, 216);
  EXPECT_TRUE(HasLine(run, "Morvex COM2: run ended with exit level 216")) << run.err;
  const std::string report = ExitReportText(home_);
  EXPECT_NE(report.find("ExitCode  = 216\r\n"), std::string::npos) << report;
  // The report's error address is a $ value, not NIL.
  EXPECT_EQ(report.find("ErrorAddr = NIL"), std::string::npos) << report;
  EXPECT_NE(report.find("ErrorAddr = $"), std::string::npos) << report;
}

}  // namespace
