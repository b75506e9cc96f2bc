// A door run: morvex started on a terminal whose standard input and output
// carry the line (the caller's own terminal, as bulletin-board software
// hands it over). Nothing may be drawn there: the terminal sees the
// protocol's bytes and never a control sequence. The same terminal with the
// line elsewhere shows the screen's sequences, so the check can tell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct DoorRun {
  int level = -1;
  std::string terminal;  // everything the terminal received
};

class StatusDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mx_status_door_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "in");
    fs::create_symlink(MX_BINARY_DIR "/morvex", dir_ / "home" / "MORVEX.EXE");
    std::ofstream(dir_ / "home" / "MORVEX1.CTL", std::ios::binary)
        << "RBUFF=2048\r\nLCK=0\r\nEXITC=0\r\nDOWNLOAD_PATH=NON\r\nCTL_VERSION=MX010193\r\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a receive run on a new pseudo terminal that is its controlling
  // terminal and its standard input, output and error.
  DoorRun Run(const std::string& line_spec) {
    DoorRun run;
    int master = -1;
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      std::map<std::string, std::string> env = {{"MSE", (dir_ / "home").string()},
                                                {"MXCLOCK", "virtual"},
                                                {"MXCOM1", line_spec},
                                                {"TERM", "xterm"},
                                                {"PATH", "/usr/bin:/bin"}};
      std::vector<std::string> strings;
      for (const auto& [key, value] : env) strings.push_back(key + "=" + value);
      std::vector<char*> envp;
      for (std::string& s : strings) envp.push_back(s.data());
      envp.push_back(nullptr);
      const std::string in_dir = (dir_ / "in").string() + "/";
      const char* argv[] = {"morvex", "R", "-P1", "-B38400", in_dir.c_str(), nullptr};
      ::execve(MX_BINARY_DIR "/morvex", const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    // Read until the run closes the terminal, 20 s at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[4096];
    bool killed = false;
    while (true) {
      pollfd pfd{master, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 50);
      if (ready > 0) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO: the last holder of the terminal is gone
        run.terminal.append(buffer, static_cast<std::size_t>(got));
      }
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGTERM);  // our own child
        killed = true;
      }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    run.level = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  fs::path dir_;
};

TEST_F(StatusDoorTest, DoorOverStandardInputOutputWritesNoControlSequence) {
  const DoorRun door = Run("stdio");
  // The receiver used the line: its ZRINIT hex headers went out there.
  EXPECT_NE(door.terminal.find("**\x18I01"), std::string::npos)
      << ::testing::PrintToString(door.terminal);
  EXPECT_EQ(door.terminal.find('\x1b'), std::string::npos);
  EXPECT_EQ(door.terminal.find("\xe2\x95"), std::string::npos);  // no frame characters either

  // The line elsewhere: the same terminal gets the screen.
  const DoorRun local = Run("tcp:127.0.0.1:1");
  EXPECT_NE(local.terminal.find('\x1b'), std::string::npos);
}

}  // namespace
