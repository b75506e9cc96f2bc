// The recipes of docs/DOORS.md, each started the way the guide says against
// a second morvex: a BBS door over standard input and output and over an
// inherited socket, a connection handed over by inetd or a systemd socket
// unit (Accept=yes), the telnet option on such a connection, a door under a
// pseudo terminal, and an external protocol of a terminal program (minicom)
// whose standard input and output are the modem's tty. Files arrive byte
// for byte with their dates; the door's plain lines go where the guide says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>

#include "support/free_port.h"
#include "transfer_test_support.h"

namespace mx::e2e {
namespace {

// One end of a connection, closed with the test.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes our copy once a child holds its own.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class Doors : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareSides(dir, sender, receiver);
    path = dir / "tx/files/DOOR.BIN";
    WriteBytes(path, RandomBytes(70000, 21), SampleTime(9));
    sender.args = {"S", "-P1", "-B115200", path};
  }

  void ExpectDelivered() {
    EXPECT_EQ(ReadBytes(dir / "rx/in/DOOR.BIN"), ReadBytes(path));
    EXPECT_EQ(ModifiedTime(dir / "rx/in/DOOR.BIN"), ModifiedTime(path));
  }

  // A pseudo terminal in raw mode, as socat's "pty,raw,echo=0" and a
  // terminal program's modem port leave it: {the door's side, the far side}.
  static std::pair<int, int> RawPty() {
    int far = -1, near = -1;
    EXPECT_EQ(::openpty(&far, &near, nullptr, nullptr, nullptr), 0);
    termios tio{};
    ::tcgetattr(near, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(near, TCSANOW, &tio);
    ::fcntl(far, F_SETFD, FD_CLOEXEC);
    ::fcntl(near, F_SETFD, FD_CLOEXEC);
    return {near, far};
  }

  TempDir dir;
  Side sender, receiver;
  std::string path;
};

// A door on MXCOM1=stdio (the BBS's connection on its standard input and
// output), the caller's side on an inherited socket (MXCOM1=fd:3). The
// door's standard error is the BBS's log: plain lines, nothing on the line.
TEST_F(Doors, StdioDoorAgainstAnInheritedSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd door_end(pair[0]), caller_end(pair[1]);
  receiver.extra_env = {{"MXSCREEN", "log"}};
  auto rx = receiver.Start("stdio", {{0, door_end.get()}, {1, door_end.get()}});
  auto tx = sender.Start("fd:3", {{3, caller_end.get()}});
  door_end.Close();
  caller_end.Close();

  EXPECT_EQ(tx->Wait(std::chrono::seconds(60)), 0) << ReadText(sender.output);
  EXPECT_EQ(rx->Wait(std::chrono::seconds(60)), 0) << ReadText(receiver.output);
  ExpectDelivered();
  const std::string log = ReadText(receiver.output);
  EXPECT_NE(log.find("Morvex COM1: DOOR.BIN complete, 70000 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Morvex COM1: run ended with exit level 0\n"), std::string::npos) << log;
}

// inetd ("nowait") and a systemd socket unit with Accept=yes start one
// morvex per connection with the socket as standard input, output and (for
// inetd) error: nothing but protocol may reach it, so the door writes no
// plain line there. The caller's morvex dials in with MXCOM1=tcp:, with and
// without the telnet option on both ends.
TEST_F(Doors, ConnectionOnStandardInputFromInetdOrSystemd) {
  for (const std::string option : {"", ",telnet"}) {
    SCOPED_TRACE("option '" + option + "'");
    fs::remove_all(dir / "rx/in");
    fs::create_directories(dir / "rx/in");
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    // The caller sends, the door receives (an upload).
    auto tx = sender.Start("tcp:127.0.0.1:" + port + option);
    Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(connection.get(), 0);
    receiver.extra_env = {{"MXSCREEN", "log"}};
    auto rx = receiver.Start("stdio" + option,
                             {{0, connection.get()}, {1, connection.get()}, {2, connection.get()}});
    connection.Close();

    EXPECT_EQ(tx->Wait(std::chrono::seconds(60)), 0) << ReadText(sender.output);
    EXPECT_EQ(rx->Wait(std::chrono::seconds(60)), 0);
    ExpectDelivered();
    EXPECT_NE(ReadText(receiver.log).find("DOOR.BIN"), std::string::npos);
  }
}

// The guide's way to try the socket unit by hand, as it stands:
// systemd-socket-activate -a --inetd starts one morvex per connection with
// the connection on standard input and output.
TEST_F(Doors, SystemdSocketActivateStartsTheDoor) {
  const char* const kActivate = "/usr/bin/systemd-socket-activate";
  if (::access(kActivate, X_OK) != 0) GTEST_SKIP() << kActivate << " is not installed";
  const std::string port = std::to_string(mx::test::FreeLoopbackPort());
  const std::string output = dir / "activate.out";
  Process activate(
      {kActivate, "-l", "127.0.0.1:" + port, "-a", "--inetd", "-E", "MSE=" + receiver.home, "-E",
       "MXLOG=" + receiver.log, "-E", "MXCOM1=stdio", "-E", "MXSCREEN=log", MX_BINARY_DIR "/morvex",
       "R", "-P1", "-B115200", dir / "rx/in/"},
      {}, receiver.cwd, output);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadText(output).find("Listening on") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << ReadText(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto tx = sender.Start("tcp:127.0.0.1:" + port);
  EXPECT_EQ(tx->Wait(std::chrono::seconds(60)), 0) << ReadText(sender.output);
  // The door's end is its last log line.
  while (ReadText(output).find("run ended with exit level") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up + std::chrono::seconds(60))
        << ReadText(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  activate.Signal(SIGTERM);
  activate.Wait(std::chrono::seconds(10));
  ExpectDelivered();
  EXPECT_NE(ReadText(output).find("Morvex COM1: DOOR.BIN complete, 70000 bytes\n"),
            std::string::npos)
      << ReadText(output);
  EXPECT_NE(ReadText(output).find("Morvex COM1: run ended with exit level 0\n"), std::string::npos);
}

// A door under a pseudo terminal (a BBS that runs its doors on a pty, or
// socat's EXEC:...,pty): MXCOM1=stdio on the pty; the far side is the pty's
// master, here a morvex on MXCOM1=fd:3. The door sends (a download). A pty
// left in cooked mode works as well as a raw one, and gets its modes back.
TEST_F(Doors, DoorUnderAPseudoTerminal) {
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw pty" : "cooked pty");
    fs::remove_all(dir / "rx/in");
    fs::create_directories(dir / "rx/in");
    auto [near, far] = RawPty();
    termios before{};
    if (!raw) {
      termios cooked{};
      ::tcgetattr(near, &cooked);
      cooked.c_iflag |= ICRNL | IXON;
      cooked.c_oflag |= OPOST | ONLCR;
      cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
      ::tcsetattr(near, TCSANOW, &cooked);
    }
    ::tcgetattr(near, &before);
    Fd door_end(near), caller_end(far);
    sender.extra_env = {{"MXSCREEN", "log"}};
    auto tx = sender.Start("stdio", {{0, door_end.get()}, {1, door_end.get()}});
    auto rx = receiver.Start("fd:3", {{3, caller_end.get()}});
    door_end.Close();

    EXPECT_EQ(tx->Wait(std::chrono::seconds(60)), 0) << ReadText(sender.output);
    EXPECT_EQ(rx->Wait(std::chrono::seconds(60)), 0) << ReadText(receiver.output);
    ExpectDelivered();
    EXPECT_NE(ReadText(sender.output).find("Morvex COM1: DOOR.BIN complete, 70000 bytes\n"),
              std::string::npos)
        << ReadText(sender.output);
    // The master reads the terminal's modes.
    termios after{};
    ASSERT_EQ(::tcgetattr(caller_end.get(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
  }
}

// minicom's protocol table runs an upload program with its standard input
// and output on the modem's tty and the chosen file names appended, as in
//   Program: env MXCOM1=stdio MXSCREEN=log morvex S -P1 -B0
// Its standard error shows in minicom's window. Here the modem line is a
// raw pty whose other end a second morvex receives on.
TEST_F(Doors, ExternalProtocolOfATerminalProgram) {
  const auto [near, far] = RawPty();
  Fd modem(near), remote(far);
  sender.args = {"S", "-P1", "-B0", path};
  sender.extra_env = {{"MXSCREEN", "log"}};
  auto tx = sender.Start("stdio", {{0, modem.get()}, {1, modem.get()}});
  auto rx = receiver.Start("fd:3", {{3, remote.get()}});
  modem.Close();

  EXPECT_EQ(tx->Wait(std::chrono::seconds(60)), 0) << ReadText(sender.output);
  EXPECT_EQ(rx->Wait(std::chrono::seconds(60)), 0) << ReadText(receiver.output);
  ExpectDelivered();
  const std::string window = ReadText(sender.output);
  EXPECT_NE(window.find("Morvex COM1: sending DOOR.BIN, 70000 bytes"), std::string::npos) << window;
  EXPECT_NE(window.find("Morvex COM1: run ended with exit level 0\n"), std::string::npos) << window;
}

}  // namespace
}  // namespace mx::e2e
