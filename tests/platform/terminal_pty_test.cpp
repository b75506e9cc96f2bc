// Runs a small program that uses the screen kit under a pseudo terminal and
// checks what the terminal receives, from the first frame to the program's
// end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "platform/helpers/vt_screen.h"

namespace {

class PtyProgram {
 public:
  explicit PtyProgram(const std::string& path, const char* argument = nullptr) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      execl(path.c_str(), path.c_str(), argument, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PtyProgram() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads what the terminal receives until `text` has arrived (or, with an
  // empty text, until the program has closed the terminal); false after ten
  // seconds.
  bool ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.empty() || output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd in{master_, POLLIN, 0};
      if (poll(&in, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t count = read(master_, buffer, sizeof buffer);
      if (count <= 0) return text.empty();  // EIO: the program is gone
      output_.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  int ExitStatus() {
    const int status = WaitStatus();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int WaitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  void Signal(int signal_number) { kill(pid_, signal_number); }
  // The terminal's modes as the program left them (master and slave share
  // them).
  termios Modes() const {
    termios modes{};
    tcgetattr(master_, &modes);
    return modes;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(TerminalPty, ProgramDrawsInUnicodeAndSgrAndPutsTheTerminalBack) {
  PtyProgram program(std::string(MX_BINARY_DIR) + "/crt_pty_child");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.ReadUntil("Keys:")) << program.output();
  program.Type("\x1b");  // Escape alone
  ASSERT_TRUE(program.ReadUntil("(27)")) << program.output();
  program.Type("\x1b[A\x1bOP\x1b[15~q");  // arrow, F1, F5: no keys; then q
  ASSERT_TRUE(program.ReadUntil("")) << program.output();
  EXPECT_EQ(program.ExitStatus(), 0);
  const std::string& out = program.output();

  // Box, shade and block characters as their Unicode forms.
  EXPECT_NE(out.find("\xe2\x95\x94\xe2\x95\x90\xe2\x95\x90\xe2\x95\x97"),
            std::string::npos);  // ╔══╗
  EXPECT_NE(out.find("\xe2\x95\x91\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93\xe2\x96\x88\xe2\x95\x91"),
            std::string::npos);                            // ║░▒▓█║
  EXPECT_NE(out.find("\xe2\x95\x9a"), std::string::npos);  // ╚
  // Colours as SGR: yellow on blue, then blinking white on blue.
  EXPECT_NE(out.find("\x1b[0;93;44m\xe2\x95\x94"), std::string::npos);
  EXPECT_NE(out.find("\x1b[0;97;44;5mBlink"), std::string::npos);
  // The hidden cursor while running.
  EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
  // The last frame holds the last write, and after it the terminal is put
  // back: attributes reset, cursor shown in the terminal's own shape, and the
  // prompt placed below the screen's text (rows 2 to 10 hold text).
  const std::size_t last_write = out.rfind("Bye");
  const std::size_t reset = out.rfind("\x1b[0m\x1b[0 q\x1b[?25h\x1b[11;1H");
  ASSERT_NE(last_write, std::string::npos);
  ASSERT_NE(reset, std::string::npos);
  EXPECT_GT(reset, last_write);
  EXPECT_GT(reset, out.rfind("\x1b[?25l"));
  EXPECT_EQ(out.find("\x1b[0;", reset), std::string::npos);  // no colour after the reset
  EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);     // never the alternate screen
  // The screen as the user sees it, and the program's own lines after the
  // end below the screen's text.
  mx::platform::test_support::VtScreen terminal;
  terminal.Feed(out);
  EXPECT_EQ(terminal.Row(2), "  \u2554\u2550\u2550\u2557" + std::string(74, ' '));
  EXPECT_EQ(terminal.Row(5), "  Blink" + std::string(73, ' '));
  EXPECT_EQ(terminal.Row(10), "Keys: (27) (113) Bye" + std::string(60, ' '));
  EXPECT_EQ(terminal.Row(11).substr(0, 11), "KEYS 27 113");
  EXPECT_EQ(terminal.Row(12).substr(0, 15), "ECHO=1 ICANON=1");
  // Escape alone was a key; the sequences were none. The terminal's modes
  // were back before the program ended.
  EXPECT_NE(out.find("KEYS 27 113\r\nECHO=1 ICANON=1\r\n", reset), std::string::npos);
}

// A run stuck where it never reaches its idle step ends on a second signal;
// the terminal must not stay without echo and line editing.
TEST(TerminalPty, ASecondTerminationSignalPutsTheTerminalBackBeforeTheEnd) {
  PtyProgram program(std::string(MX_BINARY_DIR) + "/crt_pty_child", "signals");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.ReadUntil("Keys:")) << program.output();
  ASSERT_EQ(program.Modes().c_lflag & (ECHO | ICANON), 0u);  // raw while it runs
  program.Signal(SIGTERM);  // noted only: this program has no fatal end to run
  program.Type("a");
  ASSERT_TRUE(program.ReadUntil("(97)")) << program.output();
  const std::size_t before_second = program.output().size();
  program.Signal(SIGTERM);
  ASSERT_TRUE(program.ReadUntil("")) << program.output();
  const int status = program.WaitStatus();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(program.Modes().c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
  EXPECT_NE(program.output().find("\x1b[0m\x1b[?25h", before_second), std::string::npos);
}

}  // namespace
