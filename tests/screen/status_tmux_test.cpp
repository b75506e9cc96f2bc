// The status screen on a real terminal emulator: the test binary draws a
// screen on a tmux pane (as a child started inside tmux), and the test reads
// the pane back with capture-pane: frames, labels, bar and indicator words in
// their cells; afterwards the terminal is intact (cursor shown, main screen,
// the shell's next output on the first free row without leftover colours).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "run/program.h"
#include "screen/status_screen.h"
#include "serial/com.h"

namespace mx::screen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "MX_STATUS_TMUX_CHILD";

bool WaitForFile(const fs::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The child: a receive run's screen half way through a file, drawn on the
// controlling terminal (the tmux pane); then the terminal is put back.
[[noreturn]] void DrawOnTerminal(const fs::path& dir) {
  platform::VirtualClock clock;
  platform::PlatformConfig config;
  config.dos.env = std::map<std::string, std::string>{};
  config.crt.output = platform::CrtConfig::Output::kTerminal;
  {
    platform::Platform platform(clock, config);
    serial::ComDriver com(platform);
    run::Program program(platform, com);
    run::RunSettings& s = program.settings;
    s.PortDigit = "1";
    s.ComPort = 1;
    s.PortBase = 0x3F8;
    s.PortIrq = 4;
    s.ModeLetter = 'R';
    s.LineRate = 38400;
    s.ConnectText = "38400";
    s.ControlFilePath = (dir / "MORVEX1.CTL").string();
    program.screen.log_mode = false;
    DrawStatusScreen(program);
    program.status.DisplayName = "DATA.BIN";
    program.status.TotalSize = 10000;
    program.status.CheckName = "PTK";
    FileCallback(program);
    program.status.BytesMoved = 5000;
    ProgressCallback(program);
    platform.crt.Flush();
    std::ofstream(dir / "drawn") << "1";
    WaitForFile(dir / "go", std::chrono::seconds(20));
    platform.crt.Restore();
  }
  std::_Exit(0);
}

// Runs before the tests when this binary was started as the child.
[[maybe_unused]] const bool kChild = [] {
  if (const char* dir = std::getenv(kChildVariable)) DrawOnTerminal(dir);
  return false;
}();

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// One row of a capture as code points, so columns count characters.
std::vector<std::u32string> Rows(const std::string& utf8) {
  std::vector<std::u32string> rows(1);
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t u = c;
    int more = 0;
    if (c >= 0xF0) {
      u = c & 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      u = c & 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      u = c & 0x1F;
      more = 1;
    }
    ++i;
    for (int k = 0; k < more && i < utf8.size(); ++k, ++i) {
      u = (u << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    }
    if (u == U'\n') {
      rows.emplace_back();
    } else {
      rows.back() += u;
    }
  }
  return rows;
}

std::u32string U32(std::string_view utf8) {
  return Rows(std::string(utf8)).front();
}

class StatusTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    char pattern[] = "/tmp/mx_status_tmux_XXXXXX";
    dir_ = ::mkdtemp(pattern);
    tmux_ = "tmux -L mx_status_" + std::to_string(::getpid()) + " -f /dev/null ";
  }
  void TearDown() override {
    if (tmux_.empty()) return;
    Shell(tmux_ + "kill-server 2>/dev/null");
    fs::remove_all(dir_);
  }

  std::string Capture(const char* flags = "") {
    return Shell(tmux_ + "capture-pane -p " + flags + " -t mx 2>/dev/null");
  }

  // Text of the capture at column col (1-based) of row `row`.
  static std::u32string At(const std::vector<std::u32string>& rows, int col, int row, int len) {
    if (row < 1 || static_cast<std::size_t>(row) > rows.size()) return U"";
    const std::u32string& line = rows[static_cast<std::size_t>(row) - 1];
    if (static_cast<std::size_t>(col) > line.size()) return U"";
    return line.substr(static_cast<std::size_t>(col) - 1, static_cast<std::size_t>(len));
  }

  fs::path dir_;
  std::string tmux_;
};

TEST_F(StatusTmuxTest, FramesLabelsAndBarInTheirCellsAndTheTerminalIntactAfterwards) {
  const std::string child = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "env " + std::string(kChildVariable) + "=" + dir_.string() +
                              " TERM=tmux-256color " + child + "; printf MX_AFTER; sleep 60";
  ASSERT_EQ(std::system((tmux_ + "new-session -d -s mx -x 80 -y 30 '" + command + "'").c_str()), 0);
  ASSERT_TRUE(WaitForFile(dir_ / "drawn", std::chrono::seconds(20)));

  // tmux takes the output in its own time.
  std::vector<std::u32string> rows;
  for (int attempt = 0; attempt < 200; ++attempt) {
    rows = Rows(Capture());
    if (At(rows, 52, 24, 13) == U"Multitasker :" && At(rows, 9, 10, 14) == U"Getting......:") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(rows.size(), 25u);

  EXPECT_EQ(At(rows, 1, 1, 30), U"  Morvex - Batch File Transfer");
  EXPECT_EQ(At(rows, 62, 1, 17), U32("│ Connect : 38400"));
  EXPECT_EQ(At(rows, 1, 2, 3), U32("▓▒▒"));
  EXPECT_EQ(At(rows, 4, 3, 2), U32("╒═"));
  EXPECT_EQ(At(rows, 30, 3, 21), U"  Extra Information  ");
  EXPECT_EQ(At(rows, 5, 4, 20), U32("  Receive Mode │ R │"));
  EXPECT_EQ(At(rows, 4, 8, 2), U32("╒═"));
  EXPECT_EQ(At(rows, 32, 8, 17), U" Transfer Status ");
  EXPECT_EQ(At(rows, 76, 8, 1), U32("╕"));
  EXPECT_EQ(At(rows, 4, 22, 2), U32("╘═"));
  EXPECT_EQ(At(rows, 9, 10, 14), U"Getting......:");
  EXPECT_EQ(At(rows, 23, 10, 23), U"DATA.BIN   ( New File )");
  EXPECT_EQ(At(rows, 33, 13, 9), U"EFF Rate:");
  EXPECT_EQ(At(rows, 9, 17, 14), U"Progess Bar..:");
  EXPECT_EQ(At(rows, 23, 17, 5), U"50  %");
  EXPECT_EQ(At(rows, 33, 16, 17), U"Bytes...:    5000");
  EXPECT_EQ(At(rows, 56, 10, 11), U32("┌─────────┐"));
  EXPECT_EQ(At(rows, 56, 11, 11), U32("│  Flow   │"));
  EXPECT_EQ(At(rows, 56, 17, 11), U32("│  Wait   │"));
  EXPECT_EQ(At(rows, 69, 9, 4), U32("┌──┐"));
  // The bar: five full cells at the bottom, six empty above.
  for (int row = 10; row <= 15; ++row) EXPECT_EQ(At(rows, 70, row, 2), U32("▒▒")) << row;
  for (int row = 16; row <= 20; ++row) EXPECT_EQ(At(rows, 70, row, 2), U32("▓▓")) << row;
  EXPECT_EQ(At(rows, 1, 24, 26), U32("   Morvex Version 3.00.1Pß"));
  EXPECT_EQ(At(rows, 52, 24, 26), U"Multitasker : Non Detected");
  // The pane shows the screen in colour: the top line black on light grey.
  EXPECT_NE(Capture("-e").find("\x1b["), std::string::npos);

  std::ofstream(dir_ / "go") << "1";
  std::string after;
  for (int attempt = 0; attempt < 200; ++attempt) {
    after = Capture("-e");
    if (after.find("MX_AFTER") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  rows = Rows(Capture());
  // The last frame stays readable; the shell's next output starts on the
  // first free row, in the terminal's own colours.
  EXPECT_EQ(At(rows, 9, 10, 14), U"Getting......:");
  EXPECT_EQ(At(rows, 1, 25, 8), U"MX_AFTER");
  const std::vector<std::u32string> coloured = Rows(after);
  ASSERT_GE(coloured.size(), 25u);
  // Only resets to the terminal's default colours may come before it.
  std::u32string line = coloured[24];
  for (const std::u32string reset : {U"\x1b[0m", U"\x1b[39m", U"\x1b[49m", U"\x1b[m"}) {
    for (std::size_t at; (at = line.find(reset)) != std::u32string::npos && at < 8;) {
      line.erase(at, reset.size());
    }
  }
  EXPECT_EQ(line.substr(0, 8), U"MX_AFTER");
  EXPECT_EQ(Shell(tmux_ + "display -p -t mx '#{cursor_flag} #{alternate_on}'"), "1 0\n");
}

}  // namespace
}  // namespace mx::screen
