// The two entries: their early results, the time estimate, the log line,
// the sender's timeout for slow lines, and the refusal of files too large
// for the protocol.
#include "protocol/entry.h"

#include <gtest/gtest.h>

#include "protocol/file_store.h"
#include "protocol/receiver.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

using namespace mx::protocol;

TEST(EntryTest, EstimatedSecondsIsClampedToItsSixteenBits) {
  struct Case {
    std::int64_t bytes;
    std::int32_t rate;
    std::uint16_t seconds;
  };
  const Case cases[] = {
      {1'000'000, 9600, 1041},    // 1000000 div 960
      {100'000'000, 300, 65535},  // 3333333 s does not fit
      {1'000, 9, 0},              // a rate below 10 gives 0 (no division by zero)
      {1'000, 0, 0},
      {0, 2400, 0},
      {2'000'000'000, 115200, 65535},
      {65535 * 240LL, 2400, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateSeconds(c.bytes, c.rate), c.seconds) << c.bytes << " at " << c.rate;
  }
}

TEST(EntryTest, LogLineFormat) {
  EXPECT_EQ(FileLogText(true, 123456, 14400, "FILE.ZIP"),
            "S  123456 14400 bps    64 2048 FILE.ZIP -1 ");
  EXPECT_EQ(FileLogText(false, 0, 2400, "EMPTY"), "R  0 2400 bps    64 2048 EMPTY -1 ");
}

TEST(EntryTest, ReportedRateIsTheConnectRateUnlessItIsZero) {
  SingleCard card;
  TransferStatus status;
  TransferContext ctx(card.platform, card.com, status);
  ctx.LineRate = 38400;
  for (const auto& [text, rate] : std::vector<std::pair<std::string, std::int32_t>>{
           {"0", 38400}, {"14400", 14400}, {"abc", 38400}, {"", 38400}}) {
    ctx.ConnectText = text;
    EXPECT_EQ(ReportedRate(ctx), rate) << text;
  }
}

TEST(EntryTest, PortHandleZeroIsRefusedByBothEntries) {
  SingleCard card;
  TransferStatus status;
  TransferContext ctx(card.platform, card.com, status);
  int progress_calls = 0;
  ctx.ProgressCallback = [&] { ++progress_calls; };
  EXPECT_EQ(SendFile(ctx, "ANY.BIN", 2400, true, 0), kSendNoPort);
  EXPECT_EQ(status.Message, "Morvex: Communication Port NOT found !");
  EXPECT_FALSE(ReceiveBatch(ctx, "", 2400, 0));
  EXPECT_EQ(status.Message, "Morvex: Communication Port NOT found !");
  EXPECT_EQ(progress_calls, 2);
}

class EntryCardTest : public ::testing::Test {
 protected:
  EntryCardTest() : ctx(card.platform, card.com, status) {
    card.com.ComInit();
    handle = card.com.ComOpen(0x3F8, 4, 4096);
    card.com.ComSetLine(handle, 2400, 0, 1, 8);
    card.com.ComDropDtr(handle, false);
    card.com.ComDropRts(handle, false);
    card.com.ComSetFlowMask(handle, 2);
    card.com.ComSetTxMask(handle, 16);
    ctx.PortText = "1";
    ctx.ConnectText = "0";
  }
  SingleCard card;
  TransferStatus status;
  TransferContext ctx;
  std::uint16_t handle = 0;
};

TEST_F(EntryCardTest, NoCarrierAtTheStartGivesResult103) {
  card.FarModem(false, true);
  card.Settle();
  EXPECT_EQ(SendFile(ctx, "ANY.BIN", 2400, true, handle), kSendNoCarrier);
  EXPECT_EQ(status.Message, "Morvex: Lost carrier");
  EXPECT_TRUE(card.FarReceived().empty());
}

// The receive timeout of a sender grows on slow lines; the rate 0 takes the
// UART's own rate.
TEST_F(EntryCardTest, SenderTimeoutFollowsTheLineRate) {
  TempDir dir;
  WriteBytes(dir / "A.BIN", RandomBytes(10));
  card.FarModem(true, true);
  card.Settle();
  const std::pair<std::int32_t, std::uint16_t> cases[] = {
      {115200, 180}, {2400, 180}, {1200, 284}, {600, 568}, {300, 1137}, {150, 2275}, {110, 3102}};
  for (const auto& [rate, ticks] : cases) {
    EXPECT_EQ(SendFile(ctx, dir / "A.BIN", rate, true, handle), kSendNoAnswer);
    EXPECT_EQ(ctx.RxTimeout, ticks) << rate;
  }
  EXPECT_EQ(SendFile(ctx, dir / "A.BIN", 0, true, handle), kSendNoAnswer);
  EXPECT_EQ(ctx.LineRate, 2400);
}

// The wake string and ZRQINIT are the first bytes of every file.
TEST_F(EntryCardTest, EverySendStartsWithTheWakeStringAndZrqinit) {
  TempDir dir;
  WriteBytes(dir / "A.BIN", RandomBytes(10));
  card.FarModem(true, true);
  card.Settle();
  SendFile(ctx, dir / "A.BIN", 2400, true, handle);
  const auto sent = card.FarReceived();
  const std::string expected = std::string("Z1\r**\x18I") + "00000000000000\r\x11";
  ASSERT_GE(sent.size(), expected.size());
  EXPECT_EQ(std::string(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

// A file of 2^31 bytes or more is never offered (its length would wrap);
// after the last file the session is still closed.
TEST_F(EntryCardTest, FileTooLargeForTheProtocolIsRefused) {
  TempDir dir;
  { std::ofstream big(dir / "BIG.BIN"); }
  std::filesystem::resize_file(dir / "BIG.BIN", kMaxTransferLength);
  card.FarModem(true, true);
  card.Settle();
  EXPECT_EQ(SendFile(ctx, dir / "BIG.BIN", 2400, false, handle), kSendCannotOpen);
  EXPECT_EQ(status.Message, "Morvex: File too large for the protocol");
  EXPECT_TRUE(card.FarReceived().empty());

  EXPECT_EQ(SendFile(ctx, dir / "BIG.BIN", 2400, true, handle), kSendCannotOpen);
  const auto sent = card.FarReceived();
  // Only the closing ZFIN (binary header, type 8) went out.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[0], ZPAD);
  EXPECT_EQ(sent[1], ZDLE);
  EXPECT_EQ(sent[2], ZBIN32);
  EXPECT_EQ(sent[3], ZFIN);
}

TEST_F(EntryCardTest, ReceiveDirectoryGetsItsBackslash) {
  // Without a carrier the receiver gives up at once, after taking the
  // directory.
  card.FarModem(false, true);
  card.Settle();
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"C:\\IN", "C:\\IN\\"}, {"C:\\IN\\", "C:\\IN\\"}, {"", ""}}) {
    ReceiveBatch(ctx, given, 2400, handle);
    EXPECT_EQ(ctx.RxDir, kept);
  }
}

}  // namespace
}  // namespace mx::test

namespace mx::test {
namespace {

using namespace mx::protocol;

// What a scripted receiver saw of one file: the information block of the
// offer and the data bytes.
struct Delivered {
  std::string info;
  std::vector<std::uint8_t> data;
};

Delivered ReceiveOneFileByScript(TransferContext& ctx) {
  Delivered got;
  EXPECT_EQ(ExpectHeader(ctx, ZRQINIT), ZRQINIT);
  SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
  EXPECT_EQ(ExpectHeader(ctx, ZFILE), ZFILE);
  EXPECT_EQ(ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048), GotCrcW);
  got.info.assign(ctx.RxBuffer.begin(), ctx.RxBuffer.begin() + ctx.RxCount);
  SendHex(ctx, ZRPOS, 0);
  if (ExpectHeader(ctx, ZDATA) != ZDATA) return got;
  for (;;) {
    const int end = ReceiveSubpacket(ctx, ctx.RxBuffer.data(), 2048);
    if (!IsEndValue(end)) return got;
    got.data.insert(got.data.end(), ctx.RxBuffer.begin(), ctx.RxBuffer.begin() + ctx.RxCount);
    if (end == GotCrcE) break;
  }
  EXPECT_EQ(ExpectHeader(ctx, ZEOF), ZEOF);
  SendHexFlags(ctx, ZRINIT, {0, 0, 0, kRinitFlags});
  EXPECT_EQ(ExpectHeader(ctx, ZFIN), ZFIN);
  SendHex(ctx, ZFIN);
  return got;
}

// Names that differ only in case, or that hold a wildcard character, pick
// one entry each: the file offered is the file streamed, with its own name,
// length and date.
TEST(EntrySendTest, OfferedNameLengthAndDateAreThoseOfTheFileStreamed) {
  struct Present {
    std::string name;
    std::size_t size;
    int year;
  };
  struct Case {
    std::vector<Present> files;
    std::string send;
    std::string offered;  // the name in the information block
  };
  const Case cases[] = {
      {{{"FILE.TXT", 4, 2001}, {"file.txt", 10, 2011}}, "file.txt", "file.txt"},
      {{{"FILE.TXT", 4, 2001}, {"file.txt", 10, 2011}}, "FILE.TXT", "file.txt"},
      {{{"a", 3, 2002}, {"a?", 7, 2012}}, "a?", "a?"},
      {{{"a", 3, 2003}, {"a*", 9, 2013}}, "a*", "a*"},
      {{{"read.me", 12, 2004}}, "READ.ME", "read.me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send);
    TempDir dir;
    std::map<std::string, std::pair<std::vector<std::uint8_t>, time_t>> written;
    std::uint32_t seed = 1;
    for (const Present& p : c.files) {
      std::tm parts{};
      parts.tm_year = p.year - 1900;
      parts.tm_mon = 2;
      parts.tm_mday = 3;
      parts.tm_isdst = -1;
      const time_t when = std::mktime(&parts);
      written[p.name] = {RandomBytes(p.size, seed++), when};
      WriteBytes(dir / p.name, written[p.name].first, when);
    }
    const auto& [content, when] = written.count(c.send) ? written[c.send] : written.begin()->second;
    Session session;
    Delivered got;
    int result = -1;
    session.Run(
        [&] {
          result = SendFile(session.sender.ctx, dir / c.send, 0, true, session.pair.handle(0));
        },
        [&] { got = ReceiveOneFileByScript(session.receiver.ctx); });
    EXPECT_EQ(result, kSendOk);
    std::string info = c.offered;
    info.push_back('\0');
    info +=
        std::to_string(content.size()) + " " + DosTimeToOctal(platform::DosDateTimeFromUnix(when));
    EXPECT_EQ(got.info, info);
    EXPECT_EQ(got.data, content);
  }
}

}  // namespace
}  // namespace mx::test
