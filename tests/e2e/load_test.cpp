// Morvex under load: a large batch of small files on an unpaced loopback
// line, four transfers at once on COM1 to COM4 from one home directory, and
// a second program started on a serial device that a run already holds.
// Every file is compared byte for byte and every transfer log line checked.
#include <poll.h>
#include <stdlib.h>
#include <termios.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/free_port.h"
#include "transfer_test_support.h"

namespace mx::e2e {
namespace {

using mx::test::FreeLoopbackPort;

// True once `path` holds `text` (the child writes it), false after 30 s.
bool AwaitText(const std::string& path, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadText(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The control file of port `port` in `home`, beside MORVEX.EXE.
void AddPort(const std::string& home, int port, const std::string& extra_lines = "") {
  fs::create_directories(home);
  WriteText(home + "/MORVEX.EXE", "MZ");
  WriteText(home + "/MORVEX" + std::to_string(port) + ".CTL",
            "# port " + std::to_string(port) +
                "\r\nRBUFF=8192\r\nLCK=0\r\nBIOS=FALSE\r\nDTR_OFF=0\r\n"
                "HEADER_RETRY_COUNTER=3\r\nUSE_BBS_START_MODE=OFF\r\nCTL_VERSION=MX010193\r\n"
                "CALC_THROUGHPUT=E\r\nIRQ_LINE=N\r\nBASE_ADDRESS=N\r\nDOWNLOAD_PATH=NON\r\n"
                "MBDSK=1\r\n" +
                extra_lines);
}

// The log's lines after its opening empty line, sorted.
std::vector<std::string> SortedLogLines(const std::string& path) {
  const std::string text = ReadText(path);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));  // an unfinished line shows as such
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  if (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string LogLine(char direction, std::size_t size, const std::string& name) {
  return std::string(1, direction) + "  " + std::to_string(size) + " 115200 bps    64 2048 " +
         name + " -1 ";
}

// `count` files of 1 to 8 KiB (sizes from `seed`) named <prefix>NNNN.BIN in
// `dir`; the expected log lines (sorted) come back.
std::map<std::string, std::size_t> MakeBatch(const std::string& dir, const std::string& prefix,
                                             int count, std::uint32_t seed) {
  fs::create_directories(dir);
  std::mt19937 sizes(seed);
  std::uniform_int_distribution<std::size_t> size_of(1, 8192);
  std::map<std::string, std::size_t> files;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%s%04d.BIN", prefix.c_str(), i);
    const std::size_t size = size_of(sizes);
    WriteBytes(dir + "/" + name, RandomBytes(size, seed * 10007 + static_cast<std::uint32_t>(i)),
               SampleTime(i % 20 + 1));
    files[name] = size;
  }
  return files;
}

std::vector<std::string> ExpectedLog(char direction,
                                     const std::map<std::string, std::size_t>& files) {
  std::vector<std::string> lines;
  for (const auto& [name, size] : files) lines.push_back(LogLine(direction, size, name));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The files that did not arrive whole with their date (empty when all did).
std::vector<std::string> Mismatches(const std::string& from, const std::string& to,
                                    const std::map<std::string, std::size_t>& files) {
  std::vector<std::string> bad;
  for (const auto& [name, size] : files) {
    const std::string sent = from + "/" + name, got = to + "/" + name;
    if (!fs::exists(got) || ReadBytes(got) != ReadBytes(sent) ||
        ModifiedTime(got) != ModifiedTime(sent)) {
      bad.push_back(name);
    }
  }
  return bad;
}

// Whether the run's transfers may take their time (sanitizer builds on a
// shared machine): each side gets this long before it counts as hung.
const std::chrono::seconds kRunLimit(std::getenv("MORVEX_LOAD_LIMIT")
                                         ? std::atoi(std::getenv("MORVEX_LOAD_LIMIT"))
                                         : 240);

class Load : public ::testing::Test {
 protected:
  TempDir dir;
};

// A batch of small files in one run over a loopback line without pacing:
// each file's start and end costs a handful of headers, so this is where
// per-file overhead and any state carried from file to file show.
TEST_F(Load, LargeBatchOfSmallFiles) {
  Side sender, receiver;
  PrepareSides(dir, sender, receiver);
  // Every file costs about 1.5 s of the protocol's fixed pauses after its
  // headers, so the suite runs a short batch; MORVEX_LOAD_FILES sets the
  // count for the long run (bench/load runs 1000).
  int count = 10;
  if (const char* text = std::getenv("MORVEX_LOAD_FILES")) count = std::atoi(text);
  const auto files = MakeBatch(dir / "tx/files", "F", count, 12);
  sender.args = {"S", "-P1", "-B115200", dir / "tx/files/*.BIN"};
  sender.extra_env = receiver.extra_env = {{"MXSCREEN", "log"}};
  const std::string port = std::to_string(FreeLoopbackPort());

  const auto start = std::chrono::steady_clock::now();
  auto rx = receiver.Start("listen:127.0.0.1:" + port);
  ASSERT_TRUE(AwaitText(receiver.output, "waiting for a caller")) << ReadText(receiver.output);
  auto tx = sender.Start("tcp:127.0.0.1:" + port);
  EXPECT_EQ(tx->Wait(kRunLimit), 0) << ReadText(sender.output);
  EXPECT_EQ(rx->Wait(kRunLimit), 0) << ReadText(receiver.output);
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("%d files in %.2f s\n", count, std::chrono::duration<double>(took).count());

  EXPECT_EQ(Mismatches(dir / "tx/files", dir / "rx/in", files), std::vector<std::string>{});
  EXPECT_EQ(SortedLogLines(sender.log), ExpectedLog('S', files));
  EXPECT_EQ(SortedLogLines(receiver.log), ExpectedLog('R', files));
  // Each side's plain lines call every file complete, none failed.
  for (const Side* side : {&sender, &receiver}) {
    const std::string said = ReadText(side->output);
    EXPECT_EQ(said.find(" failed at "), std::string::npos) << said;
    for (const auto& [name, size] : files) {
      EXPECT_NE(
          said.find("Morvex COM1: " + name + " complete, " + std::to_string(size) + " bytes\n"),
          std::string::npos)
          << name;
    }
  }
}

// Four pairs at once, each on its own port and loopback line, the four
// senders sharing one home directory (one installation serving four lines,
// one control file per port) and so its EXITCODE.INF.
TEST_F(Load, FourPortsAtOnce) {
  constexpr int kPorts = 4;
  const std::string tx_home = dir / "tx/home", rx_home = dir / "rx/home";
  for (int port = 1; port <= kPorts; ++port) {
    AddPort(tx_home, port, "EXITC=1\r\n");
    AddPort(rx_home, port, "EXITC=1\r\n");
  }
  struct Pair {
    Side sender, receiver;
    std::map<std::string, std::size_t> files;
    std::unique_ptr<mx::test::Process> tx, rx;
  };
  std::vector<Pair> pairs(kPorts);
  for (int i = 0; i < kPorts; ++i) {
    const int port = i + 1;
    const std::string com = "MXCOM" + std::to_string(port);
    const std::string base = dir / ("p" + std::to_string(port));
    Pair& pair = pairs[i];
    pair.files = MakeBatch(base + "/files", "P" + std::to_string(port), 3,
                           static_cast<std::uint32_t>(100 + port));
    // One larger file each, so the four lines carry data at the same time.
    WriteBytes(base + "/files/BIG" + std::to_string(port) + ".BIN",
               RandomBytes(300000, static_cast<std::uint32_t>(port)), SampleTime(port));
    pair.files["BIG" + std::to_string(port) + ".BIN"] = 300000;
    fs::create_directories(base + "/in");
    const std::string line = "listen:127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::string call = "tcp:" + line.substr(7);
    pair.sender = {tx_home,
                   base + "/tx.log",
                   base + "/tx.out",
                   base,
                   {"S", "-P" + std::to_string(port), "-B115200", base + "/files/*.BIN"},
                   {{com, call}, {"MXSCREEN", "log"}}};
    pair.receiver = {rx_home,
                     base + "/rx.log",
                     base + "/rx.out",
                     base,
                     {"R", "-P" + std::to_string(port), "-B115200", base + "/in/"},
                     {{com, line}, {"MXSCREEN", "log"}}};
  }
  // The receivers wait for their callers; then all four senders call.
  for (Pair& pair : pairs) pair.rx = pair.receiver.Start("/nonexistent/ttyS0");
  for (Pair& pair : pairs) {
    ASSERT_TRUE(AwaitText(pair.receiver.output, "waiting for a caller"))
        << ReadText(pair.receiver.output);
  }
  const auto start = std::chrono::steady_clock::now();
  for (Pair& pair : pairs) pair.tx = pair.sender.Start("/nonexistent/ttyS0");
  for (int i = 0; i < kPorts; ++i) {
    Pair& pair = pairs[i];
    SCOPED_TRACE("COM" + std::to_string(i + 1));
    EXPECT_EQ(pair.tx->Wait(kRunLimit), 0) << ReadText(pair.sender.output);
    EXPECT_EQ(pair.rx->Wait(kRunLimit), 0) << ReadText(pair.receiver.output);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("four ports in %.2f s\n", std::chrono::duration<double>(took).count());

  for (int i = 0; i < kPorts; ++i) {
    const Pair& pair = pairs[i];
    SCOPED_TRACE("COM" + std::to_string(i + 1));
    const std::string base = dir / ("p" + std::to_string(i + 1));
    EXPECT_EQ(Mismatches(base + "/files", base + "/in", pair.files), std::vector<std::string>{});
    EXPECT_EQ(SortedLogLines(pair.sender.log), ExpectedLog('S', pair.files));
    EXPECT_EQ(SortedLogLines(pair.receiver.log), ExpectedLog('R', pair.files));
    // Each side says its run ended on its own port.
    EXPECT_NE(ReadText(pair.sender.output)
                  .find("Morvex COM" + std::to_string(i + 1) + ": run ended with exit level 0\n"),
              std::string::npos);
  }
  // The shared home's report holds a whole block for every run.
  for (const std::string& home : {tx_home, rx_home}) {
    const std::string report = ReadText(home + "/EXITCODE.INF");
    std::size_t blocks = 0;
    for (std::size_t at = report.find("Morvex ExitCode Information"); at != std::string::npos;
         at = report.find("Morvex ExitCode Information", at + 1)) {
      ++blocks;
    }
    EXPECT_EQ(blocks, static_cast<std::size_t>(kPorts)) << report;
  }
}

// A second program on a serial device that a run holds is refused with a
// clear message and level 1, and the first run's transfer goes on unharmed.
// The device is the far side of a pseudo terminal whose near side the
// sender gets as its line.
TEST_F(Load, SecondProgramOnTheSameDeviceIsRefused) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char name[128] = {};
  ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
  const std::string device = name;

  Side sender, receiver;
  PrepareSides(dir, sender, receiver);
  const std::string path = dir / "tx/files/HELD.BIN";
  WriteBytes(path, RandomBytes(50000, 21), SampleTime(4));
  sender.args = {"S", "-P1", "-B115200", path};
  receiver.extra_env = {{"MXSCREEN", "log"}};

  auto rx = receiver.Start(device);
  // The receiver's first header on the line shows that it holds the device.
  pollfd ready{master, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1) << ReadText(receiver.output);

  Side second = receiver;
  second.output = dir / "second.out";
  second.log = dir / "second.log";
  second.extra_env = {{"MXSCREEN", "log"}, {"MXCLOCK", "virtual"}};
  auto refused = second.Start(device);
  EXPECT_EQ(refused->Wait(std::chrono::seconds(60)), 1) << ReadText(second.output);
  const std::string said = ReadText(second.output);
  EXPECT_NE(said.find("MXCOM1=" + device + ": the device is in use by another program"),
            std::string::npos)
      << said;

  auto tx = sender.Start("fd:3", {{3, master}});
  EXPECT_EQ(tx->Wait(kRunLimit), 0) << ReadText(sender.output);
  ::close(master);
  EXPECT_EQ(rx->Wait(kRunLimit), 0) << ReadText(receiver.output);
  EXPECT_EQ(ReadBytes(dir / "rx/in/HELD.BIN"), ReadBytes(path));
  EXPECT_EQ(SortedLogLines(receiver.log),
            std::vector<std::string>{LogLine('R', 50000, "HELD.BIN")});
}

}  // namespace
}  // namespace mx::e2e
