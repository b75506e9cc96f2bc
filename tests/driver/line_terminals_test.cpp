/*
 * Tests LineTerminals, which switches to raw mode each terminal that carries the run's own port
 * line and later restores the modes it saved. Each port's line is read from an MXCOM<port>
 * variable through an injected lookup, so the cases supply a map instead of the real environment.
 * openpty provides a terminal whose modes the test can inspect before and after.
 */
#include "driver/line_terminals.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace mx::driver {
namespace {

LineTerminals::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A terminal counts as cooked when canonical input or echo is on and CR is mapped to NL on input;
// a terminal in raw mode fails this check.
bool Cooked(int fd) {
  termios modes{};
  EXPECT_EQ(::tcgetattr(fd, &modes), 0);
  return (modes.c_lflag & (ICANON | ECHO)) != 0 && (modes.c_iflag & ICRNL) != 0;
}

TEST(LineTerminalsTest, ATerminalThatCarriesTheLineIsRawForTheRun) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(Cooked(slave));
  const std::string on_slave = "fd:" + std::to_string(slave);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string port;
    bool raw;
  };
  // Only an fd: line on the run's own port that names a terminal is made raw, and a trailing
  // ,telnet is allowed. Another port's line, a socket, an empty port, a tcp line or the pty's
  // master leave the terminal unchanged, and no descriptor is kept.
  const Case cases[] = {
      {"the run's port on the terminal", {{"MXCOM1", on_slave + ",telnet"}}, "1", true},
      {"another port's line", {{"MXCOM2", on_slave}}, "1", false},
      {"a socket", {{"MXCOM1", "fd:" + std::to_string(pair[0])}}, "1", false},
      {"no port", {{"MXCOM1", on_slave}}, "", false},
      {"a tcp line", {{"MXCOM1", "tcp:127.0.0.1:1"}}, "1", false},
      // The master's modes are the far side's terminal.
      {"a pty's master", {{"MXCOM1", "fd:" + std::to_string(master)}}, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineTerminals terminals = LineTerminals::MakeRaw(Env(c.env), c.port);
    EXPECT_EQ(!Cooked(slave), c.raw);
    EXPECT_EQ(terminals.Descriptors().size(), c.raw ? 1u : 0u);
    // Restore runs in every case, even when nothing changed, so that each case starts from a
    // cooked terminal.
    terminals.Restore();
    EXPECT_TRUE(Cooked(slave));  // the terminal's own modes again
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(master);
  ::close(slave);
}

TEST(LineTerminalsTest, StdioOnOneTerminalGetsItsModesBack) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Standard input and output are saved and pointed at the pty's slave, so that the stdio line is
  // a terminal.
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  LineTerminals terminals = LineTerminals::MakeRaw(Env({{"MXCOM3", "stdio"}}), "3");
  const bool raw = !Cooked(slave);
  const std::size_t count = terminals.Descriptors().size();
  terminals.Restore();
  const bool cooked_after = Cooked(slave);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  // Checks run only after stdin and stdout are put back, so a failed expectation cannot leave the
  // test's own streams on the pty.
  EXPECT_TRUE(raw);
  // Both standard descriptors are kept even though they share one terminal, and Restore still
  // leaves it cooked.
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(cooked_after);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace mx::driver
