// Peers that break the rules on purpose. Our receiver against scripted
// senders (an oversized subpacket, an information block without its zero
// byte, lengths and dates out of range, frames at impossible positions, an
// oversized attention string, free-space queries, a stream of pads) and our
// sender against forged or scripted receivers (repositioning beyond the
// file and to 0xFFFFFFFF, nothing but ZRINIT, nothing but pads). Every run
// must end by its own rules within a bounded stretch of (virtual) time,
// deliver exactly the bytes that were sent or keep a correct prefix, and
// create nothing outside the receive directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "protocol/crc.h"
#include "protocol/entry.h"
#include "protocol/receiver.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

using namespace mx::protocol;
namespace fs = std::filesystem;

// Longer than any of these runs may take by the timeouts that bound it.
constexpr std::uint64_t kVirtualLimitUs = 20ull * 60 * 1000 * 1000;

std::string Info(std::string_view name, std::string_view rest) {
  std::string info(name);
  info.push_back('\0');
  info += rest;
  return info;
}

// A data frame at `at`: the bytes in subpackets of 1024, the last one
// closing the frame.
void SendData(TransferContext& ctx, std::int32_t at, const std::vector<std::uint8_t>& data) {
  SendBin(ctx, ZDATA, at);
  std::size_t done = 0;
  do {
    const std::size_t length = std::min<std::size_t>(1024, data.size() - done);
    const bool last = done + length == data.size();
    SendSubpacket(ctx, last ? CrcEndE : CrcEndG, static_cast<std::uint16_t>(length),
                  data.data() + done);
    done += length;
  } while (done < data.size());
}

// A subpacket of any length, escaped and checked as SendSubpacket does it,
// which itself never sends more than 2048 bytes.
void SendOversizedSubpacket(TransferContext& ctx, const std::vector<std::uint8_t>& data,
                            std::uint8_t end) {
  std::uint32_t crc = kCrc32Init;
  for (const std::uint8_t b : data) {
    SendEscaped(ctx, b);
    crc = Crc32Update(b, crc);
  }
  SendByte(ctx, ZDLE);
  SendByte(ctx, end);
  crc = ~Crc32Update(end, crc);
  for (int i = 0; i < 4; ++i) SendEscaped(ctx, static_cast<std::uint8_t>(crc >> (8 * i)));
}

// The end of a scripted batch: ZFIN, and the receiver's ZFIN back.
void Finish(TransferContext& ctx) {
  SendHex(ctx, ZFIN);
  ExpectHeader(ctx, ZFIN);
  SendByte(ctx, 'O');
  SendByte(ctx, 'O');
}

// Offers a file and, once asked for position 0, sends it whole.
void OfferAndSend(TransferContext& ctx, const std::string& info,
                  const std::vector<std::uint8_t>& data) {
  OfferInfo(ctx, info);
  ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
  ASSERT_EQ(ctx.RxPos, 0);
  SendData(ctx, 0, data);
  SendBin(ctx, ZEOF, static_cast<std::int32_t>(data.size()));
  ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
}

// Everything below `root` that is not a plain file directly in root/in.
std::vector<std::string> StrayEntries(const std::string& root) {
  std::vector<std::string> stray;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path relative = fs::relative(entry.path(), root);
    if (relative == "in") continue;
    const bool in_file =
        relative.parent_path() == "in" && fs::is_regular_file(fs::symlink_status(entry.path()));
    if (!in_file) stray.push_back(relative.string());
  }
  return stray;
}

const auto kData = RandomBytes(3000, 11);

std::string ReadText(const std::string& path) {
  const auto bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}

struct SenderCase {
  std::string name;
  std::function<void(TransferContext&)> script;
  bool received_ok;                                                // what ReceiveBatch reports
  std::map<std::string, std::vector<std::uint8_t>> delivered;      // files in in/ afterwards
  std::map<std::string, std::vector<std::uint8_t>> existing = {};  // files in in/ before
  std::string message = {};  // the receiver's last message, when given
};

TEST(HostilePeerTest, ReceiverOutlastsScriptedSenders) {
  const std::string long_name(255, 'A');
  const SenderCase cases[] = {
      {"subpacket of 2049 bytes is refused and the data sent again",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         OfferInfo(ctx, Info("long.bin", "3000 0"));
         ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
         SendBin(ctx, ZDATA, 0);
         SendOversizedSubpacket(ctx, RandomBytes(2049, 12), CrcEndG);
         ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
         ASSERT_EQ(ctx.RxPos, 0);
         SendData(ctx, 0, kData);
         SendBin(ctx, ZEOF, 3000);
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         Finish(ctx);
       },
       true,
       {{"LONG.BIN", kData}}},
      {"information block of 2048 bytes without a zero byte",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         OfferInfo(ctx, std::string(2048, 'a'));
         const int answer = ReceiveHeader(ctx);
         if (answer == ZRPOS) {
           SendData(ctx, ctx.RxPos, {1, 2, 3});
           SendBin(ctx, ZEOF, ctx.RxPos + 3);
           ExpectHeader(ctx, ZRINIT);
         }
         Finish(ctx);
       },
       true,
       {}},
      {"length of 10^20 is refused before any data moves",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         OfferAndSend(ctx, Info("ok.bin", "3000 0"), kData);
         OfferInfo(ctx, Info("huge.bin", "100000000000000000000 0"));
         ExpectHeader(ctx, ZRPOS);
       },
       false,
       {{"OK.BIN", kData}},
       {},
       "Morvex: File too large for the protocol"},
      {"length of 2^32 + 5 is refused, not taken as 5",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         OfferInfo(ctx, Info("wrap.bin", "4294967301 0"));
         ExpectHeader(ctx, ZRPOS);
       },
       false,
       {{"WRAP.BIN", {1, 2, 3, 4, 5}}},
       {{"WRAP.BIN", {1, 2, 3, 4, 5}}},
       "Morvex: File too large for the protocol"},
      {"frames at impossible positions, then the right one",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         OfferInfo(ctx, Info("pos.bin", "3000 0"));
         ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
         SendBin(ctx, ZEOF, -1);
         SendData(ctx, -1, kData);
         ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
         ASSERT_EQ(ctx.RxPos, 0);
         SendBin(ctx, ZEOF, 0x7FFFFFFF);
         SendData(ctx, 0, kData);
         SendBin(ctx, ZEOF, 3000);
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         Finish(ctx);
       },
       true,
       {{"POS.BIN", kData}}},
      {"attention string of 2049 bytes is refused, one of 2048 is taken",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         SendBin(ctx, ZSINIT);
         SendOversizedSubpacket(ctx, std::vector<std::uint8_t>(2049, 'A'), CrcEndW);
         ASSERT_EQ(ExpectHeader(ctx, ZNAK), ZNAK);
         SendBin(ctx, ZSINIT);
         const std::vector<std::uint8_t> attention(2048, 'B');
         SendSubpacket(ctx, CrcEndW, 2048, attention.data());
         ASSERT_EQ(ExpectHeader(ctx, ZACK), ZACK);
         OfferInfo(ctx, Info("attn.bin", "3000 0"));
         ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
         SendData(ctx, 100, kData);  // a wrong position: the attention string goes out
         ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
         SendData(ctx, 0, kData);
         SendBin(ctx, ZEOF, 3000);
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         Finish(ctx);
       },
       true,
       {{"ATTN.BIN", kData}}},
      {"free-space query is answered and the batch goes on",
       [](TransferContext& ctx) {
         ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
         SendHex(ctx, ZFREECNT);
         ASSERT_EQ(ExpectHeader(ctx, ZACK), ZACK);
         EXPECT_NE(ctx.RxPos, 0);
         OfferAndSend(ctx, Info("free.bin", "3000 0"), kData);
         Finish(ctx);
       },
       true,
       {{"FREE.BIN", kData}}},
      {"nothing but pads",
       [](TransferContext& ctx) {
         try {
           for (int i = 0; i < 200000; ++i) SendByte(ctx, ZPAD);
         } catch (const platform::ProgramExit&) {
         }
       },
       false,
       {}},
  };
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "in");
    for (const auto& [name, bytes] : c.existing) WriteBytes(dir / ("in/" + name), bytes);
    Session session;
    bool received_ok = !c.received_ok;
    session.Run(
        [&] {
          try {
            c.script(session.sender.ctx);
          } catch (const platform::ProgramExit&) {
            // the receiver's cancel sequence
          }
        },
        [&] {
          try {
            received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
          } catch (const platform::ProgramExit&) {
            received_ok = false;  // a fatal abort (the garbage limit)
          }
        });
    EXPECT_EQ(received_ok, c.received_ok);
    if (!c.message.empty()) {
      EXPECT_EQ(session.receiver.status.Message, c.message);
    }
    EXPECT_LT(session.pair.clock.NowUs(), kVirtualLimitUs);
    EXPECT_EQ(StrayEntries(dir.path()), std::vector<std::string>{});
    for (const auto& [name, bytes] : c.delivered) {
      EXPECT_EQ(ReadBytes(dir / ("in/" + name)), bytes) << name;
    }
    std::set<std::string> files, expected;
    for (const auto& entry : fs::directory_iterator(dir / "in")) {
      files.insert(entry.path().filename().string());
    }
    for (const auto& entry : c.delivered) expected.insert(entry.first);
    // A name without its zero byte is cut at 255 characters; whatever was
    // made of the length, the file stays in the receive directory under
    // that name or is refused.
    if (c.name.starts_with("information block")) files.erase(long_name);
    EXPECT_EQ(files, expected);
  }
}

// The largest length a position on the wire can say is taken when the disk
// has room for it: the free-space test must not stop at the wire's 32-bit
// count (it called every file from 2^31 - 10240 bytes on "low at
// diskspace"). The sender then cancels; the partial file stays.
TEST(HostilePeerTest, LargestLengthIsTakenWhenTheDiskHasRoom) {
  TempDir dir;
  fs::create_directories(dir / "in");
  if (fs::space(dir / "in").available < (std::uint64_t{1} << 31) + 20480) {
    GTEST_SKIP() << "needs more than 2 GiB free beside the test's files";
  }
  Session session;
  int answer = 0;
  session.Run(
      [&] {
        try {
          ASSERT_EQ(ExpectHeader(session.sender.ctx, ZRINIT), ZRINIT);
          OfferInfo(session.sender.ctx, Info("big.bin", "2147483647 0"));
          answer = ReceiveHeader(session.sender.ctx);
          SendData(session.sender.ctx, 0, {1, 2, 3});
          SendCancel(session.sender.ctx);
        } catch (const platform::ProgramExit&) {
        }
      },
      [&] {
        try {
          ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
        } catch (const platform::ProgramExit&) {
        }
      });
  EXPECT_EQ(answer, ZRPOS);
  EXPECT_NE(session.receiver.status.Message, "Morvex: Low at Diskspace        ");
  EXPECT_EQ(ReadBytes(dir / "in/BIG.BIN"), (std::vector<std::uint8_t>{1, 2, 3}));
}

// Octal dates out of range are clamped to the DOS range (1980 to 2107),
// never wrapped.
TEST(HostilePeerTest, DatesOutOfRangeAreClamped) {
  TempDir dir;
  fs::create_directories(dir / "in");
  Session session;
  bool received_ok = false;
  session.Run(
      [&] {
        TransferContext& ctx = session.sender.ctx;
        ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
        OfferAndSend(ctx, Info("zero.bin", "3000 0"), kData);
        OfferAndSend(ctx, Info("late.bin", "3000 77777777777777777777777"), kData);
        Finish(ctx);
      },
      [&] {
        received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
      });
  EXPECT_TRUE(received_ok);
  EXPECT_EQ(ReadBytes(dir / "in/ZERO.BIN"), kData);
  EXPECT_EQ(ReadBytes(dir / "in/LATE.BIN"), kData);
  EXPECT_EQ(ModifiedTime(dir / "in/ZERO.BIN"),
            platform::UnixFromDosDateTime(platform::PackDateTime({1980, 1, 1, 0, 0, 0})));
  EXPECT_EQ(ModifiedTime(dir / "in/LATE.BIN"),
            platform::UnixFromDosDateTime(platform::PackDateTime({2107, 12, 31, 23, 59, 58})));
}

// Hostile names: each lands in the receive directory under its cleaned name
// or is refused (ZSKIP, the batch goes on); an existing entry that is not a
// plain file is never written through; neither the transfer log nor the
// names shown carry a control byte.
TEST(HostilePeerTest, HostileNamesLandInsideOrAreRefused) {
  enum class Existing { kNone, kFifo, kDirectory, kLink };
  struct Case {
    std::string sent;
    std::string stored;  // empty: refused
    Existing existing = Existing::kNone;
  };
  const Case cases[] = {
      {"a\\..\\b", "B"},
      {"C:\\X", "X"},
      {"foo/..", ""},
      {".", ""},
      {"", ""},
      {".bashrc", ".BASHRC"},
      {"\x1b[2J\x1b]0;owned\x07", ""},
      {"cr\rname", ""},
      {"lf\nname", ""},
      {"csi\x9b"
       "31m",
       "CSI\x9b"
       "31M"},
      {"bad\xff\xfeutf8", "BAD\xff\xfeUTF8"},
      {std::string(255, 'n'), std::string(255, 'N')},
      // The whole block: the name and its zero byte, no length (so 0).
      {std::string(2047, 'm'), std::string(255, 'M')},
      {"fifo", "", Existing::kFifo},
      {"dir", "", Existing::kDirectory},
      {"link", "", Existing::kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent.substr(0, 40)));
    TempDir dir;
    fs::create_directories(dir / "in");
    WriteBytes(dir / "outside.txt", {1, 2, 3});
    const std::string upper = c.sent == "fifo" ? "FIFO" : c.sent == "dir" ? "DIR" : "LINK";
    if (c.existing == Existing::kFifo) ::mkfifo((dir / ("in/" + upper)).c_str(), 0600);
    if (c.existing == Existing::kDirectory) fs::create_directories(dir / ("in/" + upper));
    if (c.existing == Existing::kLink)
      fs::create_symlink(dir / "outside.txt", dir / ("in/" + upper));
    SessionOptions options;
    options.env = {{"MXLOG", dir / "xfer.log"}};
    WriteBytes(dir / "xfer.log", {});
    Session session(options);
    const bool whole_block = c.sent.size() + 1 >= kMaxSubpacket;
    const std::vector<std::uint8_t> data = whole_block ? std::vector<std::uint8_t>{} : kData;
    std::vector<std::string> shown;
    session.receiver.ctx.FileCallback = [&] {
      shown.push_back(session.receiver.status.DisplayName);
      shown.push_back(session.receiver.status.Message);
    };
    int answer = -99;
    bool received_ok = false;
    session.Run(
        [&] {
          TransferContext& ctx = session.sender.ctx;
          ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
          OfferInfo(ctx, Info(c.sent, "3000 0").substr(0, kMaxSubpacket));
          answer = ReceiveHeader(ctx);
          if (answer == ZRPOS) {
            if (!data.empty()) SendData(ctx, 0, data);
            SendBin(ctx, ZEOF, static_cast<std::int32_t>(data.size()));
            ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
          }
          Finish(ctx);
        },
        [&] {
          received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
        });
    EXPECT_TRUE(received_ok);
    EXPECT_EQ(answer, c.stored.empty() ? ZSKIP : ZRPOS);
    if (!c.stored.empty()) {
      EXPECT_TRUE(fs::exists(dir / ("in/" + c.stored)));
      EXPECT_EQ(ReadBytes(dir / ("in/" + c.stored)), data);
    }
    EXPECT_EQ(ReadBytes(dir / "outside.txt"), (std::vector<std::uint8_t>{1, 2, 3}));
    std::size_t entries = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      (void)entry;
      ++entries;
    }
    // in/, outside.txt, xfer.log and the stored file or the existing entry.
    EXPECT_EQ(entries, 3u + (c.stored.empty() && c.existing == Existing::kNone ? 0 : 1));
    shown.push_back(ReadText(dir / "xfer.log"));
    for (const std::string& text : shown) {
      for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_FALSE((byte < 0x20 && byte != '\r' && byte != '\n') || byte == 0x7F)
            << ::testing::PrintToString(text);
      }
    }
  }
}

// A hex ZRPOS header as a receiver sends it, to be put into the wire.
std::vector<std::uint8_t> ForgedRepositioning(std::uint32_t position) {
  std::vector<std::uint8_t> bytes = {ZPAD, ZPAD, ZDLE, ZHEX};
  const std::uint8_t data[] = {
      ZRPOS, static_cast<std::uint8_t>(position), static_cast<std::uint8_t>(position >> 8),
      static_cast<std::uint8_t>(position >> 16), static_cast<std::uint8_t>(position >> 24)};
  std::uint16_t crc = 0;
  for (const std::uint8_t b : data) crc = Crc16Update(b, crc);
  crc = Crc16Update(0, Crc16Update(0, crc));
  auto hex = [&](std::uint8_t b) {
    bytes.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    bytes.push_back(static_cast<std::uint8_t>(kHexDigits[b & 15]));
  };
  for (const std::uint8_t b : data) hex(b);
  hex(static_cast<std::uint8_t>(crc >> 8));
  hex(static_cast<std::uint8_t>(crc & 0xFF));
  bytes.push_back(CR);
  bytes.push_back(XON);
  return bytes;
}

// A repositioning beyond the end of the file, or to 0xFFFFFFFF, forged into
// the receiver's answers while the data flows: the file still arrives
// whole, or both sides fail and the partial file is a correct prefix.
TEST(HostilePeerTest, ForgedRepositioningNeverCostsAByte) {
  for (const std::uint32_t position : {1000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(position);
    TempDir dir;
    const auto data = RandomBytes(60000, 13);
    WriteBytes(dir / "out/DATA.BIN", data);
    fs::create_directories(dir / "in");
    Session session;
    // After the receiver's ZRINIT and its first ZRPOS (21 bytes each).
    session.pair.wire.InsertAt(1, 42, ForgedRepositioning(position));
    int sent = -1;
    bool received_ok = false;
    session.Run(
        [&] {
          try {
            sent =
                SendFile(session.sender.ctx, dir / "out/DATA.BIN", 0, true, session.pair.handle(0));
          } catch (const platform::ProgramExit&) {
            sent = -2;
          }
        },
        [&] {
          received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
        });
    EXPECT_LT(session.pair.clock.NowUs(), kVirtualLimitUs);
    const auto got = ReadBytes(dir / "in/DATA.BIN");
    if (received_ok) {
      EXPECT_EQ(sent, kSendOk);
      EXPECT_EQ(got, data);
    } else {
      EXPECT_NE(sent, kSendOk);
      EXPECT_TRUE(got.size() <= data.size() && std::equal(got.begin(), got.end(), data.begin()));
    }
  }
}

// Receivers that only ever answer the same thing: the sender gives up by
// its own counts and timeouts, never hangs.
TEST(HostilePeerTest, SenderEndsAgainstReceiversThatSayOneThing) {
  struct Case {
    std::string name;
    std::function<void(TransferContext&)> script;
  };
  const Case cases[] = {
      {"nothing but ZRINIT",
       [](TransferContext& ctx) {
         for (int i = 0; i < 60; ++i) {
           SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
           if (ReceiveHeader(ctx) == LinkNoCarrier) break;
         }
       }},
      {"nothing but pads",
       [](TransferContext& ctx) {
         for (int i = 0; i < 200000; ++i) SendByte(ctx, ZPAD);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir / "DATA.BIN", RandomBytes(5000, 14));
    Session session;
    int sent = -1;
    session.Run(
        [&] {
          try {
            sent = SendFile(session.sender.ctx, dir / "DATA.BIN", 0, true, session.pair.handle(0));
          } catch (const platform::ProgramExit&) {
            sent = -2;  // a fatal abort
          }
        },
        [&] {
          try {
            c.script(session.receiver.ctx);
          } catch (const platform::ProgramExit&) {
          }
        });
    EXPECT_NE(sent, kSendOk);
    EXPECT_NE(sent, -1);
    EXPECT_LT(session.pair.clock.NowUs(), kVirtualLimitUs);
  }
}

}  // namespace
}  // namespace mx::test
