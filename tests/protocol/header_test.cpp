/*
 * Tests the header layer of the transfer link: sending hex and binary headers, reading them back
 * through ReceiveHeader, and decoding single escaped bytes with ReadEscaped. Most tests build a
 * LinkHarness, script its incoming bytes with Feed, call one function, then check the returned
 * code, the header fields in ctx (RxHeader, RxPos), status.ErrorCount and the next byte still
 * waiting. Timing is checked with the harness clock, and aborts are caught with ExitLevelOf. The
 * garbage-budget, carrier and escape-key tests also read the screen through the harness. Two tests
 * use a NullModemPair instead, so a second side can write bytes or drop DTR while the first side
 * reads.
 */
#include "protocol/header.h"

#include <gtest/gtest.h>

#include "link_test_harness.h"
#include "protocol/link.h"
#include "protocol/wire.h"

namespace mx::protocol {
namespace {

using testing::Bytes;
using testing::LinkHarness;

// Hex-header lead-in: two pads, ZDLE and the hex format byte, the same four bytes
// ForgedRepositioning in the hostile-peer test builds from named constants.
const std::string kZdleHex = "**\x18I";
// Binary lead-in with a single pad. The explicit length of 3 keeps the string exact whatever bytes
// it holds.
const std::string kZdleBin = std::string("*\x18Y", 3);

// Builds a full hex header from its 14 digits (type, four data bytes, two check bytes), then CR,
// then XON when xon is set. For example, Hex("090004000074bc", true) is the ZRPOS 1024 header:
// type 09, data 00 04 00 00, check 74bc.
std::string Hex(std::string_view digits, bool xon) {
  return kZdleHex + std::string(digits) + "\r" + (xon ? "\x11" : "");
}

TEST(HeaderSend, KnownAnswers) {
  struct Case {
    const char* name;
    bool binary;
    std::uint8_t type;
    HeaderData data;
    std::string wire;
  } cases[] = {
      {"ZRQINIT", false, ZRQINIT, {0, 0, 0, 0}, Hex("00000000000000", true)},
      {"ZRINIT", false, ZRINIT, {0, 0, 0, 0x23}, Hex("0100000023be50", true)},
      {"ZRPOS 1024", false, ZRPOS, {0x00, 0x04, 0, 0}, Hex("090004000074bc", true)},
      {"ZACK without XON", false, ZACK, {0, 0, 0, 0}, Hex("0300000000eed2", false)},
      {"ZFIN without XON", false, ZFIN, {0, 0, 0, 0}, Hex("0800000000022d", false)},
      {"ZDATA 1024",
       true,
       ZDATA,
       {0x00, 0x04, 0, 0},
       kZdleBin + std::string("\x0A\x00\x04\x00\x00\x60\x47\x9B\x8B", 9)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case, so sent bytes and clock time from one case never reach the
    // next.
    LinkHarness h;
    const std::uint64_t start_ms = h.NowMs();
    if (c.binary) {
      SendBinHeader(h.ctx, c.type, c.data);
    } else {
      SendHexHeader(h.ctx, c.type, c.data);
    }
    // Compares the whole sent stream byte for byte, lead-in and trailer included. Only ZACK and
    // ZFIN end without XON.
    EXPECT_EQ(h.SentText(), c.wire);
    EXPECT_LT(h.NowMs() - start_ms, 100u);  // no pause after ZDATA or a hex header
  }
}

TEST(HeaderSend, BinaryHeadersOtherThanZdataPause500Ms) {
  LinkHarness h;
  const std::uint64_t start_ms = h.NowMs();
  // ZFILE is sent binary and is not ZDATA, so the sender must pause at least 500 ms and, by the
  // upper bound, no more than 100 ms beyond that.
  SendBinHeader(h.ctx, ZFILE, {0, 0, 0, 3});
  EXPECT_GE(h.NowMs() - start_ms, 500u);
  EXPECT_LT(h.NowMs() - start_ms, 600u);
}

TEST(HeaderSend, EscapedByteInBinaryHeader) {
  LinkHarness h;
  SendBinHeader(h.ctx, ZDATA, {0x98, 0, 0, 0});
  const std::string sent = h.SentText();
  // Data byte 0x98 goes out as ZDLE then 0xD8 (0x98 with bit 0x40 set). The first six bytes are
  // the 3-byte lead-in, type 0x0A, then the escaped pair.
  EXPECT_EQ(sent.substr(0, 6), kZdleBin + std::string("\x0A\x18\xD8", 3));
}

TEST(HeaderSend, StorePosIsLeastSignificantByteFirst) {
  LinkHarness h;
  // Position 0x12345678 is stored as bytes 78 56 34 12, and HeaderValue reads the same order back.
  // A negative position stores its two's-complement bytes, so -1 becomes four 0xFF bytes.
  StorePos(h.ctx, 0x12345678);
  EXPECT_EQ(h.ctx.TxHeader, (HeaderData{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(HeaderValue(h.ctx.TxHeader), 0x12345678);
  StorePos(h.ctx, -1);
  EXPECT_EQ(h.ctx.TxHeader, (HeaderData{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Every header this program sends reads back as the same type and data,
// including data and check bytes that need escaping.
TEST(HeaderRoundTrip, SentHeadersReadBack) {
  struct Case {
    bool binary;
    std::uint8_t type;
    HeaderData data;
  } cases[] = {
      {false, ZRINIT, {0, 0, 0, 0x23}},
      {false, ZRPOS, {0x11, 0x13, 0x18, 0x98}},
      {false, ZACK, {1, 2, 3, 4}},
      {false, ZFIN, {0, 0, 0, 0}},
      {true, ZDATA, {0x98, 0x91, 0x93, 0x18}},
      {true, ZEOF, {0xFF, 0x7F, 0x10, 0x0D}},
      {true, ZFILE, {0, 0, 0, 3}},
      {true, ZNAK, {0x11, 0x11, 0x11, 0x11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    LinkHarness sender;
    if (c.binary) {
      SendBinHeader(sender.ctx, c.type, c.data);
    } else {
      SendHexHeader(sender.ctx, c.type, c.data);
    }
    LinkHarness receiver;
    // The receiver gets the sender's exact bytes, then a marker 'Z'. Checking what is read after
    // the header shows how much of the trailer ReceiveHeader consumed.
    receiver.Feed(sender.Sent());
    receiver.Feed("Z");
    EXPECT_EQ(ReceiveHeader(receiver.ctx), c.type);
    EXPECT_EQ(receiver.ctx.RxHeader, c.data);
    // RxPos must equal the data read as one little-endian value, even when the data bytes needed
    // escaping on the wire.
    EXPECT_EQ(receiver.ctx.RxPos, HeaderValue(c.data));
    EXPECT_EQ(receiver.status.ErrorCount, 0);
    // The hex trailer is swallowed: CR and XON, or CR and whatever byte
    // follows a header sent without XON. Nothing follows a binary one.
    const bool trailer_takes_next = !c.binary && !HexHeaderSendsXon(c.type);
    // A header without XON makes the receiver take the 'Z' marker as the trailer's second byte, so
    // a short read then times out.
    EXPECT_EQ(ReadByteTimed(receiver.ctx, 2), trailer_takes_next ? LinkTimeout : 'Z');
  }
}

TEST(HeaderRead, ScriptedStreams) {
  struct Case {
    const char* name;
    std::string input;
    int result;
    std::int32_t rx_pos;
    int errors;         // ErrorCount afterwards
    int next;           // what a read gives afterwards
    bool drop_carrier;  // carrier goes off after the input
  } cases[] = {
      {"pads and garbage before a hex header", "xy\x90*" + Hex("0100000023be50", true) + "Z",
       ZRINIT, 0x23000000, 0, 'Z', false},
      {"flow bytes inside a hex header",
       kZdleHex + "09\x11"
                  "0004\x13"
                  "0000\x11"
                  "74bc\r\x11Z",
       ZRPOS, 1024, 0, 'Z', false},
      {"hex trailer of CR alone", kZdleHex + "090004000074bc\r", ZRPOS, 1024, 0, LinkTimeout,
       false},
      {"hex trailer: a byte, LF and one more", kZdleHex + "090004000074bcx\nyZ", ZRPOS, 1024, 0,
       'Z', false},
      {"upper-case hex digits", Hex("0100000023BE50", true), LinkError, 0x23000000, 0, 'E', false},
      {"bad hex check", Hex("0100000023be51", true), LinkError, 0x23000000, 1, '\r', false},
      {"binary ZDATA", kZdleBin + std::string("\x0A\x00\x04\x00\x00\x60\x47\x9B\x8B", 9), ZDATA,
       1024, 0, LinkTimeout, false},
      {"bad binary check", kZdleBin + std::string("\x0A\x00\x04\x00\x00\x60\x47\x9B\x8C", 9),
       LinkError, 1024, 1, LinkTimeout, false},
      {"five CANs then Q are taken as a pad", std::string(5, '\x18') + "Q\x18I0100000023be50\r\x11",
       ZRINIT, 0x23000000, 0, LinkTimeout, false},
      {"a stray CrcEndW", "\x18kZ", LinkError, 0, 0, 'Z', false},
      {"CAN alone then silence", "\x18", LinkTimeout, 0, 0, LinkTimeout, false},
      {"silence", "", LinkTimeout, 0, 0, LinkTimeout, false},
      {"pads then silence", "***", LinkTimeout, 0, 0, LinkTimeout, false},
      {"timeout inside a hex header", kZdleHex + "0100", LinkTimeout, 0, 0, LinkTimeout, false},
      {"timeout inside a binary header", kZdleBin + "\x09\x34\x12", LinkTimeout, 0x1234, 0,
       LinkTimeout, false},
      // A byte taken while the carrier is off is lost.
      {"carrier lost before a header", kZdleHex, LinkNoCarrier, 0, 0, '*', true},
      {"carrier lost while hunting", "", LinkNoCarrier, 0, 0, LinkNoCarrier, true},
      {"end code inside a binary header", kZdleBin + "\x18h", GotCrcE, 0, 0, LinkTimeout, false},
      {"CAN run inside a binary header", kZdleBin + std::string(5, '\x18'), GotCancel, 0, 0,
       LinkTimeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    // A 20 ms timeout keeps the silence cases short in harness time.
    h.ctx.RxTimeout = 20;
    h.Feed(c.input);
    // Dropping the carrier after feeding lets the input bytes still be read; only the carrier
    // cases set this.
    if (c.drop_carrier) h.DropCarrier();
    EXPECT_EQ(ReceiveHeader(h.ctx), c.result);
    EXPECT_EQ(h.ctx.RxPos, c.rx_pos);
    EXPECT_EQ(h.status.ErrorCount, c.errors);
    // Shows how far ReceiveHeader read. In "upper-case hex digits" it stops at 'B' and leaves 'E'.
    // In "bad hex check" it leaves the CR of the trailer. In "carrier lost before a header" the
    // first '*' is lost and the second remains.
    EXPECT_EQ(ReadByte(h.ctx), c.next);
    // Reading headers, whether they succeed or fail, must leave this screen field reading START.
    EXPECT_EQ(h.Screen(41, 6, 8), " START  ");
  }
}

TEST(HeaderRead, GarbageBudgetIsTwiceTheLineRate) {
  for (int garbage : {600, 601}) {
    SCOPED_TRACE(garbage);
    // LineRate 300 gives a budget of 600 garbage bytes. The 600 case passes and the 601 case
    // aborts.
    LinkHarness h(300);  // budget 600
    h.ctx.RxTimeout = 20;
    // XON and XOFF follow the garbage. The 600 case still passes with them, so these two flow
    // bytes do not use up the budget.
    h.Feed(std::string(static_cast<std::size_t>(garbage), 'x') + "\x11\x13" +
           Hex("0100000023be50", true));
    if (garbage <= 600) {
      EXPECT_EQ(ReceiveHeader(h.ctx), ZRINIT);
      EXPECT_EQ(h.status.ErrorCount, 0);
      // Every call has its own budget.
      h.Feed(std::string(static_cast<std::size_t>(garbage), 'x') + Hex("0100000023be50", true));
      EXPECT_EQ(ReceiveHeader(h.ctx), ZRINIT);
    } else {
      std::string row;
      // Takes a snapshot of the abort line right after the first abort byte goes out, before the
      // program exits.
      h.WatchSent([&](std::uint64_t offset, std::uint8_t) {
        if (offset == 1) row = h.Screen(20, 12, 43);
      });
      const std::uint64_t start_ms = h.NowMs();
      EXPECT_EQ(h.ExitLevelOf([&] { ReceiveHeader(h.ctx); }), 1);
      EXPECT_EQ(h.status.ErrorCount, 1);
      EXPECT_GE(h.NowMs() - start_ms, 2500u);  // 500 ms, then the abort's 2 s
      EXPECT_EQ(row, "Morvex: InterAction Abort - IPD            ");
    }
  }
}

TEST(HeaderRead, GarbageBudgetIsCappedAbove16383Bits) {
  // At 38400 twice the rate would be 76800, yet 32768 garbage bytes already abort while 32767
  // pass. The test pins that cap.
  for (std::size_t garbage : {32767u, 32768u}) {
    SCOPED_TRACE(garbage);
    test::NullModemPair pair;
    TransferStatus status;
    TransferContext ctx(pair.platform(0), pair.com(0), status);
    ctx.Port = pair.handle(0);
    ctx.LineRate = 38400;  // twice would be 76800
    int result = 0;
    std::optional<int> level;
    // The peer side writes the garbage and header byte by byte while this side reads. A
    // ProgramExit is caught and its level recorded, so an abort becomes a checked value instead of
    // ending the test.
    pair.RunBoth(
        [&] {
          try {
            result = ReceiveHeader(ctx);
          } catch (const platform::ProgramExit& exit) {
            level = exit.level;
          }
        },
        [&] {
          const std::string stream = std::string(garbage, 'x') + Hex("0100000023be50", true);
          for (char c : stream) {
            pair.com(1).ComPutByte(pair.handle(1), static_cast<std::uint8_t>(c));
          }
        });
    if (garbage <= 32767) {
      EXPECT_EQ(level, std::nullopt);
      EXPECT_EQ(result, ZRINIT);
    } else {
      EXPECT_EQ(level, 1);
    }
  }
}

TEST(HeaderRead, SixCansInARowStopTheRun) {
  struct Case {
    std::string input;
    bool stops;
  } cases[] = {
      {std::string(6, '\x18'), true},
      {std::string(5, '\x18'), false},
      // After a pad the first CAN is the header's ZDLE, so seven are needed.
      {"**" + std::string(6, '\x18'), false},
      {"**" + std::string(7, '\x18'), true},
      // The peer's cancel sequence.
      {std::string(10, '\x18') + std::string(12, '\b') + std::string(1, '\0'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.size());
    LinkHarness h;
    // A short timeout lets the cases that do not stop end quickly with LinkTimeout.
    h.ctx.RxTimeout = 5;
    h.Feed(c.input);
    std::string row;
    h.WatchSent([&](std::uint64_t offset, std::uint8_t) {
      if (offset == 1) row = h.Screen(20, 12, 43);
    });
    int result = 0;
    const auto level = h.ExitLevelOf([&] { result = ReceiveHeader(h.ctx); });
    if (c.stops) {
      EXPECT_EQ(level, 1);
      EXPECT_EQ(row, "Morvex: InterAction Abort - IPD            ");
      // A stopped run sends its abort beginning with BEL, checked as the first byte sent.
      const auto sent = h.Sent();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0], BEL);
    } else {
      EXPECT_EQ(level, std::nullopt);
      EXPECT_EQ(result, LinkTimeout);
    }
  }
}

TEST(HeaderRead, CarrierLostInsideAHeader) {
  test::NullModemPair pair;
  TransferStatus status;
  TransferContext ctx(pair.platform(0), pair.com(0), status);
  ctx.Port = pair.handle(0);
  ctx.LineRate = 38400;
  int result = 0;
  pair.RunBoth([&] { result = ReceiveHeader(ctx); },
               [&] {
                 for (char c : std::string_view("**\x18I0100")) {
                   pair.com(1).ComPutByte(pair.handle(1), static_cast<std::uint8_t>(c));
                 }
                 // The peer sends a partial hex header, waits 500 ms, then drops DTR. The reader
                 // must be waiting for the next digit when the carrier goes.
                 pair.platform(1).DelayMs(500);
                 pair.com(1).ComDropDtr(pair.handle(1), true);
               });
  EXPECT_EQ(result, LinkNoCarrier);
  EXPECT_GE(pair.platform(0).Ticks(), 9u);  // it waited inside the header
  // The bytes that arrived before the drop were all consumed, so nothing is left waiting.
  EXPECT_FALSE(pair.com(0).ComByteReady(pair.handle(0)));
}

TEST(HeaderRead, PadOrGarbageRestartsTheCancelCount) {
  LinkHarness h;
  h.ctx.RxTimeout = 20;
  // The runs are 4 CANs, a pad, 5 CANs, garbage, then 4 CANs. None reaches the six that stop a
  // run, because a pad or garbage byte restarts the count, so the header that follows is still
  // read.
  h.Feed(std::string(4, '\x18') + "*" + std::string(5, '\x18') + "x" + std::string(4, '\x18') +
         Hex("0100000023be50", true));
  EXPECT_EQ(ReceiveHeader(h.ctx), ZRINIT);
}

TEST(HeaderRead, EscapeKeyWhileHunting) {
  LinkHarness h;
  h.Feed(Hex("0100000023be50", true));
  // The Escape key is queued before the call, so it is seen while ReceiveHeader hunts for the
  // header.
  h.card.platform.crt.PushKeys("\x1b");
  std::string row;
  h.WatchSent([&](std::uint64_t offset, std::uint8_t) {
    // Offset 24 is the first byte after the BEL, so the screen is taken once the abort has begun.
    if (offset == 24) row = h.Screen(20, 12, 40);
  });
  EXPECT_EQ(h.ExitLevelOf([&] { ReceiveHeader(h.ctx); }), 1);
  const auto sent = h.Sent();
  // Its own cancel sequence first, then the abort's BEL and cancel.
  ASSERT_GE(sent.size(), 47u);
  EXPECT_EQ(sent[0], CAN);
  // The cancel sequence is 23 bytes (offsets 0 to 22), so BEL sits at 23. The abort's own cancel
  // fills 24 to 46, which is why at least 47 bytes are expected.
  EXPECT_EQ(sent[23], BEL);
  EXPECT_EQ(row, "Morvex: Escape Key pressed.             ");
}

TEST(HeaderRead, EscapedBytes) {
  struct Case {
    std::string input;
    int result;
    int next;
  } cases[] = {
      {"A", 'A', LinkTimeout},
      {"\x18X", 0x18, LinkTimeout},
      {"\x18\xD8", 0x98, LinkTimeout},
      {"\x18\x18\x18Q", 0x11, LinkTimeout},  // extra CANs dropped
      {"\x18\x18\x18\x18Sz", 0x13, 'z'},
      {std::string(5, '\x18') + "X", GotCancel, 'X'},
      {"\x18l", 0x7F, LinkTimeout},
      {"\x18m", 0xFF, LinkTimeout},
      {"\x18j", GotCrcQ, LinkTimeout},
      {"\x18n", LinkError, LinkTimeout},
      {"\x18\x20", LinkError, LinkTimeout},
      {"\x18", LinkTimeout, LinkTimeout},
      {"\x11", 0x11, LinkTimeout},  // flow bytes are data here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    LinkHarness h;
    h.ctx.RxTimeout = 5;
    h.Feed(c.input);
    // After ReadEscaped, the next byte read shows what it consumed. For example, five CANs then
    // 'X' give GotCancel and leave 'X' unread, while repeated CANs before 'Q' are dropped and 'Q'
    // decodes to 0x11.
    EXPECT_EQ(ReadEscaped(h.ctx), c.result);
    EXPECT_EQ(ReadByte(h.ctx), c.next);
  }
}

}  // namespace
}  // namespace mx::protocol
