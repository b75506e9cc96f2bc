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
