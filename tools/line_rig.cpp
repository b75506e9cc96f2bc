// line_rig: the lines the benchmark (bench/run) and the interoperability
// tests put transfer programs on, for programs that talk over their
// standard input and output (sz/rz, or Morvex with MXCOM1=stdio).
//
// Usage:
//   line_rig free-port                      print a free loopback TCP port
//   line_rig listen PORTFILE -- CMD...      accept one connection on a free
//                                           loopback port (written to
//                                           PORTFILE), run CMD on it
//   line_rig connect [--small] PORT -- CMD...
//                                           connect to 127.0.0.1:PORT, run
//                                           CMD on it; --small: socket
//                                           buffers of a few KiB, as a
//                                           serial device's kernel buffers,
//                                           so a program that writes ahead
//                                           of a paced line cannot run far
//   line_rig pair -- CMD_A... -- CMD_B...   a socket pair between A and B
//   line_rig pty -- CMD_A... -- CMD_B...    A on a pseudo terminal's master,
//                                           B on its slave (raw)
//   line_rig device PATH -- CMD...          run CMD on a terminal device
//                                           (a pty's slave), made raw
//   line_rig telnet PORT -- CMD...          connect to 127.0.0.1:PORT and
//                                           relay between it, as a telnet
//                                           session, and CMD: CMD sees the
//                                           plain bytes, as a tool behind a
//                                           telnet server does
//   line_rig tap PORTFILE PORT REPORT       a relay between one caller on a
//                                           free port (PORTFILE) and
//                                           127.0.0.1:PORT that times the
//                                           data phase of what PORT sends
//
// "Run CMD on it": the connection is the command's standard input and
// output. pair and pty wait for both commands and fail when either does.
//
// The tap's report: seconds from the first ZDATA header to the first ZEOF
// header after it, as they passed the tap towards the caller, whatever the
// header's format mark (Morvex's 'Y'/'I' or ZMODEM's 'A'/'B'/'C'); "-" when
// there was none.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/telnet.h"

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "line_rig: %s\n", why.c_str());
  std::exit(2);
}

using Command = std::vector<char*>;

// The arguments after "--" up to the next "--" (or the end).
std::vector<Command> Commands(int argc, char** argv, int first) {
  std::vector<Command> commands;
  for (int i = first; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--") {
      commands.emplace_back();
    } else if (!commands.empty()) {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& command : commands) {
    if (command.empty()) Fail("an empty command");
    command.push_back(nullptr);
  }
  return commands;
}

[[noreturn]] void RunOn(int fd, Command& command) {
  ::dup2(fd, 0);
  ::dup2(fd, 1);
  if (fd > 1) ::close(fd);
  ::execvp(command[0], command.data());
  std::fprintf(stderr, "line_rig: cannot run %s: %s\n", command[0], std::strerror(errno));
  ::_exit(127);
}

pid_t Spawn(int fd, Command& command, int close_in_child) {
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    if (close_in_child >= 0) ::close(close_in_child);
    RunOn(fd, command);
  }
  return pid;
}

int WaitBoth(pid_t a, pid_t b) {
  int failed = 0;
  for (pid_t pid : {a, b}) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
  }
  return failed;
}

int ListenFree(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("no socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    Fail(std::string("cannot listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << port << '\n';
  }
  std::rename(tmp.c_str(), path.c_str());
}

int AcceptOne(int listen_fd) {
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) Fail("accept failed");
  ::close(listen_fd);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Connects to the loopback port, trying for up to ten seconds while nobody
// listens yet.
int ConnectTo(int port, bool small_buffers = false) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (small_buffers) {
      int bytes = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Fail("cannot connect to port " + std::to_string(port));
}

// Finds the frame type of each header in a byte stream: pads, ZDLE, a
// format mark, then the type as an (escaped) byte or as two hex digits.
class HeaderSpotter {
 public:
  // The frame type of a header whose type ends with this byte, or -1.
  int Feed(std::uint8_t b) {
    switch (state_) {
      case State::kHunt:
        if (b == kPad) state_ = State::kPad;
        return -1;
      case State::kPad:
        if (b == kZdle) {
          state_ = State::kMark;
        } else if (b != kPad) {
          state_ = State::kHunt;
        }
        return -1;
      case State::kMark:
        if (b == 'Y' || b == 'A' || b == 'C') {
          state_ = State::kBinType;
        } else if (b == 'I' || b == 'B') {
          state_ = State::kHexHigh;
        } else {
          state_ = b == kPad ? State::kPad : State::kHunt;
        }
        return -1;
      case State::kBinType:
        if (b == kZdle) {
          state_ = State::kBinEscaped;
          return -1;
        }
        state_ = State::kHunt;
        return b;
      case State::kBinEscaped:
        state_ = State::kHunt;
        return b ^ 0x40;
      case State::kHexHigh:
        high_ = HexValue(b);
        state_ = high_ < 0 ? State::kHunt : State::kHexLow;
        return -1;
      case State::kHexLow: {
        state_ = State::kHunt;
        const int low = HexValue(b);
        return low < 0 ? -1 : high_ * 16 + low;
      }
    }
    return -1;
  }

 private:
  enum class State { kHunt, kPad, kMark, kBinType, kBinEscaped, kHexHigh, kHexLow };
  static constexpr std::uint8_t kPad = '*';
  static constexpr std::uint8_t kZdle = 0x18;
  static int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  State state_ = State::kHunt;
  int high_ = 0;
};

constexpr int kZdata = 10;
constexpr int kZeof = 11;

// Copies what from_fd has to to_fd (blocking writes); false at its end.
bool Pass(int from_fd, int to_fd, HeaderSpotter* spotter, std::optional<double>& zdata_at,
          std::optional<double>& zeof_at, std::chrono::steady_clock::time_point start) {
  std::uint8_t buffer[65536];
  const ssize_t n = ::read(from_fd, buffer, sizeof buffer);
  if (n == 0) return false;
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (spotter != nullptr && !zeof_at) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (ssize_t i = 0; i < n; ++i) {
      const int type = spotter->Feed(buffer[i]);
      if (type == kZdata && !zdata_at) zdata_at = now;
      if (type == kZeof && zdata_at && !zeof_at) zeof_at = now;
    }
  }
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to_fd, buffer + done, static_cast<std::size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += w;
  }
  return true;
}

int Tap(const std::string& port_file, int target_port, const std::string& report) {
  int port = 0;
  const int listen_fd = ListenFree(port);
  WritePortFile(port_file, port);
  const int caller = AcceptOne(listen_fd);
  const int target = ConnectTo(target_port);
  const auto start = std::chrono::steady_clock::now();
  HeaderSpotter spotter;
  std::optional<double> zdata_at, zeof_at, unused_a, unused_b;
  bool caller_open = true, target_open = true;
  while (caller_open && target_open) {
    pollfd fds[2] = {{caller, POLLIN, 0}, {target, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      caller_open = Pass(caller, target, nullptr, unused_a, unused_b, start);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      target_open = Pass(target, caller, &spotter, zdata_at, zeof_at, start);
    }
  }
  // What one side still sends after the other hung up is of no interest.
  ::close(caller);
  ::close(target);
  std::ofstream out(report);
  if (zdata_at && zeof_at) {
    out << (*zeof_at - *zdata_at) << '\n';
  } else {
    out << "-\n";
  }
  return 0;
}

int Pty(std::vector<Command>& commands) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) Fail("no pseudo terminal");
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  const pid_t a = Spawn(master, commands[0], slave);
  const pid_t b = Spawn(slave, commands[1], master);
  ::close(master);
  ::close(slave);
  return WaitBoth(a, b);
}

[[noreturn]] void OnDevice(const char* path, Command& command) {
  const int fd = ::open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) Fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
  termios mode{};
  if (::tcgetattr(fd, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(fd, TCSANOW, &mode);
  }
  RunOn(fd, command);
}

// Writes all of it; false when the far end is gone.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t w = ::write(fd, bytes, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += w;
    count -= static_cast<std::size_t>(w);
  }
  return true;
}

// A telnet session on `net` (our options offered, the far end's answered,
// IAC doubled towards it) and the command on a socket pair with the plain
// bytes. Ends when either side ends; the command's exit status.
int TelnetRelay(int net, Command& command) {
  namespace telnet = mx::platform::telnet;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) Fail("no socket pair");
  const pid_t child = Spawn(sv[1], command, sv[0]);
  ::close(sv[1]);
  telnet::TelnetDecoder decoder;
  const auto opening = decoder.Opening();
  bool open = WriteAll(net, opening.data(), opening.size());
  std::vector<std::uint8_t> data, answers, doubled;
  std::uint8_t buffer[65536];
  while (open) {
    pollfd fds[2] = {{net, POLLIN, 0}, {sv[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(net, buffer, sizeof buffer);
      if (n <= 0) break;
      data.clear();
      answers.clear();
      decoder.Decode(buffer, static_cast<std::size_t>(n), data, answers);
      open = WriteAll(sv[0], data.data(), data.size()) &&
             WriteAll(net, answers.data(), answers.size());
    }
    if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::read(sv[0], buffer, sizeof buffer);
      if (n <= 0) break;
      doubled.clear();
      for (ssize_t i = 0; i < n; ++i) {
        doubled.push_back(buffer[i]);
        if (buffer[i] == telnet::kIac) doubled.push_back(telnet::kIac);
      }
      open = WriteAll(net, doubled.data(), doubled.size());
    }
  }
  ::close(net);
  ::close(sv[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Pair(std::vector<Command>& commands) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) Fail("no socket pair");
  const pid_t a = Spawn(sv[0], commands[0], sv[1]);
  const pid_t b = Spawn(sv[1], commands[1], sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  return WaitBoth(a, b);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) Fail("no mode (see the comment at the top of tools/line_rig.cpp)");
  const std::string_view mode = argv[1];
  if (mode == "free-port") {
    int port = 0;
    const int fd = ListenFree(port);
    ::close(fd);
    std::printf("%d\n", port);
    return 0;
  }
  if (mode == "tap" && argc == 5) return Tap(argv[2], std::atoi(argv[3]), argv[4]);
  const bool small = mode == "connect" && argc > 2 && std::string_view(argv[2]) == "--small";
  if (small) {
    --argc;
    ++argv;  // the rest reads as without the flag
  }
  if ((mode == "listen" || mode == "connect") && argc >= 5) {
    auto commands = Commands(argc, argv, 3);
    if (commands.size() != 1) Fail("one command after --");
    int fd = -1;
    if (mode == "listen") {
      int port = 0;
      const int listen_fd = ListenFree(port);
      WritePortFile(argv[2], port);
      fd = AcceptOne(listen_fd);
    } else {
      fd = ConnectTo(std::atoi(argv[2]), small);
    }
    RunOn(fd, commands[0]);
  }
  if (mode == "telnet" && argc >= 5) {
    auto commands = Commands(argc, argv, 3);
    if (commands.size() != 1) Fail("one command after --");
    return TelnetRelay(ConnectTo(std::atoi(argv[2])), commands[0]);
  }
  if (mode == "device" && argc >= 5) {
    auto commands = Commands(argc, argv, 3);
    if (commands.size() != 1) Fail("one command after --");
    OnDevice(argv[2], commands[0]);
  }
  if (mode == "pair" || mode == "pty") {
    auto commands = Commands(argc, argv, 2);
    if (commands.size() != 2) Fail("two commands, each after --");
    return mode == "pair" ? Pair(commands) : Pty(commands);
  }
  Fail("unknown mode or wrong arguments");
}
