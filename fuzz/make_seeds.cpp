// Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/:
// frames as our own sender puts them on the wire (headers, subpackets, the
// turns of a whole sending session) and typical control files and command
// lines. Run it again after a change of the wire format:
//   build/asan/fuzz_make_seeds fuzz/corpus
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "entries/bench.h"
#include "protocol/header.h"
#include "protocol/subpacket.h"

namespace {

using namespace mx::protocol;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A far end that keeps what the card sends and sends nothing.
class Recorder final : public mx::platform::Line {
 public:
  void Attach(mx::platform::LineListener*) override {}
  std::size_t Receive(std::uint16_t*, std::size_t) override { return 0; }
  // Keeps every byte, so the seed is exactly what the sending steps produced.
  std::size_t Transmit(const std::uint8_t* bytes, std::size_t count) override {
    sent.insert(sent.end(), bytes, bytes + count);
    return count;
  }
  // All three status lines report up on every call, while nothing is ever received.
  std::uint8_t ModemStatus() const override {
    return mx::platform::kMsrCts | mx::platform::kMsrDsr | mx::platform::kMsrDcd;
  }
  void SetModemControl(std::uint8_t) override {}
  Bytes sent;
};

// What the given sending steps put on the wire.
template <typename Steps>
Bytes Wire(Steps steps) {
  // Each call builds a fresh bench, so bytes from one seed never mix into another.
  auto recorder = std::make_shared<Recorder>();
  mx::fuzz::PortBench bench(recorder);
  steps(bench.ctx);
  // The idle rounds come before the recorder is read, so anything the platform passes on while
  // idling is kept.
  for (int i = 0; i < 4; ++i) bench.platform.Idle();
  return recorder->sent;
}

Bytes Text(std::string_view text) {
  return Bytes(text.begin(), text.end());
}
// A literal with its zero bytes, without the closing one.
template <std::size_t N>
Bytes Raw(const char (&text)[N]) {
  // Raw("\0SETUP3") gives 7 bytes: the leading zero and SETUP3; N is 8 because it counts the
  // terminator, which is dropped.
  return Bytes(text, text + N - 1);
}

// Marks go only between parts, never before the first or after the last; with turns false, the
// parts are simply joined.
Bytes Join(std::initializer_list<Bytes> parts, bool turns) {
  Bytes all;
  bool first = true;
  for (const Bytes& part : parts) {
    if (!first && turns)
      all.insert(all.end(), mx::fuzz::kSegmentMark.begin(), mx::fuzz::kSegmentMark.end());
    all.insert(all.end(), part.begin(), part.end());
    first = false;
  }
  return all;
}

// StorePos fills ctx.TxHeader from the value before the header is sent.
Bytes Hex(std::uint8_t type, std::int32_t value = 0) {
  return Wire([&](TransferContext& ctx) {
    StorePos(ctx, value);
    SendHexHeader(ctx, type, ctx.TxHeader);
  });
}
Bytes Bin(std::uint8_t type, std::int32_t value = 0, std::uint8_t flags = 0) {
  return Wire([&](TransferContext& ctx) {
    StorePos(ctx, value);
    // The flags byte overrides what StorePos stored, and only when it is non-zero.
    if (flags) ctx.TxHeader[3] = flags;
    SendBinHeader(ctx, type, ctx.TxHeader);
  });
}
Bytes Sub(const Bytes& data, std::uint8_t end = CrcEndW) {
  return Wire([&](TransferContext& ctx) {
    SendSubpacket(ctx, end, static_cast<std::uint16_t>(data.size()), data.data());
  });
}
Bytes Info(std::string_view name, std::string_view rest) {
  Bytes info = Text(name);
  info.push_back(0);
  const Bytes tail = Text(rest);
  info.insert(info.end(), tail.begin(), tail.end());
  return info;
}
// Drops the first count bytes; the callers pass the length of the lead-in the entry puts back in
// front.
Bytes Drop(Bytes bytes, std::size_t count) {  // without the header's lead-in
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
  return bytes;
}
// A fixed start value, so every run writes the same data bytes and so the same seeds.
Bytes Data(std::size_t size) {
  Bytes bytes(size);
  std::uint32_t x = 12345;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

void Write(const fs::path& root, const std::string& target, const std::string& name,
           const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    // Exit status 2 for a wrong number of arguments.
    std::cerr << "usage: fuzz_make_seeds CORPUS_DIR\n";
    return 2;
  }
  const fs::path root = argv[1];
  // 3000 bytes: the new_file session sends 2048 in one subpacket and the remaining 952 in the
  // next.
  const Bytes data = Data(3000);

  // Headers: the bytes after the lead-in the entry puts in front.
  Write(root, "header_hex", "rinit", Drop(Hex(ZRINIT), 4));
  // Only the first header loses its lead-in, because the entry prefixes just the start of the
  // input; the ZACK keeps its own.
  Write(root, "header_hex", "rpos", Join({Drop(Hex(ZRPOS, 123456), 4), Hex(ZACK, 7)}, false));
  // Three bytes are dropped here, against four for hex headers, to match the shorter prefix
  // HeaderBin puts in front.
  Write(root, "header_bin", "file", Drop(Bin(ZFILE, 0, kResumeFlag), 3));
  Write(root, "header_bin", "data_eof",
        Join({Drop(Bin(ZDATA, 2048), 3), Bin(ZEOF, 0x7FFFFFFF)}, false));

  // Subpackets: two bytes of room, then the subpackets.
  Bytes room = {0x00, 0x08};
  // Room 0x00 0x08 reads as 0x0800 = 2048, so all three subpackets fit.
  Bytes sub = room;
  for (const Bytes& part :
       {Sub(Bytes(data.begin(), data.begin() + 1024), CrcEndG),
        Sub(Bytes(data.begin(), data.begin() + 100), CrcEndQ), Sub({}, CrcEndE)}) {
    sub.insert(sub.end(), part.begin(), part.end());
  }
  Write(root, "subpacket", "three", sub);
  // Room 0x10 0x00 reads as 16, so the 2048-byte subpacket overruns the buffer and exercises the
  // stored-count check.
  Bytes small = {0x10, 0x00};
  const Bytes full = Sub(Bytes(data.begin(), data.begin() + 2048), CrcEndW);
  small.insert(small.end(), full.begin(), full.end());
  Write(root, "subpacket", "too_long", small);

  // Information blocks: the resume flag byte, then the block.
  auto info_seed = [&](const std::string& name, std::uint8_t flag, const Bytes& info) {
    Bytes seed = {flag};
    seed.insert(seed.end(), info.begin(), info.end());
    Write(root, "file_info", name, seed);
  };
  // The names point at the entries of the scratch tree in lower case, plus a new name, a path
  // leading out of the receive directory and an oversized size.
  info_seed("new", 1, Info("new.txt", "3000 14035753040"));
  info_seed("resume", 1, Info("exist.bin", "20 0"));
  info_seed("complete", 0, Info("done.txt", "3000 0"));
  info_seed("link", 1, Info("link.txt", "100 0"));
  info_seed("pipe", 1, Info("pipe", "100 0"));
  info_seed("path", 1, Info("../outside/victim.txt", "5 0"));
  info_seed("huge", 1, Info("big.bin", "100000000000000000000 77777777777777777"));

  // Whole sessions, one segment per turn of the sender.
  const Bytes done = Join({Hex(ZFIN), Text("OO")}, true);
  // Three turns: ZFILE with its block, then the data frames with 2048 and 952 bytes and a ZEOF at
  // 3000, then the closing ZFIN.
  Write(root, "receiver_session", "new_file",
        Join({Join({Bin(ZFILE, 0, kResumeFlag), Sub(Info("new.txt", "3000 14035753040"))}, false),
              Join({Bin(ZDATA, 0), Sub(Bytes(data.begin(), data.begin() + 2048), CrcEndG),
                    Sub(Bytes(data.begin() + 2048, data.end()), CrcEndE), Bin(ZEOF, 3000)},
                   false),
              done},
             true));
  // Data starts at 10, after the 10 existing bytes, carries 10 more, and ZEOF is at 20, the size
  // the block announces.
  Write(root, "receiver_session", "resume",
        Join({Join({Bin(ZFILE, 0, kResumeFlag), Sub(Info("exist.bin", "20 0"))}, false),
              Join({Bin(ZDATA, 10), Sub(Bytes(data.begin(), data.begin() + 10), CrcEndE),
                    Bin(ZEOF, 20)},
                   false),
              done},
             true));
  // ZSINIT and ZFREECNT come before a ZFILE naming the complete DONE.TXT, each in its own turn.
  Write(root, "receiver_session", "sinit_freecnt_skip",
        Join({Join({Bin(ZSINIT), Sub(Text(std::string("\xde\xdd", 2) + "ATTN"))}, false),
              Hex(ZFREECNT),
              Join({Bin(ZFILE, 0, kResumeFlag), Sub(Info("done.txt", "3000 0"))}, false), done},
             true));
  // If its text were run, a file would appear outside the receive directory, and Check reports any
  // new entry at the top of the tree.
  Write(root, "receiver_session", "command",
        Join({Join({Bin(ZCOMMAND), Sub(Text("touch ../PWNED"))}, false), Hex(ZFIN), Hex(ZFIN)},
             true));

  // Control files and command lines.
  Write(root, "control_file", "full",
        Text("MX010193\r\n# "
             "comment\r\nLCK=19200\r\nRBUFF=4096\r\nMBDSK=1\r\nDOWNLOAD_PATH=C:\\IN\\\r\n"
             "PORT=N\r\nIRQ=N\r\nDTR_OFF=1\r\n"));
  // The listed names include existing files, a wildcard and a missing file, all looked up from
  // in/.
  Write(root, "send_control_file", "list",
        Text("Port 1\r\nBaud 19200\r\nEXIST.BIN\r\nDONE.TXT\r\n*.TXT\r\nMISSING.ZIP\r\n"));
  Write(root, "send_control_file", "stray_line_ends", Text("EXIST.BIN\r\r\nDONE.TXT\n\r"));
  // First byte 0 leaves the rate unlocked; the parameters become r, -P1, -B19200 and C:\IN\.
  Write(root, "command_line", "receive", Raw("\0r\0-P1\0-B19200\0C:\\IN\\"));
  // First byte 1 makes the locked rate 19200, so RateParam is not called.
  Write(root, "command_line", "send_locked", Raw("\1s\0-p2\0-B0\0@LIST.TXT\0-C14400"));
  // A single parameter, so DetectSetup decides whether the command line is parsed at all.
  Write(root, "command_line", "setup", Raw("\0SETUP3"));

  // Telnet: negotiation, doubled IAC, CR NUL, a subnegotiation.
  Write(root, "telnet", "negotiation",
        Bytes{0x05, 255, 251, 0,   255, 253, 3, 'a',  255, 255, 'b', '\r', 0,   255, 250,
              24,   1,   255, 240, 255, 252, 0, '\r', 0,   255, 254, 3,    255, 241});
  // First byte 0x00 means no opening and pieces of (0>>1)+1 = 1 byte; the negotiation seed's 0x05
  // means opening on and pieces of (5>>1)+1 = 3 bytes.
  Write(root, "telnet", "opening", Bytes{0x00, 255, 251, 1, 255, 253, 31, 'x', 255});
  std::cout << "seeds written to " << root << "\n";
  return 0;
}
