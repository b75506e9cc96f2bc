/*
 * Checks how ChooseScreenTarget decides where the status screen goes: to a terminal, nowhere, or
 * out as plain log lines. It decides from MXSCREEN, from the MXCOMn line spec of the run's port,
 * and from what a host probe reports about descriptors, paths and the controlling terminal.
 * FakeHost builds that probe from maps, so each case states its host as data, and Env turns a map
 * into the environment lookup. The table test checks output, terminal_path and log_mode. Later
 * tests check plain_ends, keys_from_stdin, the real probe on a pseudo terminal, and the overload
 * that reads the process environment and the port from argv.
 */
#include "screen/screen_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace mx::screen {
namespace {

using Output = platform::CrtConfig::Output;

// The rdev that FakeHost reports as its controlling terminal. Any file built with Tty(kCtty)
// counts as that terminal; any other rdev counts as a different device.
constexpr std::uint64_t kCtty = 0x8803;  // the controlling terminal's device

// An existing terminal known by its device number. Two Tty values with one rdev stand for one
// terminal under two names, as /dev/pts/3 and the standard descriptors do in Interactive.
HostFile Tty(std::uint64_t rdev) {
  return HostFile{true, true, 5, rdev, rdev};
}
// An existing non-terminal with no device number. Two sockets with the same number stand for one
// open file, as standard input and output are in socket_door.
HostFile Socket(std::uint64_t ino) {
  return HostFile{true, false, 9, ino, 0};
}
// An existing plain file, not a terminal, told apart from others only by its number.
HostFile Regular(std::uint64_t ino) {
  return HostFile{true, false, 2049, ino, 0};
}

// A host of descriptors and devices the test describes.
struct FakeHost {
  // Descriptor number to what it is. A descriptor missing from the map comes back as a default
  // HostFile, which the real-probe test shows as the shape of a file that does not exist.
  std::map<int, HostFile> fds;
  // Path to what it is. As with descriptors, an unknown path yields a default HostFile.
  std::map<std::string, HostFile> paths;
  // Reset this to model a process with no controlling terminal; the "no controlling terminal"
  // cases then expect nothing drawn.
  std::optional<std::uint64_t> ctty = kCtty;

  // The three lambdas capture this, so the FakeHost must outlive the probe. Every test here uses
  // the probe only inside the ChooseScreenTarget call made on the same host.
  HostProbe Probe() const {
    HostProbe probe;
    probe.fd = [this](int fd) {
      auto it = fds.find(fd);
      return it == fds.end() ? HostFile{} : it->second;
    };
    probe.path = [this](const std::string& path) {
      auto it = paths.find(path);
      return it == paths.end() ? HostFile{} : it->second;
    };
    probe.controlling_terminal = [this] { return ctty; };
    return probe;
  }
};

// The map is moved into the lambda, so the lookup owns its copy after the argument is gone. A
// missing name gives nullopt, which differs from a variable set to an empty value, as in the
// "empty: as unset" case.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An interactive start: all three standard descriptors on the terminal.
FakeHost Interactive() {
  // Beyond the three standard descriptors on the terminal, the host names /dev/pts/3 as the same
  // terminal and /dev/pts/9 as another one.
  FakeHost host;
  host.fds = {{0, Tty(kCtty)}, {1, Tty(kCtty)}, {2, Tty(kCtty)}};
  host.paths["/dev/pts/3"] = Tty(kCtty);
  host.paths["/dev/pts/9"] = Tty(0x8809);
  // /dev/tty gets an rdev different from kCtty. Even so, "/dev/tty as the line" expects nothing
  // drawn, so the chooser must take /dev/tty as the controlling terminal by its name and not by
  // matching devices.
  host.paths["/dev/tty"] = Tty(0x500);  // stands for the controlling terminal
  return host;
}

// A door over standard input/output on the caller's terminal.
FakeHost Door() {
  // The host is identical to Interactive. What makes a door is the MXCOM1=stdio each such case
  // adds to its environment.
  return Interactive();
}

// The rule the table bears out: nothing is drawn when the line for the run's port is on the same
// terminal the screen would use. An empty port digit makes every MXCOMn line count.
TEST(ScreenTargetTest, ChoiceTable) {
  struct Case {
    const char* name;
    FakeHost host;
    std::map<std::string, std::string> env;
    std::string port;
    Output output;
    std::string terminal_path;
    bool log_mode;
  };
  // Variants of the interactive host. One has no controlling terminal and plain files on 0-2.
  // Others put a socket or the terminal itself on fd 5, make /dev/ttyS0 the terminal or a separate
  // device, send fd 2 to a file, or put stdio on one socket.
  FakeHost no_ctty = Interactive();
  no_ctty.ctty.reset();
  no_ctty.fds = {{0, Regular(1)}, {1, Regular(2)}, {2, Regular(3)}};
  FakeHost socket_fd = Interactive();
  socket_fd.fds[5] = Socket(77);
  FakeHost ctty_fd = Interactive();
  ctty_fd.fds[5] = Tty(kCtty);
  // /dev/ttyS0 is the line used when no MXCOM1 is set. On the console it blocks drawing; as a
  // separate device it does not.
  FakeHost serial_console = Interactive();
  serial_console.paths["/dev/ttyS0"] = Tty(kCtty);
  FakeHost serial_port = Interactive();
  serial_port.paths["/dev/ttyS0"] = Tty(0x440);
  FakeHost stderr_to_file = Door();
  stderr_to_file.fds[2] = Regular(42);
  FakeHost socket_door = Interactive();  // stdio is a socket, stderr the terminal
  socket_door.fds[0] = Socket(55);
  socket_door.fds[1] = Socket(55);

  // Log mode holds only when MXSCREEN=log and standard error is not on the line. That is why a
  // door with stderr on the terminal and a line on fd 2 both expect it off.
  const std::vector<Case> cases = {
      {"unset: the controlling terminal", Interactive(), {}, "1", Output::kTerminal, "", false},
      {"tty: the same", Interactive(), {{"MXSCREEN", "tty"}}, "1", Output::kTerminal, "", false},
      {"empty: as unset", Interactive(), {{"MXSCREEN", ""}}, "1", Output::kTerminal, "", false},
      {"no controlling terminal", no_ctty, {}, "1", Output::kNone, "", false},
      {"door over stdio", Door(), {{"MXCOM1", "stdio"}}, "1", Output::kNone, "", false},
      {"door over stdio with options",
       Door(),
       {{"MXCOM1", "stdio,telnet"}},
       "1",
       Output::kNone,
       "",
       false},
      {"stdio over a socket still draws nothing",
       socket_door,
       {{"MXCOM1", "stdio"}},
       "1",
       Output::kNone,
       "",
       false},
      {"another port's stdio line",
       Door(),
       {{"MXCOM2", "stdio"}},
       "1",
       Output::kTerminal,
       "",
       false},
      {"unknown port: every line counts",
       Door(),
       {{"MXCOM2", "stdio"}},
       "",
       Output::kNone,
       "",
       false},
      {"fd on the terminal", ctty_fd, {{"MXCOM1", "fd:5"}}, "1", Output::kNone, "", false},
      {"fd on a socket", socket_fd, {{"MXCOM1", "fd:5,telnet"}}, "1", Output::kTerminal, "", false},
      {"device that is the terminal",
       Interactive(),
       {{"MXCOM1", "/dev/pts/3,paced"}},
       "1",
       Output::kNone,
       "",
       false},
      {"another device",
       Interactive(),
       {{"MXCOM1", "/dev/pts/9"}},
       "1",
       Output::kTerminal,
       "",
       false},
      {"/dev/tty as the line",
       Interactive(),
       {{"MXCOM1", "/dev/tty"}},
       "1",
       Output::kNone,
       "",
       false},
      {"tcp line", Interactive(), {{"MXCOM1", "tcp:bbs:2323"}}, "1", Output::kTerminal, "", false},
      {"default serial port on the console", serial_console, {}, "1", Output::kNone, "", false},
      {"default serial port elsewhere", serial_port, {}, "1", Output::kTerminal, "", false},
      {"a sysop's console",
       Door(),
       {{"MXSCREEN", "/dev/pts/9"}, {"MXCOM1", "stdio"}},
       "1",
       Output::kTerminal,
       "/dev/pts/9",
       false},
      {"a console that carries the line",
       Interactive(),
       {{"MXSCREEN", "/dev/pts/9"}, {"MXCOM1", "/dev/pts/9"}},
       "1",
       Output::kNone,
       "",
       false},
      {"a console that is the stdio line",
       Door(),
       {{"MXSCREEN", "/dev/pts/3"}, {"MXCOM1", "stdio"}},
       "1",
       Output::kNone,
       "",
       false},
      {"/dev/tty named while it carries the line",
       socket_door,
       {{"MXSCREEN", "/dev/tty"}, {"MXCOM1", "fd:5"}},
       "1",
       Output::kTerminal,
       "/dev/tty",
       false},
      {"/dev/tty named in a door",
       Door(),
       {{"MXSCREEN", "/dev/tty"}, {"MXCOM1", "stdio"}},
       "1",
       Output::kNone,
       "",
       false},
      {"none", Interactive(), {{"MXSCREEN", "none"}}, "1", Output::kNone, "", false},
      {"log", Interactive(), {{"MXSCREEN", "log"}}, "1", Output::kNone, "", true},
      {"log in a door with stderr on the line",
       Door(),
       {{"MXSCREEN", "log"}, {"MXCOM1", "stdio"}},
       "1",
       Output::kNone,
       "",
       false},
      {"log in a door with stderr to a file",
       stderr_to_file,
       {{"MXSCREEN", "log"}, {"MXCOM1", "stdio"}},
       "1",
       Output::kNone,
       "",
       true},
      {"log with the line on fd 2",
       socket_fd,
       {{"MXSCREEN", "log"}, {"MXCOM1", "fd:2"}},
       "1",
       Output::kNone,
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Env(c.env) and c.host.Probe() are built fresh for each case, so no state carries from one
    // row of the table to the next.
    const ScreenTarget target = ChooseScreenTarget(Env(c.env), c.port, c.host.Probe());
    EXPECT_EQ(target.crt.output, c.output);
    EXPECT_EQ(target.crt.terminal_path, c.terminal_path);
    EXPECT_EQ(target.log_mode, c.log_mode);
  }
}

// plain_ends is true only when nothing is drawn on a terminal and fd 2 does not carry the line.
// With MXSCREEN=none, a line on fd 2 still makes it false.
TEST(ScreenTargetTest, PlainEndsWhenNoTerminalIsDrawnAndStandardErrorIsFree) {
  struct Case {
    const char* name;
    FakeHost host;
    std::map<std::string, std::string> env;
    bool plain_ends;
  };
  FakeHost no_ctty = Interactive();
  no_ctty.ctty.reset();
  FakeHost stderr_to_file = Door();
  stderr_to_file.fds[2] = Regular(42);
  const Case cases[] = {
      {"screen on the terminal", Interactive(), {}, false},
      {"none", Interactive(), {{"MXSCREEN", "none"}}, true},
      {"log", Interactive(), {{"MXSCREEN", "log"}}, true},
      {"no controlling terminal", no_ctty, {}, true},
      // The caller's terminal carries the line and is standard error too.
      {"door over stdio", Door(), {{"MXCOM1", "stdio"}}, false},
      {"door over stdio, stderr to a file", stderr_to_file, {{"MXCOM1", "stdio"}}, true},
      {"line on fd 2", Interactive(), {{"MXSCREEN", "none"}, {"MXCOM1", "fd:2"}}, false},
      {"a sysop's console", Door(), {{"MXSCREEN", "/dev/pts/9"}, {"MXCOM1", "stdio"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseScreenTarget(Env(c.env), "1", c.host.Probe()).plain_ends, c.plain_ends);
  }
}

// The piped host has standard input as a plain file. Keys are read from it only when no terminal
// draws and no line spec (stdio or fd:0) takes descriptor 0.
TEST(ScreenTargetTest, KeysFromStandardInputOnlyWhenItIsFreeAndNoTerminalDraws) {
  FakeHost piped = Interactive();
  piped.fds[0] = Regular(10);
  // No terminal, standard input a file no line uses: keys come from it.
  EXPECT_TRUE(
      ChooseScreenTarget(Env({{"MXSCREEN", "none"}}), "1", piped.Probe()).crt.keys_from_stdin);
  // Standard input carries the line.
  EXPECT_FALSE(
      ChooseScreenTarget(Env({{"MXSCREEN", "none"}, {"MXCOM1", "stdio"}}), "1", piped.Probe())
          .crt.keys_from_stdin);
  EXPECT_FALSE(
      ChooseScreenTarget(Env({{"MXSCREEN", "none"}, {"MXCOM1", "fd:0"}}), "1", piped.Probe())
          .crt.keys_from_stdin);
  // A terminal that draws gives the keys itself.
  EXPECT_FALSE(ChooseScreenTarget(Env({}), "1", piped.Probe()).crt.keys_from_stdin);
  // Standard input on a terminal that does not draw is left alone.
  EXPECT_FALSE(ChooseScreenTarget(Env({{"MXSCREEN", "none"}}), "1", Interactive().Probe())
                   .crt.keys_from_stdin);
}

// The real probe on a pseudo terminal: a descriptor and the device's path
// name one terminal, so a line on it keeps a console named by path away.
TEST(ScreenTargetTest, RealProbeKnowsOneTerminalByTwoNames) {
  int master = -1, slave = -1;
  char name[256] = {};
  // openpty fills name with the slave's path, so the same terminal can be probed both through a
  // descriptor and through a path.
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  const HostProbe probe = RealHostProbe();
  const HostFile by_fd = probe.fd(slave);
  const HostFile by_path = probe.path(name);
  EXPECT_TRUE(by_fd.exists);
  EXPECT_TRUE(by_fd.is_tty);
  EXPECT_TRUE(by_path.is_tty);
  EXPECT_NE(by_fd.rdev, 0u);
  // Both probes must give one nonzero rdev; that is how the chooser can tell a line opened by fd
  // and a console named by path are the same terminal.
  EXPECT_EQ(by_fd.rdev, by_path.rdev);

  const std::string fd_spec = "fd:" + std::to_string(slave);
  // The line is the slave by descriptor and the console is the slave by path, so nothing is drawn.
  // With a TCP line instead, the named console is used.
  const ScreenTarget target =
      ChooseScreenTarget(Env({{"MXSCREEN", name}, {"MXCOM1", fd_spec}}), "1", probe);
  EXPECT_EQ(target.crt.output, Output::kNone);
  const ScreenTarget other =
      ChooseScreenTarget(Env({{"MXSCREEN", name}, {"MXCOM1", "tcp:localhost:1"}}), "1", probe);
  EXPECT_EQ(other.crt.output, Output::kTerminal);
  EXPECT_EQ(other.crt.terminal_path, name);

  // A pipe end exists but is not a terminal. Descriptor 1<<20 is not open in this process, so the
  // probe reports it as not existing.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const HostFile pipe_end = probe.fd(pipe_fds[0]);
  EXPECT_TRUE(pipe_end.exists);
  EXPECT_FALSE(pipe_end.is_tty);
  EXPECT_FALSE(probe.fd(1 << 20).exists);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(master);
  ::close(slave);
}

// The process environment is changed for this one test. Both variables are removed right after the
// two calls and before any expectation, so a failed check cannot leave them set for later tests.
TEST(ScreenTargetTest, ProcessEnvironmentAndPortFromTheCommandLine) {
  ::setenv("MXSCREEN", "log", 1);
  ::setenv("MXCOM3", "fd:2", 1);
  // The port comes from -P3 on one command line and -p4 on the other, so the option letter is read
  // in either case.
  const char* on_port_3[] = {"morvex", "R", "-P3", "-B38400"};
  const char* on_port_4[] = {"morvex", "R", "-p4", "-B38400"};
  const ScreenTarget three = ChooseScreenTarget(4, on_port_3);
  const ScreenTarget four = ChooseScreenTarget(4, on_port_4);
  ::unsetenv("MXSCREEN");
  ::unsetenv("MXCOM3");
  // Only port 3 has a line (fd:2). Its run draws nothing and cannot log, since standard error is
  // the line. Port 4 has no line, so MXSCREEN=log takes effect.
  EXPECT_EQ(three.crt.output, Output::kNone);
  EXPECT_FALSE(three.log_mode);  // standard error carries port 3's line
  EXPECT_EQ(four.crt.output, Output::kNone);
  EXPECT_TRUE(four.log_mode);
}

}  // namespace
}  // namespace mx::screen
