// Our sender against our receiver with damage placed by the test, and
// against receivers played by a script: the block length schedule, a
// receiver buffer length, the answers to a file offer and to ZEOF, and the
// timeout while synchronising.
#include "protocol/sender.h"

#include <gtest/gtest.h>

#include "protocol/entry.h"
#include "protocol/file_store.h"
#include "protocol/receiver.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

using namespace mx::protocol;

constexpr int kRewind = -1;  // marks a ZRPOS in a recorded block sequence

// Records the length of every data block the sender sends, with kRewind
// where the receiver asked for a new position.
struct BlockRecorder {
  explicit BlockRecorder(TransferContext& ctx_in) : ctx(ctx_in) {
    ctx.MarkBarCallback = [this](std::int32_t, std::int32_t) {
      blocks.push_back(kRewind);
      rewound = true;
    };
    ctx.ProgressCallback = [this] {
      if (rewound) {
        last = ctx.RxPos;  // the position the sender went back to
        rewound = false;
      }
      if (ctx.TxPos > last) {
        blocks.push_back(ctx.TxPos - last);
        if (on_block) on_block();
      }
      last = ctx.TxPos;
    };
  }
  // Blocks after the n-th rewind (1-based), up to the next one.
  std::vector<int> AfterRewind(int n) const {
    std::vector<int> out;
    int seen = 0;
    for (int b : blocks) {
      if (b == kRewind) {
        if (++seen > n) break;
        continue;
      }
      if (seen == n) out.push_back(b);
    }
    return out;
  }
  int BlocksSinceRewind() const {
    int count = 0;
    for (auto it = blocks.rbegin(); it != blocks.rend() && *it != kRewind; ++it) ++count;
    return count;
  }

  TransferContext& ctx;
  std::vector<int> blocks;
  std::int32_t last = 0;
  bool rewound = false;
  std::function<void()> on_block;
};

std::vector<int> Repeat(int value, int count) {
  return std::vector<int>(static_cast<std::size_t>(count), value);
}

std::vector<int> Head(const std::vector<int>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

class BlockScheduleTest : public ::testing::TestWithParam<int> {};

// At 2400 bit/s the blocks start at 2048. A ZRPOS makes them 512; after 19
// blocks they double to 1024, after 19 more to 2048. A second ZRPOS before
// that makes them 128, and the doubling waits for 53 blocks.
TEST_P(BlockScheduleTest, BlockLengthAfterRepositioning) {
  const int rewinds = GetParam();
  TempDir dir;
  SessionOptions options;
  options.rate = 2400;
  // A small receive ring holds the sender back (RTS to CTS), so it runs
  // ahead of the receiver by no more than a real line allows: the garbage
  // budget of a header hunt at 2400 bit/s is 4800 bytes.
  options.ring_size = 2048;
  Session session(options);
  const auto data = RandomBytes(48000);
  WriteBytes(dir / "out/SLOW.BIN", data);
  std::filesystem::create_directories(dir / "in");

  BlockRecorder recorder(session.sender.ctx);
  int damaged = 0;
  // Damage lands in the block after the one just sent.
  auto damage_next_block = [&] {
    session.pair.wire.FlipAt(0, session.pair.wire.BytesSent(0) + 100, 0x21);
    ++damaged;
  };
  recorder.on_block = [&] {
    if (damaged == 0 && recorder.blocks.size() == 3) damage_next_block();
    if (rewinds == 2 && damaged == 1 && recorder.AfterRewind(1).size() == 5) damage_next_block();
  };

  int result = -1;
  bool received = false;
  session.Run(
      [&] {
        result =
            SendFile(session.sender.ctx, dir / "out/SLOW.BIN", 0, true, session.pair.handle(0));
      },
      [&] {
        received = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
      });

  ASSERT_EQ(result, kSendOk);
  ASSERT_TRUE(received);
  EXPECT_EQ(ReadBytes(dir / "in/SLOW.BIN"), data);
  EXPECT_EQ(Head(recorder.blocks, 3), Repeat(2048, 3));
  if (rewinds == 1) {
    std::vector<int> expected = Repeat(512, 19);
    const auto more = Repeat(1024, 19);
    expected.insert(expected.end(), more.begin(), more.end());
    expected.push_back(2048);
    EXPECT_EQ(Head(recorder.AfterRewind(1), expected.size()), expected);
  } else {
    EXPECT_EQ(Head(recorder.AfterRewind(1), 5), Repeat(512, 5));
    std::vector<int> expected = Repeat(128, 53);
    expected.push_back(256);
    EXPECT_EQ(Head(recorder.AfterRewind(2), expected.size()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(OneAndTwoRepositionings, BlockScheduleTest, ::testing::Values(1, 2));

TEST(SenderTest, FirstBlockLengthFollowsTheLineRateAndTheReceiverBuffer) {
  struct Case {
    std::int32_t rate;
    std::uint16_t rx_buf;
    std::uint16_t block;
  };
  const Case cases[] = {{110, 0, 128},     {299, 0, 128},       {300, 0, 256},
                        {600, 0, 512},     {1200, 0, 1024},     {2400, 0, 2048},
                        {115200, 0, 2048}, {38400, 1024, 1024}, {38400, 4096, 2048},
                        {300, 100, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(FirstBlockLength(c.rate, c.rx_buf), c.block) << c.rate << " " << c.rx_buf;
  }
  EXPECT_EQ(NextGrowAfter(1), 18);
  EXPECT_EQ(NextGrowAfter(18), 52);
  EXPECT_EQ(NextGrowAfter(52), 120);
  EXPECT_EQ(NextGrowAfter(120), 240);
  EXPECT_EQ(NextGrowAfter(240), 496);
}

// A noisy line repositions one large file many times: the wait before the
// blocks grow again keeps doubling up to its ceiling and never wraps.
TEST(SenderTest, WaitBeforeBlocksGrowStaysPositiveAfterManyRepositionings) {
  const std::pair<int, std::int32_t> cases[] = {{1, 18},     {5, 496},    {10, 16368}, {11, 32752},
                                                {12, 32767}, {28, 32767}, {100, 32767}};
  for (const auto& [repositionings, expected] : cases) {
    std::int32_t grow_after = 1;
    for (int i = 0; i < repositionings; ++i) {
      const std::int32_t next = NextGrowAfter(grow_after);
      ASSERT_GE(next, grow_after) << "repositioning " << i + 1;
      grow_after = next;
    }
    EXPECT_EQ(grow_after, expected) << repositionings << " repositionings";
  }
}

struct Subpacket {
  int length;
  int end;
  bool operator==(const Subpacket&) const = default;
};

// A receiver announcing a 1024-byte buffer: every full window ends with
// CrcEndW and the sender waits for ZACK; after a ZRPOS the 256-byte blocks
// end G, G, G, W. A ZACK after ZEOF makes the sender send ZEOF again.
TEST(SenderTest, ReceiverBufferLengthWindowsTheStream) {
  TempDir dir;
  Session session;
  const auto data = RandomBytes(5000);
  WriteBytes(dir / "out/WIN.BIN", data);

  std::vector<Subpacket> subpackets;
  int eof_headers = 0;
  std::vector<std::uint8_t> received;
  int result = -1;
  session.Run(
      [&] {
        result = SendFile(session.sender.ctx, dir / "out/WIN.BIN", 0, true, session.pair.handle(0));
      },
      [&] {
        TransferContext& ctx = session.receiver.ctx;
        ASSERT_EQ(ExpectHeader(ctx, ZRQINIT), ZRQINIT);
        SendHexFlags(ctx, ZRINIT, {0x00, 0x04, 0, kRinitFlags});  // 1024 bytes
        ASSERT_EQ(ExpectHeader(ctx, ZFILE), ZFILE);
        ASSERT_EQ(ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048), GotCrcW);
        SendHex(ctx, ZRPOS, 0);
        std::int32_t pos = 0;
        bool repositioned = false;
        for (;;) {
          const int c = ReceiveHeader(ctx);
          if (c == ZEOF) {
            ++eof_headers;
            SendHex(ctx, eof_headers == 1 ? ZACK : ZRINIT, pos);
            if (eof_headers == 2) break;
            continue;
          }
          ASSERT_EQ(c, ZDATA);
          ASSERT_EQ(ctx.RxPos, pos);
          for (;;) {
            const int end = ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048);
            ASSERT_TRUE(IsEndValue(end)) << end;
            subpackets.push_back({ctx.RxCount, end});
            received.insert(received.end(), ctx.RxBuffer.begin(),
                            ctx.RxBuffer.begin() + ctx.RxCount);
            pos += ctx.RxCount;
            if (end == GotCrcW) {
              if (!repositioned && pos == 2048) {
                repositioned = true;
                SendHex(ctx, ZRPOS, pos);  // instead of the ZACK
              } else {
                SendHex(ctx, ZACK, pos);
              }
            }
            if (end == GotCrcW || end == GotCrcE) break;
          }
        }
        ASSERT_EQ(ExpectHeader(ctx, ZFIN), ZFIN);
        SendHex(ctx, ZFIN);
      });

  EXPECT_EQ(result, kSendOk);
  EXPECT_EQ(received, data);
  EXPECT_EQ(eof_headers, 2);
  const Subpacket w1024{1024, GotCrcW}, g256{256, GotCrcG}, w256{256, GotCrcW};
  const std::vector<Subpacket> expected = {w1024, w1024, g256, g256, g256, w256, g256,
                                           g256,  g256,  w256, g256, g256, g256, {136, GotCrcE}};
  EXPECT_EQ(subpackets, expected);
}

// The answers to a file offer: ZNAK makes the sender offer again, a ZRINIT
// is ignored, ZFILECRC is answered with the file's CRC register and a new
// offer, and ZRPOS starts the data at that position.
TEST(SenderTest, AnswersToTheFileOffer) {
  TempDir dir;
  Session session;
  const auto data = RandomBytes(1500);
  std::tm parts{};
  parts.tm_year = 93;
  parts.tm_mon = 5;
  parts.tm_mday = 15;
  parts.tm_hour = 12;
  parts.tm_min = 30;
  parts.tm_isdst = -1;
  WriteBytes(dir / "READ.ME", data, std::mktime(&parts));

  std::vector<std::string> offers;
  std::uint32_t crc_answer = 0;
  int header_after_zrinit = -99;
  int result = -1;
  session.Run(
      [&] {
        result = SendFile(session.sender.ctx, dir / "READ.ME", 0, true, session.pair.handle(0));
      },
      [&] {
        TransferContext& ctx = session.receiver.ctx;
        auto read_offer = [&] {
          ASSERT_EQ(ExpectHeader(ctx, ZFILE), ZFILE);
          EXPECT_EQ(ctx.RxHeader[3], kResumeFlag);
          ASSERT_EQ(ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048), GotCrcW);
          offers.emplace_back(ctx.RxBuffer.begin(), ctx.RxBuffer.begin() + ctx.RxCount);
        };
        ASSERT_EQ(ExpectHeader(ctx, ZRQINIT), ZRQINIT);
        SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
        read_offer();
        SendHex(ctx, ZNAK);
        read_offer();
        SendHex(ctx, ZFILECRC);
        ASSERT_EQ(ExpectHeader(ctx, ZFILECRC), ZFILECRC);
        crc_answer = static_cast<std::uint32_t>(ctx.RxPos);
        read_offer();
        SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
        SendHex(ctx, ZRPOS, 1000);
        header_after_zrinit = ReceiveHeader(ctx);
        EXPECT_EQ(ctx.RxPos, 1000);
        std::vector<std::uint8_t> rest;
        for (;;) {
          const int end = ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048);
          ASSERT_TRUE(IsEndValue(end));
          rest.insert(rest.end(), ctx.RxBuffer.begin(), ctx.RxBuffer.begin() + ctx.RxCount);
          if (end == GotCrcE) break;
        }
        EXPECT_EQ(rest, std::vector<std::uint8_t>(data.begin() + 1000, data.end()));
        ASSERT_EQ(ExpectHeader(ctx, ZEOF), ZEOF);
        EXPECT_EQ(ctx.RxPos, 1500);
        SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
        ASSERT_EQ(ExpectHeader(ctx, ZFIN), ZFIN);
        SendHex(ctx, ZFIN);
      });

  EXPECT_EQ(result, kSendOk);
  EXPECT_EQ(header_after_zrinit, ZDATA);  // the ZRINIT did not cause another offer
  const std::string info(
      "read.me\0"
      "1500 05407340310",
      24);
  EXPECT_EQ(offers, std::vector<std::string>(3, info));
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : data) {  // bitwise, reflected 0xEDB88320, no final complement
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  EXPECT_EQ(crc_answer, crc);
  EXPECT_EQ(session.sender.status.StartOffset, 1000);
  EXPECT_EQ(session.sender.status.FileMode, kFileResumed);
}

// A receiver that goes silent after the data: eight timeouts while waiting
// for its answer to ZEOF end the file; the sender cancels and reports 104.
TEST(SenderTest, SilenceAfterEndOfFileFailsTheFileWithResult104) {
  TempDir dir;
  Session session;
  WriteBytes(dir / "QUIET.BIN", RandomBytes(3000));
  int result = -1;
  std::uint32_t silent_from = 0, gave_up_at = 0;
  session.Run(
      [&] {
        result = SendFile(session.sender.ctx, dir / "QUIET.BIN", 0, true, session.pair.handle(0));
        gave_up_at = session.pair.platform(0).Ticks();
      },
      [&] {
        TransferContext& ctx = session.receiver.ctx;
        ASSERT_EQ(ExpectHeader(ctx, ZRQINIT), ZRQINIT);
        SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
        ASSERT_EQ(ExpectHeader(ctx, ZFILE), ZFILE);
        ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048);
        SendHex(ctx, ZRPOS, 0);
        ASSERT_EQ(ExpectHeader(ctx, ZEOF, 50), ZEOF);
        silent_from = session.pair.platform(1).Ticks();
        // From here on nothing answers; the sender's cancel sequence ends
        // this side's header hunt.
        try {
          ExpectHeader(ctx, ZFIN, 100);
        } catch (const platform::ProgramExit&) {
        }
      });
  EXPECT_EQ(result, kSendFailed);
  EXPECT_EQ(session.sender.status.Message, "Morvex: Timeout         ");
  // Eight waits of RxTimeout (180 ticks at this rate).
  EXPECT_GE(gave_up_at - silent_from, 8u * 180u);
  EXPECT_LT(gave_up_at - silent_from, 9u * 180u);
}

// A damaged ZFILE header is answered with ZRINIT: the first one right after
// the offer is waited out, a second in a row, or one long after the offer,
// brings the offer again.
TEST(SenderTest, ReadinessFramesAfterTheOfferBringItAgainWhenTheyRepeat) {
  enum class After { kOneZrinit, kTwoZrinits, kLateZrinit };
  const std::pair<After, int> cases[] = {
      {After::kOneZrinit, 1}, {After::kTwoZrinits, 2}, {After::kLateZrinit, 2}};
  for (const auto& [after, offers_expected] : cases) {
    SCOPED_TRACE(static_cast<int>(after));
    TempDir dir;
    Session session;
    WriteBytes(dir / "OFFER.BIN", RandomBytes(100));
    int offers = 0;
    int result = -1;
    session.Run(
        [&] {
          try {
            result =
                SendFile(session.sender.ctx, dir / "OFFER.BIN", 0, true, session.pair.handle(0));
          } catch (const platform::ProgramExit&) {
            result = -2;  // the run was stopped: no answer to the offer
          }
        },
        [&] {
          try {
            TransferContext& ctx = session.receiver.ctx;
            ASSERT_EQ(ExpectHeader(ctx, ZRQINIT), ZRQINIT);
            SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
            ASSERT_EQ(ExpectHeader(ctx, ZFILE), ZFILE);
            ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048);
            ++offers;
            // As if the header had been damaged: readiness again.
            if (after == After::kLateZrinit) {
              // Line noise keeps the sender's header hunt going past one
              // receive timeout (180 ticks here).
              for (int i = 0; i < 6; ++i) {
                session.pair.platform(1).DelayMs(2000);
                SendByte(ctx, 'x');
              }
            }
            SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
            if (after == After::kTwoZrinits) SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
            if (offers_expected == 2) {
              ASSERT_EQ(ExpectHeader(ctx, ZFILE), ZFILE);
              ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048);
              ++offers;
            }
            SendHex(ctx, ZSKIP);
            for (int c = ReceiveHeader(ctx); c != ZFIN; c = ReceiveHeader(ctx)) {
              ASSERT_NE(c, ZFILE) << "offered again";
              ASSERT_NE(c, LinkTimeout);
            }
            SendHex(ctx, ZFIN);
          } catch (const platform::ProgramExit&) {
            // A sender that stopped the run cancels; that ends this side too.
          }
        });
    EXPECT_EQ(result, kSendSkipped);
    EXPECT_EQ(offers, offers_expected);
  }
}

}  // namespace
}  // namespace mx::test
