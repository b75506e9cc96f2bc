// Two morvex processes over the line simulator: single files, wildcard
// batches, argument lists, send control files, a resumed transfer after a
// carrier cut, a skipped complete file, a silent receiver, and a hostile
// file name from a scripted sender. Files arrive byte for byte with the
// sender's date; exit levels and transfer logs are checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include "protocol/crc.h"
#include "protocol/wire.h"
#include "transfer_test_support.h"

namespace mx::e2e {
namespace {

// Each test gets a fresh TempDir with a tx/ side and an rx/ side; tests fill only sender.args,
// since PrepareSides already points the receiver at rx/in/.
class TransferRun : public ::testing::Test {
 protected:
  void SetUp() override { PrepareSides(dir, sender, receiver); }

  // Both levels start at -1, which matches neither 0 nor 1, the only levels the tests expect.
  struct Levels {
    int sender = -1;
    int receiver = -1;
  };

  // Runs both sides on a fresh line.
  Levels Run(const std::vector<std::string>& line_options = {}) {
    // A new simulator per call gives each run its own ports file and ports; line_options pass
    // straight to it, as with --cut-after-bytes.
    LineSim line(dir, line_options);
    // The receiver starts first, then the sender. The sender's level is collected, then the
    // receiver's, and last the line, which stops once both sides have ended.
    auto rx = receiver.Start(line.SpecB());
    auto tx = sender.Start(line.SpecA());
    Levels levels;
    levels.sender = tx->Wait();
    levels.receiver = rx->Wait();
    line.Wait();
    return levels;
  }

  // Writes `size` seeded random bytes, dated SampleTime(seed % 20 + 1), so different seeds give
  // different days; seed 5 gives day 6. Returns the full path for sender.args.
  std::string SenderFile(const std::string& name, std::size_t size, std::uint32_t seed) {
    const std::string path = dir / ("tx/files/" + name);
    WriteBytes(path, RandomBytes(size, seed), SampleTime(static_cast<int>(seed % 20) + 1));
    return path;
  }

  // A file counts as received only if both its bytes and its modification time match the sender's
  // copy; the name goes into each failure message.
  void ExpectReceived(const std::string& name) {
    const std::string sent = dir / ("tx/files/" + name);
    const std::string got = dir / ("rx/in/" + name);
    EXPECT_EQ(ReadBytes(got), ReadBytes(sent)) << name;
    EXPECT_EQ(ModifiedTime(got), ModifiedTime(sent)) << name;
  }

  // The exact transfer-log line for one file. For example, LogLine('S', 100000, "DATA.BIN") gives
  // "S  100000 115200 bps    64 2048 DATA.BIN -1 \r\n". The logs checked below begin with a bare
  // "\r\n" before the first such line.
  static std::string LogLine(char direction, std::size_t size, const std::string& name) {
    return std::string(1, direction) + "  " + std::to_string(size) + " 115200 bps    64 2048 " +
           name + " -1 \r\n";
  }

  TempDir dir;
  Side sender, receiver;
};

TEST_F(TransferRun, SingleFile) {
  const std::string path = SenderFile("DATA.BIN", 100000, 1);
  sender.args = {"S", "-P1", "-B115200", path};

  const Levels levels = Run();

  EXPECT_EQ(levels.sender, 0);
  EXPECT_EQ(levels.receiver, 0);
  ExpectReceived("DATA.BIN");
  EXPECT_EQ(ReadText(sender.log), "\r\n" + LogLine('S', 100000, "DATA.BIN"));
  EXPECT_EQ(ReadText(receiver.log), "\r\n" + LogLine('R', 100000, "DATA.BIN"));
}

// *.DAT selects A.DAT (0 bytes), B.DAT and C.DAT and must leave out the two .TXT files.
TEST_F(TransferRun, WildcardBatchAndArgumentList) {
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"A.DAT", 0}, {"B.DAT", 2048}, {"C.DAT", 40000}, {"D.TXT", 1234}, {"E.TXT", 99}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    SenderFile(files[i].first, files[i].second, static_cast<std::uint32_t>(i + 2));
  }
  sender.args = {"S", "-P1", "-B115200", dir / "tx/files/*.DAT"};
  Levels levels = Run();
  EXPECT_EQ(levels.sender, 0);
  EXPECT_EQ(levels.receiver, 0);
  for (const char* name : {"A.DAT", "B.DAT", "C.DAT"}) ExpectReceived(name);
  EXPECT_FALSE(fs::exists(dir / "rx/in/D.TXT"));

  // The argument list: files and a wildcard, ending with level 0.
  fs::remove_all(dir / "rx/in");
  // rx/in is emptied and recreated so the second run's checks cannot pass on files left by the
  // first.
  fs::create_directories(dir / "rx/in");
  sender.args = {"S", "-P1", "-B115200", dir / "tx/files/C.DAT", dir / "tx/files/*.TXT"};
  levels = Run();
  EXPECT_EQ(levels.sender, 0);
  EXPECT_EQ(levels.receiver, 0);
  for (const char* name : {"C.DAT", "D.TXT", "E.TXT"}) ExpectReceived(name);
  // For the mixed list, the receiver log is checked only for the presence of each name, not for
  // exact lines.
  const std::string log = ReadText(receiver.log);
  for (const char* name : {"C.DAT", "D.TXT", "E.TXT"}) {
    EXPECT_NE(log.find(name), std::string::npos) << log;
  }
}

TEST_F(TransferRun, SendControlFileWithControlInformation) {
  SenderFile("ONE.BIN", 5000, 3);
  SenderFile("TWO.BIN", 6000, 4);
  // The control file holds CRLF-separated lines: "Port 1", ONE.BIN's path, "Baud 115200", "Time
  // 10", then TWO.BIN's path. The "@" prefix in the arguments names this file.
  WriteText(dir / "tx/SEND.CTL", "Port 1\r\n" + (dir / "tx/files/ONE.BIN") +
                                     "\r\nBaud 115200\r\nTime 10\r\n" + (dir / "tx/files/TWO.BIN") +
                                     "\r\n");
  sender.args = {"S", "-P1", "-B115200", "@" + (dir / "tx/SEND.CTL")};

  const Levels levels = Run();

  EXPECT_EQ(levels.sender, 0);
  EXPECT_EQ(levels.receiver, 0);
  ExpectReceived("ONE.BIN");
  ExpectReceived("TWO.BIN");
  // The first file is held back and sent last.
  EXPECT_EQ(ReadText(receiver.log),
            "\r\n" + LogLine('R', 6000, "TWO.BIN") + LogLine('R', 5000, "ONE.BIN"));
}

// MXSCREEN=log below makes each side write plain progress lines to its output file, which the
// checks search.
TEST_F(TransferRun, CarrierCutThenResume) {
  const std::string path = SenderFile("BIG.BIN", 150000, 5);
  sender.args = {"S", "-P1", "-B115200", path};
  // Plain lines say how each side's file and run ended.
  sender.extra_env = receiver.extra_env = {{"MXSCREEN", "log"}};

  // The simulator cuts the line after 60000 bytes of the 150000-byte file, so both sides must end
  // with level 1.
  Levels levels = Run({"--cut-after-bytes", "60000"});
  EXPECT_EQ(levels.sender, 1);
  EXPECT_EQ(levels.receiver, 1);
  EXPECT_EQ(ReadText(receiver.log), "\r\n");  // a fatal end empties the log
  for (const Side* side : {&sender, &receiver}) {
    const std::string out = ReadText(side->output);
    EXPECT_NE(out.find("Morvex COM1: BIG.BIN failed at "), std::string::npos) << out;
    EXPECT_NE(out.find("Morvex: DOS Error Level: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Morvex COM1: run ended with exit level 1\n"), std::string::npos) << out;
  }
  const auto partial = ReadBytes(dir / "rx/in/BIG.BIN");
  const auto whole = ReadBytes(path);
  // The partial file must be non-empty, shorter than the source, and equal to its first bytes.
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), whole.size());
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), whole.begin()));

  // The second run, with the same arguments and no cut, starts with the partial file in rx/in and
  // must finish it whole and dated.
  levels = Run();
  EXPECT_EQ(levels.sender, 0);
  EXPECT_EQ(levels.receiver, 0);
  ExpectReceived("BIG.BIN");
  for (const Side* side : {&sender, &receiver}) {
    const std::string out = ReadText(side->output);
    EXPECT_NE(out.find("Morvex COM1: BIG.BIN complete, 150000 bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Morvex: DOS Error Level: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Morvex COM1: run ended with exit level 0\n"), std::string::npos) << out;
  }
}

// SIGTERM to the sender or SIGHUP to the receiver in the middle of a file:
// the signalled side ends through its exit steps, the other sees the line
// go, both end with level 1, and the partial file is a correct prefix.
TEST_F(TransferRun, SignalMidFileEndsBothSidesAndKeepsThePartialFile) {
  const std::string path = SenderFile("SIG.BIN", 150000, 11);
  const auto whole = ReadBytes(path);
  const std::string got = dir / "rx/in/SIG.BIN";
  sender.args = {"S", "-P1", "-B115200", path};
  struct Case {
    const char* name;
    bool to_sender;
    int signal_number;
  };
  // Two cases share one sender file: a signal to the sender and a signal to the receiver, each on
  // its own fresh line.
  for (const Case c : {Case{"SIGTERM to the sender", true, SIGTERM},
                       Case{"SIGHUP to the receiver", false, SIGHUP}}) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's partial file, so the wait below sees this case's file grow.
    fs::remove(got);
    // The line is paced at the line rate, so the file is still moving when the signal is sent.
    LineSim line(dir, {"--rate", "115200"});
    auto rx = receiver.Start(line.SpecB());
    auto tx = sender.Start(line.SpecA());
    // Data has reached the disk: the file is open and growing.
    for (int i = 0; i < 6000 && !(fs::exists(got) && fs::file_size(got) > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(got) && fs::file_size(got) > 0);
    (c.to_sender ? tx : rx)->Signal(c.signal_number);
    // The side that was not signalled must also end with level 1, after seeing the line go.
    EXPECT_EQ(tx->Wait(), 1);
    EXPECT_EQ(rx->Wait(), 1);
    line.Wait();
    const auto partial = ReadBytes(got);
    ASSERT_LT(partial.size(), whole.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), whole.begin()));
    // Only the signalled side's output is checked for the error-level line.
    const Side& signalled = c.to_sender ? sender : receiver;
    EXPECT_NE(ReadText(signalled.output).find("Morvex: DOS Error Level: 1"), std::string::npos)
        << ReadText(signalled.output);
  }
}

TEST_F(TransferRun, CompleteFileIsSkipped) {
  const std::string path = SenderFile("HAVE.BIN", 4000, 6);
  // The receiver already holds a HAVE.BIN with the same 4000-byte size but different bytes (seed
  // 99). Keeping those bytes below shows the file was not sent over it.
  const auto existing = RandomBytes(4000, 99);
  WriteBytes(dir / "rx/in/HAVE.BIN", existing);
  SenderFile("NEW.BIN", 3000, 7);
  // NEW.BIN comes first in the list, so the batch goes on after the skip and must still deliver
  // it.
  sender.args = {"S", "-P1", "-B115200", dir / "tx/files/NEW.BIN", path};
  sender.extra_env = receiver.extra_env = {{"MXSCREEN", "log"}};

  const Levels levels = Run();

  EXPECT_NE(ReadText(sender.output).find("Morvex COM1: sending HAVE.BIN, 4000 bytes, skipped: "),
            std::string::npos)
      << ReadText(sender.output);
  EXPECT_NE(ReadText(receiver.output)
                .find("Morvex COM1: receiving HAVE.BIN, 4000 bytes, skipped: File is already "
                      "complete\n"),
            std::string::npos)
      << ReadText(receiver.output);
  EXPECT_EQ(levels.sender, 0);  // a skipped file is not a lost file
  EXPECT_EQ(levels.receiver, 0);
  EXPECT_EQ(ReadBytes(dir / "rx/in/HAVE.BIN"), existing);
  ExpectReceived("NEW.BIN");
}

TEST_F(TransferRun, NoisyLineStillDeliversTheFile) {
  const std::string path = SenderFile("NOISY.BIN", 100000, 8);
  sender.args = {"S", "-P1", "-B115200", path};

  // At the line rate, so that the sender cannot run further ahead of the
  // receiver than on a serial line while the receiver asks for repeats.
  const Levels levels = Run({"--rate", "115200", "--ber", "2e-6", "--burst-every", "40000",
                             "--burst-length", "20", "--fault-after", "2000", "--seed", "3"});

  EXPECT_EQ(levels.sender, 0);
  EXPECT_EQ(levels.receiver, 0);
  ExpectReceived("NOISY.BIN");
}

// A receiver that never answers: HEADER_RETRY_COUNTER attempts, then the
// fatal timeout, level 1 and an emptied log. The sender runs on the virtual
// clock, so its waits on the silent line cost no real time.
TEST_F(TransferRun, SilentReceiverEndsWithFatalTimeout) {
  // The appended line sets the retry counter to 2, and the count of attempts below expects exactly
  // 2.
  MakeHome(sender.home, "HEADER_RETRY_COUNTER=2\r\n");
  sender.extra_env = {{"MXCLOCK", "virtual"}};
  const std::string path = SenderFile("A.BIN", 100, 9);
  sender.args = {"S", "-P1", "-B115200", path};
  // No receiver process here: a raw socket connected to port B plays the far end.
  LineSim line(dir);
  // The far end connects, listens and stays silent.
  const int far = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(line.port_b()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto tx = sender.Start(line.SpecA());
  // The sender is waited for first; then everything it wrote to the silent end is drained.
  const int level = tx->Wait();
  std::string heard;
  // Reads until 200 ms pass with nothing to read, or until recv reports end of stream or an error.
  for (;;) {
    pollfd p{far, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(far, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    heard.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(far);
  line.Wait();
  EXPECT_EQ(level, 1);
  EXPECT_EQ(ReadText(sender.log), "\r\n");
  // One wake string and ZRQINIT per attempt, two attempts.
  std::size_t attempts = 0;
  // Counts each wake string followed by the start of a hex header of type 00. Each search resumes
  // one byte past the previous match.
  for (std::size_t at = heard.find("Z1\r**\x18I00"); at != std::string::npos;
       at = heard.find("Z1\r**\x18I00", at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 2u);
  EXPECT_NE(ReadText(sender.screen()).find("DOS Error Level = 1"), std::string::npos);
}

// --- a sender played by the test ---

std::string HexByte(std::uint8_t b) {
  // Two lower-case hex digits, high nibble first; 0x3c gives "3c".
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

// Builds a hex header: the prefix, then the type and the value (low byte first) as hex, then
// CRC-16, then CR and 0x11. For example, value 3u << 24 gives the bytes 00 00 00 03.
std::string HexHeader(std::uint8_t type, std::uint32_t value) {
  const std::uint8_t bytes[5] = {
      type, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  std::string out = "**\x18I";
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    out += HexByte(b);
    crc = protocol::Crc16Update(b, crc);
  }
  // Two zero bytes go through the CRC-16 after the five header bytes; the result is written high
  // byte first.
  crc = protocol::Crc16Update(0, protocol::Crc16Update(0, crc));
  out += HexByte(static_cast<std::uint8_t>(crc >> 8)) + HexByte(static_cast<std::uint8_t>(crc));
  return out + "\r\x11";
}

// Any byte that NeedsEscape marks goes out as ZDLE followed by its escaped form. Callers feed the
// raw byte, not the escaped pair, into the CRC.
void Escaped(std::string& out, std::uint8_t b) {
  if (protocol::NeedsEscape(b)) {
    out += static_cast<char>(protocol::ZDLE);
    out += static_cast<char>(protocol::EscapedForm(b));
  } else {
    out += static_cast<char>(b);
  }
}

// The CRC-32 is complemented and sent low byte first, and each byte is escaped like data.
void Crc32Tail(std::string& out, std::uint32_t crc) {
  crc = ~crc;
  for (int i = 0; i < 4; ++i) Escaped(out, static_cast<std::uint8_t>(crc >> (8 * i)));
}

// Binary header: CRC-32 starts at 0xFFFFFFFF and runs over the five raw bytes, while the wire gets
// their escaped forms.
std::string BinHeader(std::uint8_t type, std::uint32_t value) {
  std::string out = "*\x18Y";
  std::uint32_t crc = 0xFFFFFFFF;
  const std::uint8_t bytes[5] = {
      type, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  for (std::uint8_t b : bytes) {
    Escaped(out, b);
    crc = protocol::Crc32Update(b, crc);
  }
  Crc32Tail(out, crc);
  return out;
}

// The end byte is fed into the CRC after the data, then sent unescaped right after ZDLE, followed
// by the CRC tail.
std::string Subpacket(const std::string& data, std::uint8_t end) {
  std::string out;
  std::uint32_t crc = 0xFFFFFFFF;
  for (char ch : data) {
    Escaped(out, static_cast<std::uint8_t>(ch));
    crc = protocol::Crc32Update(static_cast<std::uint8_t>(ch), crc);
  }
  crc = protocol::Crc32Update(end, crc);
  out += static_cast<char>(protocol::ZDLE);
  out += static_cast<char>(end);
  Crc32Tail(out, crc);
  return out;
}

// A bare TCP client on one line port, standing in for the sender so the test can send headers the
// real program would never send.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only recorded here; the test asserts connected() before using the peer.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ScriptedPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Waits for the start of a hex header of the given type; false after
  // `seconds` without it.
  bool Expect(std::uint8_t type, int seconds = 30) {
    const std::string pattern = "\x18I" + HexByte(type);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      // seen_ keeps bytes not yet consumed. A match drops everything through the pattern, so the
      // next Expect matches only later headers.
      const auto at = seen_.find(pattern);
      if (at != std::string::npos) {
        seen_.erase(0, at + pattern.size());
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Each poll waits at most 100 ms, so the deadline is checked often even on a silent line.
      if (::poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // End of stream or a read error ends the wait with false, with no waiting for the
        // deadline.
        if (n <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string seen_;
};

TEST_F(TransferRun, HostileFileNamesFromAScriptedSender) {
  LineSim line(dir);
  auto rx = receiver.Start(line.SpecB());
  ScriptedPeer peer(line.port_a());
  ASSERT_TRUE(peer.connected());
  const std::string data = "inside";
  bool refused = false;
  bool stored = false;
  // The wake string and a ZRQINIT hex header open the session; everything else happens only if the
  // receiver answers ZRINIT.
  peer.Send("Z1\r" + HexHeader(protocol::ZRQINIT, 0));
  if (peer.Expect(protocol::ZRINIT)) {
    // A name reaching out of the receive directory is kept inside it.
    peer.Send(BinHeader(protocol::ZFILE, 3u << 24));
    // The literal is split after \0 so that the "6" is not read as part of an octal escape. The
    // explicit length 19 counts the 14-byte name, the NUL, "6 0" and the literal's final NUL. The
    // size 6 matches the "inside" data.
    peer.Send(Subpacket(std::string("../../evil.txt\0"
                                    "6 0",
                                    19),
                        protocol::CrcEndW));
    if (peer.Expect(protocol::ZRPOS)) {
      // One subpacket of data at offset 0, then ZEOF at 6, the data's length.
      peer.Send(BinHeader(protocol::ZDATA, 0) + Subpacket(data, protocol::CrcEndE) +
                BinHeader(protocol::ZEOF, 6));
      // A ZRINIT after ZEOF means the receiver is ready for the next file; the test takes it as
      // the file having been stored.
      stored = peer.Expect(protocol::ZRINIT);
    }
    // A name with a control character is refused; the batch goes on.
    peer.Send(BinHeader(protocol::ZFILE, 3u << 24));
    // The control-character name is built the same way, and its length of 16 again counts the
    // literal's final NUL.
    peer.Send(Subpacket(std::string("bad\x1b[2Jname\0"
                                    "6 0",
                                    16),
                        protocol::CrcEndW));
    // The receiver must answer ZSKIP to this name; after it, ZFIN closes the batch.
    refused = peer.Expect(protocol::ZSKIP);
    peer.Send(BinHeader(protocol::ZFIN, 0));
    peer.Expect(protocol::ZFIN);
  }
  const int level = rx->Wait();
  line.Wait();

  EXPECT_TRUE(stored);
  EXPECT_TRUE(refused);
  EXPECT_EQ(level, 0);
  // The outward-reaching name ends up as upper-case EVIL.TXT inside rx/in.
  EXPECT_EQ(ReadText(dir / "rx/in/EVIL.TXT"), data);
  std::vector<std::string> files;
  // Walks the whole temp directory, so an EVIL.TXT outside rx/in, or any stored name containing
  // "bad", makes the list differ.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "EVIL.TXT" || name.find("bad") != std::string::npos) {
      files.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(files, std::vector<std::string>{dir / "rx/in/EVIL.TXT"});
  // Only the stored 6-byte file appears in the log; the refused name leaves no log line.
  EXPECT_EQ(ReadText(receiver.log), "\r\n" + LogLine('R', 6, "EVIL.TXT"));
}

}  // namespace
}  // namespace mx::e2e
