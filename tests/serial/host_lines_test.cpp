// Host lines between two processes: each side is mx_linecat, which binds
// COM1 to a line spec and moves bytes through the COM driver both ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_line.h"
#include "platform/platform.h"
#include "serial/com.h"
#include "support/free_port.h"
#include "support/scratch_files.h"
#include "support/test_dir.h"

namespace mx::test {
namespace {

namespace fs = std::filesystem;

// The mx_linecat tool comes from the build directory, so these tests need the tools built, and
// SetUp checks for it.
const std::string kTool = std::string(MX_BINARY_DIR) + "/mx_linecat";

// Tracks one spawned mx_linecat: pid is -1 until fork, stderr_fd is the read end of its
// standard-error pipe, and stderr_text gathers what AwaitStderr has read so far.
struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
  std::string stderr_text;
};

// Starts mx_linecat; stdin_fd/stdout_fd/fd3 become the child's 0, 1 and 3
// when given. Every descriptor of ours is close-on-exec.
Child Spawn(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1,
            int fd3 = -1) {
  int err[2];
  // O_CLOEXEC keeps the read end out of the exec'd child. dup2 onto 2 gives the child a copy
  // without the flag.
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    // dup2 onto itself keeps close-on-exec: clear it by hand then.
    auto place = [](int fd, int target) {
      if (fd == target) {
        fcntl(fd, F_SETFD, 0);
      } else if (fd >= 0) {
        // The parent's descriptors are all close-on-exec, so after exec the child keeps only the
        // copies placed on 0, 1, 2 and 3.
        dup2(fd, target);
      }
    };
    place(stdin_fd, 0);
    place(stdout_fd, 1);
    place(fd3, 3);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kTool.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    // This is reached only when execv fails. _exit skips the copied process's atexit handlers and
    // stdio flushes, and Finish then reports status 127.
    _exit(127);
  }
  // The parent must drop its write end, or read would never return 0 after the child exits and
  // AwaitStderr could only stop by timing out.
  close(err[1]);
  child.stderr_fd = err[0];
  return child;
}

// Reads the child's standard error until `needle` shows up (or 10 s pass).
bool AwaitStderr(Child& child, const std::string& needle) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (child.stderr_text.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    pollfd fd{child.stderr_fd, POLLIN, 0};
    // The 100 ms poll timeout rechecks the deadline even when the child is silent; both a timeout
    // (0) and an error (-1) just loop again.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = read(child.stderr_fd, buffer, sizeof buffer);
    // A return of 0 means every write end has closed, usually because the child exited. That, or a
    // read error, ends the wait with false.
    if (got <= 0) return false;
    child.stderr_text.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Reaps the child first, then drains its remaining standard error (reading until end of file or 10
// s unless the needle shows up). It returns the exit status, or -1 when the child did not exit
// normally, for example when it was killed by a signal.
int Finish(Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  AwaitStderr(child, "\x01");  // collect the rest for messages
  close(child.stderr_fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostLines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool << " is built with the tools";
    // Each test gets its own scratch directory, and TearDown removes it with everything the
    // children wrote there.
    dir_ = test::FreshTestDir("mx_host_lines");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteData(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before any child is spawned to read the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::vector<std::uint8_t> ReadData(const std::string& name) {
    // Reads the whole file; a file that was never written yields an empty vector, which then fails
    // the comparison in ExpectExchanged.
    std::ifstream file(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  // Argument list for one side: spec, what it sends, what it expects.
  std::vector<std::string> Side(const std::string& spec, const std::string& tag,
                                const std::vector<std::uint8_t>& sends, std::size_t receives) {
    // The order here is the argument order mx_linecat is given: line spec, the file to send, the
    // byte count to receive, where to store it, "20", and the path of the go file whose appearance
    // starts the sending.
    return {spec,
            WriteData(tag + ".out", sends),
            std::to_string(receives),
            (dir_ / (tag + ".in")).string(),
            "20",
            (dir_ / "go").string()};
  }
  // Both sides start sending once both ports are open: opening a port
  // empties its receiver, so bytes sent earlier would be lost by design.
  void ExpectExchanged(Child& a, Child& b, const std::vector<std::uint8_t>& a_sends,
                       const std::vector<std::uint8_t>& b_sends) {
    EXPECT_TRUE(AwaitStderr(a, "mx_linecat: open")) << a.stderr_text;
    EXPECT_TRUE(AwaitStderr(b, "mx_linecat: open")) << b.stderr_text;
    // Creating the go file is the start signal for both children, so it must come only after both
    // have reported their port open.
    std::ofstream(dir_ / "go").put('\n');
    // Each Finish blocks until that child exits, so a child that never finishes stalls the test
    // here.
    const int a_status = Finish(a);
    const int b_status = Finish(b);
    EXPECT_EQ(a_status, 0) << a.stderr_text;
    EXPECT_EQ(b_status, 0) << b.stderr_text;
    // The directions cross: b's input file must hold what a sent, and a's input what b sent.
    EXPECT_TRUE(ReadData("b.in") == a_sends);
    EXPECT_TRUE(ReadData("a.in") == b_sends);
  }

  fs::path dir_;
};

TEST_F(HostLines, ListenAndTcpCarryBytesBothWays) {
  const auto a_sends = RandomBytes(200000, 1);
  const auto b_sends = RandomBytes(150000, 2);
  const std::string port = std::to_string(FreeLoopbackPort());
  Child a = Spawn(Side("listen:" + port, "a", a_sends, b_sends.size()));
  // The caller is spawned only once the listener reports it is waiting, so b's connect finds the
  // port already listening.
  ASSERT_TRUE(AwaitStderr(a, "waiting for a caller on 127.0.0.1:" + port)) << a.stderr_text;
  Child b = Spawn(Side("tcp:127.0.0.1:" + port, "b", b_sends, a_sends.size()));
  ExpectExchanged(a, b, a_sends, b_sends);
}

TEST_F(HostLines, TelnetPassesEveryByteValueBothWays) {
  std::vector<std::uint8_t> a_sends;
  for (int round = 0; round < 20; ++round) {
    for (int value = 0; value < 256; ++value) a_sends.push_back(static_cast<std::uint8_t>(value));
    // After each full run of 0 to 255 comes a run of repeated 255s and carriage returns followed
    // by 0 and by 10. Byte values that telnet framing treats specially thus appear both alone and
    // in sequences.
    a_sends.insert(a_sends.end(), {255, 255, 255, 13, 0, 13, 10, 255, 250, 255, 240});
  }
  // b sends a's bytes reversed, so the two directions differ in order but are the same length: 20
  // × (256 + 11) = 5340 bytes each.
  std::vector<std::uint8_t> b_sends(a_sends.rbegin(), a_sends.rend());
  const std::string port = std::to_string(FreeLoopbackPort());
  Child a = Spawn(Side("listen:127.0.0.1:" + port + ",telnet", "a", a_sends, b_sends.size()));
  ASSERT_TRUE(AwaitStderr(a, "waiting for a caller on 127.0.0.1:" + port)) << a.stderr_text;
  Child b = Spawn(Side("tcp:127.0.0.1:" + port + ",telnet", "b", b_sends, a_sends.size()));
  ExpectExchanged(a, b, a_sends, b_sends);
}

TEST_F(HostLines, StdioCarriesBytesBothWays) {
  int a_to_b[2];
  int b_to_a[2];
  ASSERT_EQ(pipe2(a_to_b, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b_to_a, O_CLOEXEC), 0);
  const auto a_sends = RandomBytes(100000, 3);
  const auto b_sends = RandomBytes(80000, 4);
  // The pipes cross. a reads b_to_a[0] as standard input and writes a_to_b[1] as standard output,
  // while b uses the opposite ends.
  Child a = Spawn(Side("stdio", "a", a_sends, b_sends.size()), b_to_a[0], a_to_b[1]);
  Child b = Spawn(Side("stdio", "b", b_sends, a_sends.size()), a_to_b[0], b_to_a[1]);
  // The parent closes all four ends after both spawns, so the only open ends left are the ones
  // each child placed on 0 and 1.
  for (int fd : {a_to_b[0], a_to_b[1], b_to_a[0], b_to_a[1]}) close(fd);
  ExpectExchanged(a, b, a_sends, b_sends);
}

TEST_F(HostLines, InheritedDescriptorsCarryBytesBothWays) {
  int pair[2];
  // SOCK_CLOEXEC keeps each child from inheriting the other child's end; each child gets just its
  // own end, placed on descriptor 3.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto a_sends = RandomBytes(100000, 5);
  const auto b_sends = RandomBytes(100000, 6);
  Child a = Spawn(Side("fd:3", "a", a_sends, b_sends.size()), -1, -1, pair[0]);
  Child b = Spawn(Side("fd:3", "b", b_sends, a_sends.size()), -1, -1, pair[1]);
  close(pair[0]);
  close(pair[1]);
  ExpectExchanged(a, b, a_sends, b_sends);
}

TEST_F(HostLines, PtyAndTheDeviceOnItsFarEnd) {
  const auto a_sends = RandomBytes(60000, 7);
  const auto b_sends = RandomBytes(50000, 8);
  // The pty side opens first and names its device on standard error. b then opens that device path
  // as an ordinary serial-line spec.
  Child a = Spawn(Side("pty", "a", a_sends, b_sends.size()));
  ASSERT_TRUE(AwaitStderr(a, "mx_linecat: open")) << a.stderr_text;
  const std::size_t at = a.stderr_text.find("MXCOM1 is ");
  ASSERT_NE(at, std::string::npos) << a.stderr_text;
  // at + 10 skips the ten characters of "MXCOM1 is ", and the name runs to the end of that line.
  // For example, "MXCOM1 is /dev/pts/5\n" gives "/dev/pts/5".
  const std::string name = a.stderr_text.substr(at + 10, a.stderr_text.find('\n', at) - (at + 10));
  ASSERT_TRUE(name.starts_with("/dev/")) << name;
  Child b = Spawn(Side(name, "b", b_sends, a_sends.size()));
  ExpectExchanged(a, b, a_sends, b_sends);
}

// Every byte value, a few kilobytes of it, both ways at once and at full
// speed through each kind of host line that loops back here. Each side's
// mx_linecat fails when its driver counted a ring overflow or a line error,
// so the exchange also shows that no card delivered more than its ring
// could take.
std::vector<std::uint8_t> EveryValue(int rounds, int offset) {
  std::vector<std::uint8_t> bytes;
  for (int round = 0; round < rounds; ++round) {
    // An odd stride walks through all 256 values once per round.
    for (int i = 0; i < 256; ++i) {
      // With round 1 and offset 101, the stride is 3 and the shift is 102. So i = 0 gives 102, i =
      // 1 gives 105, and i = 255 gives 867 mod 256 = 99.
      bytes.push_back(static_cast<std::uint8_t>(i * (2 * round + 1) + offset + round));
    }
  }
  return bytes;
}

TEST_F(HostLines, EveryByteValueBothWaysOnEachLineKind) {
  enum class Kind { kListenTcp, kTelnet, kStdioSocket, kFdSocket, kPty };
  const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"listen/tcp", Kind::kListenTcp},
               {"listen/tcp telnet", Kind::kTelnet},
               {"stdio on a socket pair", Kind::kStdioSocket},
               {"fd:3 on a socket pair", Kind::kFdSocket},
               {"pty and its far end", Kind::kPty}};
  // a sends 24 × 256 = 6144 bytes and b sends 20 × 256 = 5120 bytes. The same data goes through
  // every line kind.
  const auto a_sends = EveryValue(24, 0);
  const auto b_sends = EveryValue(20, 101);
  for (const auto& kind : kinds) {
    // Labels any failure inside this loop iteration with the line kind that produced it.
    SCOPED_TRACE(kind.name);
    // The go file left by the previous kind must go, or the next pair of children would start
    // sending before both ports are open.
    fs::remove(dir_ / "go");
    Child a;
    Child b;
    switch (kind.kind) {
      case Kind::kListenTcp:
      case Kind::kTelnet: {
        const std::string port = std::to_string(FreeLoopbackPort());
        // The telnet case is the listen/tcp case with ",telnet" appended to both specs.
        const std::string telnet = kind.kind == Kind::kTelnet ? ",telnet" : "";
        a = Spawn(Side("listen:127.0.0.1:" + port + telnet, "a", a_sends, b_sends.size()));
        ASSERT_TRUE(AwaitStderr(a, "waiting for a caller")) << a.stderr_text;
        b = Spawn(Side("tcp:127.0.0.1:" + port + telnet, "b", b_sends, a_sends.size()));
        break;
      }
      case Kind::kStdioSocket:
      case Kind::kFdSocket: {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (kind.kind == Kind::kStdioSocket) {
          // A socket end carries both directions, so the same descriptor serves each child as
          // standard input and standard output.
          a = Spawn(Side("stdio", "a", a_sends, b_sends.size()), pair[0], pair[0]);
          b = Spawn(Side("stdio", "b", b_sends, a_sends.size()), pair[1], pair[1]);
        } else {
          a = Spawn(Side("fd:3", "a", a_sends, b_sends.size()), -1, -1, pair[0]);
          b = Spawn(Side("fd:3", "b", b_sends, a_sends.size()), -1, -1, pair[1]);
        }
        // The children now hold their own copies on 0/1 or 3, and the parent's ends are closed.
        close(pair[0]);
        close(pair[1]);
        break;
      }
      case Kind::kPty: {
        a = Spawn(Side("pty", "a", a_sends, b_sends.size()));
        ASSERT_TRUE(AwaitStderr(a, "mx_linecat: open")) << a.stderr_text;
        const std::size_t at = a.stderr_text.find("MXCOM1 is ");
        ASSERT_NE(at, std::string::npos) << a.stderr_text;
        // Same parsing as in the pty test: ten characters past "MXCOM1 is " up to the newline.
        const std::string name =
            a.stderr_text.substr(at + 10, a.stderr_text.find('\n', at) - (at + 10));
        b = Spawn(Side(name, "b", b_sends, a_sends.size()));
        break;
      }
    }
    ExpectExchanged(a, b, a_sends, b_sends);
  }
}

TEST(HostLineOpen, ABusyDeviceIsRefusedWithAReason) {
  std::string error;
  std::string pty_name;
  auto spec = platform::ParseLineSpec("pty", &error);
  ASSERT_TRUE(spec);
  // The pty master stays open in `pty` for the whole test, so its device path stays valid for the
  // opens below.
  auto pty = platform::OpenHostLine(*spec, &error, &pty_name);
  ASSERT_TRUE(pty) << error;
  auto device_spec = platform::ParseLineSpec(pty_name, &error);
  ASSERT_TRUE(device_spec) << error;
  auto first = platform::OpenHostLine(*device_spec, &error);
  ASSERT_TRUE(first) << error;
  // Clearing error first means the "in use" search can only match the second open's message.
  error.clear();
  auto second = platform::OpenHostLine(*device_spec, &error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // Destroying the first line must release the device, or the third open would be refused like the
  // second.
  first.reset();
  auto third = platform::OpenHostLine(*device_spec, &error);
  EXPECT_TRUE(third) << "the lock goes with the line: " << error;
}

TEST(HostLineOpen, FailuresNameTheSystemReason) {
  struct Case {
    const char* spec;
    const char* reason;
  };
  // Each spec parses, so the failure comes from opening it. The message must carry the operating
  // system's error text, or, for /dev/null, the check that the device is a serial device.
  const Case cases[] = {
      {"/nonexistent/ttyX", "No such file or directory"},
      {"tcp:127.0.0.1:1", "Connection refused"},
      {"fd:987", "Bad file descriptor"},
      {"/dev/null", "not a serial device"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto spec = platform::ParseLineSpec(c.spec, &error);
    ASSERT_TRUE(spec) << c.spec << ": " << error;
    EXPECT_FALSE(platform::OpenHostLine(*spec, &error)) << c.spec;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.spec << ": " << error;
  }
}

TEST(HostLineSpec, ParsesTargetsAndOptions) {
  std::string error;
  // A listen spec with no host gets the loopback host. The options after the commas set telnet,
  // pacing, carrier and the UART model.
  auto spec = platform::ParseLineSpec("listen:4000,telnet,paced,uart=16450,carrier=on", &error);
  ASSERT_TRUE(spec) << error;
  EXPECT_EQ(spec->kind, platform::LineKind::kListen);
  EXPECT_EQ(spec->host, "127.0.0.1");  // loopback only without a host
  EXPECT_EQ(spec->port, "4000");
  EXPECT_TRUE(spec->telnet);
  EXPECT_TRUE(spec->uart.paced);
  EXPECT_TRUE(spec->uart.carrier_on);
  EXPECT_EQ(spec->uart.model, platform::UartModel::k16450);
  spec = platform::ParseLineSpec("tcp:localhost:23", &error);
  ASSERT_TRUE(spec) << error;
  EXPECT_EQ(spec->host, "localhost");
  // Each spec here must be rejected at parse time and must leave a non-empty error message.
  for (const char* bad : {"", "com1", "tcp:host", "tcp::23", "listen:x", "fd:", "fd:a",
                          "/dev/ttyS0,fast", "stdio,uart=16550"}) {
    error.clear();
    EXPECT_FALSE(platform::ParseLineSpec(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
}  // namespace mx::test

namespace mx::test {
namespace {

// COM2 and COM7 share 0x2F8 (COM5 and COM6 share 0x2B8): a port whose
// variable names a line takes the card before another port's serial device.
TEST(HostLineBinding, AVariableGoesBeforeAnotherPortsSerialDeviceAtTheSameAddress) {
  const fs::path dir = FreshTestDir("mx_binding");
  int master = -1;
  int slave = -1;
  char slave_name[128] = {};
  // openpty provides a real terminal device that can stand in as COM2's serial device through the
  // symlink below.
  ASSERT_EQ(openpty(&master, &slave, slave_name, nullptr, nullptr), 0);
  fs::create_symlink(slave_name, dir / "ttyS1");  // COM2's serial device
  platform::VirtualClock clock;
  platform::PlatformConfig config;
  // Only COM7 is configured through the environment, and it names a pty, so the card at 0x2F8
  // comes from that line.
  config.dos.env = std::map<std::string, std::string>{{"MXCOM7", "pty"}};
  // With this prefix, a serial device name becomes the scratch directory's ttyS plus a suffix, so
  // the symlinked ttyS1 is found in place of a system device.
  config.machine.serial_device_prefix = (dir / "ttyS").string();
  platform::Platform platform(clock, config);
  serial::ComDriver com(platform);
  com.ComInit();
  ASSERT_EQ(com.ComOpen(0x2F8, 2, 1024), 1) << com.LastOpenError();
  ASSERT_NE(platform.machine.CardAt(0x2F8), nullptr);
  EXPECT_EQ(platform.machine.CardAt(0x2F8)->irq(), 2);  // COM7's line, not COM2's device
  // The driver is shut down while the pty descriptors are still open; they are closed only
  // afterwards.
  com.ComShutdown();
  close(slave);
  close(master);
}

TEST(HostLineBinding, AComPortWhoseLineFailsDoesNotOpenAndSaysWhy) {
  platform::VirtualClock clock;
  platform::PlatformConfig config;
  config.dos.env = std::map<std::string, std::string>{{"MXCOM2", "tcp:127.0.0.1:1"},
                                                      {"MXCOM4", "telnet:somewhere"}};
  platform::Platform platform(clock, config);
  serial::ComDriver com(platform);
  com.ComInit();
  // The failed connection leaves no card, so ComOpen returns 0 with ComErrNoUart. LastOpenError
  // gives the variable, its spec and the system reason.
  EXPECT_EQ(com.ComOpen(0x2F8, 3, 1024), 0);
  EXPECT_EQ(com.ComResult(), serial::ComErrNoUart);
  EXPECT_EQ(com.LastOpenError(), "MXCOM2=tcp:127.0.0.1:1: Connection refused");
  // At 0x2E8 the reason is MXCOM4's spec failing to parse, reported with the variable's name and
  // value.
  EXPECT_EQ(com.ComOpen(0x2E8, 3, 1024), 0);
  EXPECT_NE(com.LastOpenError().find("MXCOM4=telnet:somewhere: not a line spec"), std::string::npos)
      << com.LastOpenError();
  // Nothing configured for COM8: no card, no reason.
  EXPECT_EQ(com.ComOpen(0x278, 2, 1024), 0);
  // A port with no configured line clears any earlier reason, so the message from 0x2E8 does not
  // linger.
  EXPECT_EQ(com.LastOpenError(), "");
}

}  // namespace
}  // namespace mx::test

namespace mx::test {
namespace {

// Counts LineChanged calls in an atomic, so the test can read the count with load() while it polls
// the line.
class Flag final : public platform::LineListener {
 public:
  void LineChanged() override { changed.fetch_add(1); }
  std::atomic<int> changed{0};
};

TEST(HostLineCarrier, APeerThatClosesIsALostCarrierNotAHang) {
  const int port = FreeLoopbackPort();
  std::string error;
  auto spec = platform::ParseLineSpec("listen:" + std::to_string(port), &error);
  ASSERT_TRUE(spec) << error;
  auto line = platform::OpenHostLine(*spec, &error);
  ASSERT_TRUE(line) << error;
  Flag flag;
  line->Attach(&flag);
  // DTR and RTS are raised before any caller connects, and DCD is still expected to read low until
  // one does.
  line->SetModemControl(platform::kMcrDtr | platform::kMcrRts);
  EXPECT_EQ(line->ModemStatus() & platform::kMsrDcd, 0);  // nobody called yet

  const int caller = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Polls a condition every 2 ms for up to 5 s and returns whether it ever held. This bounds each
  // wait on the line.
  auto wait_for = [&](auto condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };

  EXPECT_TRUE(wait_for([&] { return (line->ModemStatus() & platform::kMsrDcd) != 0; }));
  ASSERT_EQ(write(caller, "hi", 2), 2);
  std::vector<std::uint16_t> got;
  // Receive hands back 16-bit units a few at a time; they are gathered until both bytes have come.
  EXPECT_TRUE(wait_for([&] {
    std::uint16_t units[4];
    const std::size_t n = line->Receive(units, 4);
    got.insert(got.end(), units, units + n);
    return got.size() == 2;
  }));
  // Each received byte comes back as its own value in a 16-bit unit, with no other bits set.
  EXPECT_EQ(got, (std::vector<std::uint16_t>{'h', 'i'}));
  close(caller);
  // Closing the caller's socket must drop DCD and notify the listener, not leave the line waiting
  // for data.
  EXPECT_TRUE(wait_for([&] { return (line->ModemStatus() & platform::kMsrDcd) == 0; }));
  EXPECT_GT(flag.changed.load(), 0);
  // Sending on a dead line neither blocks nor fails: the bytes are lost.
  std::vector<std::uint8_t> bytes(100000, 0x41);
  // Transmit reports the whole count as taken even with no peer, so a sender that loops on its
  // return value does not spin.
  EXPECT_EQ(line->Transmit(bytes.data(), bytes.size()), bytes.size());
  // flag is destroyed before line, since it was declared later, so the listener is detached while
  // it still exists.
  line->Attach(nullptr);
}

}  // namespace
}  // namespace mx::test
