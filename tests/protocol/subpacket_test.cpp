/*
 * Tests SendSubpacket and ReceiveSubpacket at the byte level. Fixed inputs are checked against
 * known wire frames, and whole blocks are checked against a frame rebuilt byte by byte with the
 * escape rule and a CRC-32. Round trips over the null-modem pair cover the size limit, every end
 * code and every byte value. A table of broken inputs checks the result, the 29-character status
 * message, the error count, RxCount and whether the rest of the input was purged. The last tests
 * cover carrier loss, the Escape key and when StartTick is set. Each LinkHarness feeds input,
 * records sent bytes and reads the screen.
 */
#include "protocol/subpacket.h"

#include <gtest/gtest.h>

#include "link_test_harness.h"
#include "protocol/crc.h"
#include "protocol/link.h"
#include "protocol/wire.h"

namespace mx::protocol {
namespace {

using testing::Bytes;
using testing::LinkHarness;

// Takes ints so that one case can mix character literals and hex values in a single brace list.
std::vector<std::uint8_t> Wire(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(SubpacketSend, KnownAnswers) {
  struct Case {
    const char* name;
    std::uint8_t end;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> wire;
  } cases[] = {
      // The last check byte 0x91 goes out escaped.
      {"empty CrcEndE", CrcEndE, {}, Wire({0x18, 'h', 0xE7, 0x06, 0x6B, 0x18, 0xD1})},
      {"abc CrcEndE", CrcEndE, Bytes("abc"),
       Wire({0x61, 0x62, 0x63, 0x18, 'h', 0x3A, 0x81, 0x34, 0xE4})},
      {"the six escaped values and the plain look-alikes", CrcEndG,
       Wire({0x11, 0x98, 0x7F, 0xFF, 0x10, 0x0D, 0x13, 0x91, 0x93}),
       Wire({0x18, 0x51, 0x18, 0xD8, 0x7F, 0xFF, 0x10, 0x0D, 0x18, 0x53,
             0x18, 0xD1, 0x18, 0xD3, 0x18, 'i',  0x33, 0x47, 0xD4, 0x96})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    // Each case gets a fresh harness, so Sent() holds only this one frame.
    SendSubpacket(h.ctx, c.end, static_cast<std::uint16_t>(c.data.size()), c.data.data());
    EXPECT_EQ(h.Sent(), c.wire);
    // After a send, the text at these screen coordinates must read DATA.
    EXPECT_EQ(h.Screen(41, 6, 7), "  DATA ");
  }
}

TEST(SubpacketSend, FullBlocksFollowTheByteRule) {
  // The frame is built over the whole block at once; it must be the frame
  // the byte-by-byte rule gives, up to the longest one (every byte escaped).
  std::vector<std::uint8_t> random(kMaxSubpacket), escaped(kMaxSubpacket);
  // A fixed linear congruential seed makes the random block the same on every run; shifting right
  // by 16 takes its upper bits.
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < kMaxSubpacket; ++i) {
    seed = seed * 1103515245 + 12345;
    random[i] = static_cast<std::uint8_t>(seed >> 16);
    const std::uint8_t six[] = {XON, XOFF, CAN, XON | 0x80, XOFF | 0x80, CAN | 0x80};
    // The second block cycles through the six values that must be escaped, so every byte goes out
    // as two, which gives the longest frame.
    escaped[i] = six[i % 6];
  }
  for (const auto* data : {&random, &escaped}) {
    std::vector<std::uint8_t> expected;
    // Reference CRC-32: it starts at kCrc32Init, covers the data bytes and then the end code, and
    // is complemented at the end.
    std::uint32_t crc = kCrc32Init;
    const auto put = [&](std::uint8_t b) {
      if (NeedsEscape(b)) expected.push_back(ZDLE);
      expected.push_back(NeedsEscape(b) ? EscapedForm(b) : b);
    };
    for (std::uint8_t b : *data) {
      put(b);
      crc = Crc32Update(b, crc);
    }
    crc = ~Crc32Update(CrcEndW, crc);
    // The end code follows ZDLE unescaped, but its value is part of the check.
    expected.push_back(ZDLE);
    expected.push_back(CrcEndW);
    // The four check bytes go out lowest first, and each is escaped if it needs to be.
    for (int i = 0; i < 4; ++i) put(static_cast<std::uint8_t>(crc >> (8 * i)));

    LinkHarness h(38400, kMaxSubpacketWire);
    SendSubpacket(h.ctx, CrcEndW, kMaxSubpacket, data->data());
    EXPECT_EQ(h.Sent(), expected);
  }
}

TEST(SubpacketSend, LostCarrierStopsTheRunBeforeSending) {
  LinkHarness h;
  // The carrier is down before the call, so the send must stop on the link state rather than on a
  // failed write.
  h.DropCarrier();
  std::string row;
  // The screen row is sampled as the byte at offset 1 goes out, once the exit path has started
  // writing.
  h.WatchSent([&](std::uint64_t offset, std::uint8_t) {
    if (offset == 1) row = h.Screen(20, 12, 36);
  });
  const auto data = Bytes("payload");
  EXPECT_EQ(h.ExitLevelOf([&] { SendSubpacket(h.ctx, CrcEndG, 7, data.data()); }), 1);
  EXPECT_EQ(row, "Morvex: Carrier Lost                ");
  const auto sent = h.Sent();
  // The payload must appear nowhere in the output.
  EXPECT_EQ(std::search(sent.begin(), sent.end(), data.begin(), data.end()), sent.end());
}

// A sender and a receiver on the two ends of the null modem.
class SubpacketPair : public ::testing::Test {
 protected:
  // The receiver is on side 0 and the sender on side 1; Port is set after construction because the
  // context constructor takes no port handle.
  SubpacketPair()
      : receiver(pair.platform(0), pair.com(0), receiver_status),
        sender(pair.platform(1), pair.com(1), sender_status) {
    receiver.Port = pair.handle(0);
    sender.Port = pair.handle(1);
  }
  test::NullModemPair pair;
  TransferStatus receiver_status, sender_status;
  TransferContext receiver, sender;
};

TEST_F(SubpacketPair, AcceptsMaxBytesAndRefusesOneMore) {
  std::vector<std::uint8_t> data(2049);
  // The i / 256 term makes equal low bytes differ across each 256-byte wrap, so a shifted copy
  // would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::vector<std::uint8_t> buffer(2048, 0);
  int full = 0, over = 0;
  std::uint16_t full_count = 0;
  pair.RunBoth(
      [&] {
        full = ReceiveSubpacket(receiver, buffer.data(), 2048);
        full_count = receiver.RxCount;
        // The second subpacket carries 2049 bytes into a 2048-byte buffer and must be refused.
        over = ReceiveSubpacket(receiver, buffer.data(), 2048);
      },
      [&] {
        SendSubpacket(sender, CrcEndW, 2048, data.data());
        SendSubpacket(sender, CrcEndE, 2049, data.data());
      });
  EXPECT_EQ(full, GotCrcW);
  EXPECT_EQ(full_count, 2048);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin()));
  EXPECT_EQ(over, LinkError);
  // RxCount stops at the buffer limit, so nothing is written past the buffer.
  EXPECT_EQ(receiver.RxCount, 2048);
  EXPECT_EQ(receiver_status.Message, "Morvex: Unknow Subpacket     ");
  // An overlong subpacket sets the message but does not add to ErrorCount, unlike a check
  // mismatch.
  EXPECT_EQ(receiver_status.ErrorCount, 0);
  EXPECT_EQ(receiver_status.CheckName, "PTK");
}

TEST_F(SubpacketPair, EveryEndCodeAndByteValueCrosses) {
  std::vector<std::uint8_t> data(256);
  for (int i = 0; i < 256; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::uint8_t ends[] = {CrcEndE, CrcEndG, CrcEndQ, CrcEndW};
  std::vector<int> results;
  std::vector<std::uint8_t> buffer(2048);
  bool all_equal = true;
  pair.RunBoth(
      [&] {
        for (int i = 0; i < 4; ++i) {
          results.push_back(ReceiveSubpacket(receiver, buffer.data(), 2048));
          // all_equal stays true only if every one of the four subpackets arrived with 256 bytes
          // equal to the source.
          all_equal = all_equal && receiver.RxCount == 256 &&
                      std::equal(data.begin(), data.end(), buffer.begin());
        }
      },
      [&] {
        // The same 256 bytes go out once under each end code, in the order the results are
        // expected.
        for (std::uint8_t end : ends) SendSubpacket(sender, end, 256, data.data());
      });
  EXPECT_EQ(results, (std::vector<int>{GotCrcE, GotCrcG, GotCrcQ, GotCrcW}));
  EXPECT_TRUE(all_equal);
}

TEST(SubpacketReceive, FailureRows) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool drop_carrier;
    int result;
    const char* message;  // nullptr: unchanged
    int errors;
    std::uint16_t count;
    bool ring_empty;  // the rest of the stream was purged
  } cases[] = {
      {"good", Wire({'a', 'b', 'c', 0x18, 'h', 0x3A, 0x81, 0x34, 0xE4, 'Z'}), false, GotCrcE,
       nullptr, 0, 3, false},
      {"check byte arriving escaped", Wire({0x18, 'h', 0xE7, 0x06, 0x6B, 0x18, 0xD1, 'Z'}), false,
       GotCrcE, nullptr, 0, 0, false},
      {"check mismatch", Wire({'a', 'b', 'd', 0x18, 'h', 0x3A, 0x81, 0x34, 0xE4, 'Z'}), false,
       LinkError, nullptr, 1, 3, false},
      {"end value in place of a check byte",
       Wire({'a', 0x18, 'h', 0x18, 'h', 0xC0, 0x70, 0x19, 0x58, 'Z'}), false, GotCrcE, nullptr, 0,
       1, false},
      {"bad escape", Wire({'a', 'b', 0x18, 'n', 'r', 'e', 's', 't'}), false, LinkError,
       "Morvex: Wait for clear line. ", 0, 2, true},
      {"five CANs", Wire({'a', 'b', 0x18, 0x18, 0x18, 0x18, 0x18, 'Z'}), false, ZCAN,
       "Morvex: Remote abort request.", 0, 2, false},
      {"timeout", Wire({'a', 'b'}), false, LinkTimeout, "Morvex: Timeout              ", 0, 2,
       true},
      {"timeout in place of a check byte", Wire({'a', 'b', 'c', 0x18, 'h', 0x3A, 0x81}), false,
       LinkTimeout, "Morvex: Timeout              ", 0, 3, true},
      {"carrier lost", Wire({'a', 'b'}), true, LinkNoCarrier, "Morvex: Lost carrier         ", 0, 2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    // A short RxTimeout lets the timeout rows finish quickly.
    h.ctx.RxTimeout = 10;
    // A 7-character sentinel shows whether the call wrote a message; the length check below also
    // proves new messages are padded to 29 characters.
    h.status.Message = "earlier";
    h.Feed(c.input);
    if (c.drop_carrier) h.DropCarrier();
    std::vector<std::uint8_t> buffer(2048);
    EXPECT_EQ(ReceiveSubpacket(h.ctx, buffer.data(), 2048), c.result);
    EXPECT_EQ(h.status.Message, c.message ? c.message : "earlier");
    EXPECT_EQ(h.status.Message.size(), c.message ? 29u : 7u);
    EXPECT_EQ(h.status.ErrorCount, c.errors);
    EXPECT_EQ(h.ctx.RxCount, c.count);
    // Rows that succeed leave the trailing 'Z' waiting; rows marked ring_empty require the rest of
    // the input to have been purged.
    EXPECT_EQ(h.card.com.ComByteReady(h.ctx.Port), !c.ring_empty);
    EXPECT_EQ(h.Screen(41, 6, 8), "  DATA  ");
  }
}

TEST(SubpacketReceive, EscapeKeyAtTheEndCodeStopsTheRun) {
  LinkHarness h;
  h.Feed(Wire({'a', 'b', 'c', 0x18, 'h', 0x3A, 0x81, 0x34, 0xE4}));
  h.card.platform.crt.PushKeys("\x1b");
  std::vector<std::uint8_t> buffer(2048);
  EXPECT_EQ(h.ExitLevelOf([&] { ReceiveSubpacket(h.ctx, buffer.data(), 2048); }), 1);
  // The Escape key is only checked at the end code, after the three data bytes were stored.
  EXPECT_EQ(h.ctx.RxCount, 3);  // the data bytes were read first
  const auto sent = h.Sent();
  // Byte 23 is read, so at least 24 bytes must have gone out.
  ASSERT_GE(sent.size(), 24u);
  EXPECT_EQ(sent[0], CAN);  // its own cancel sequence, then the abort's BEL
  EXPECT_EQ(sent[23], BEL);
}

TEST(SubpacketClock, FirstSubpacketOfAFileStartsTheClock) {
  const auto empty_subpacket = Wire({0x18, 'h', 0xE7, 0x06, 0x6B, 0x18, 0xD1});
  LinkHarness h;
  std::vector<std::uint8_t> buffer(2048);
  // Advancing the clock before the first subpacket makes its StartTick differ from a start at
  // zero.
  h.card.clock.Advance(10'000'000);
  const std::uint32_t first_tick = h.Ticks();
  h.Feed(empty_subpacket);
  EXPECT_EQ(ReceiveSubpacket(h.ctx, buffer.data(), 2048), GotCrcE);
  EXPECT_EQ(h.status.StartTick, first_tick);
  // Receiving the first subpacket sets DataPhase to 10, and later subpackets do not reset
  // StartTick.
  EXPECT_EQ(h.ctx.DataPhase, 10);

  h.card.clock.Advance(10'000'000);
  h.Feed(empty_subpacket);
  EXPECT_EQ(ReceiveSubpacket(h.ctx, buffer.data(), 2048), GotCrcE);
  EXPECT_EQ(h.status.StartTick, first_tick);

  // A new file (DataPhase cleared): the next subpacket, sent or received,
  // starts the clock again.
  h.ctx.DataPhase = 0;
  const std::uint32_t second_tick = h.Ticks();
  // The ticks must differ, or the restart below could not be told from the old start.
  EXPECT_NE(second_tick, first_tick);
  // Sending, not only receiving, restarts the clock while DataPhase is 0.
  SendSubpacket(h.ctx, CrcEndE, 0, buffer.data());
  EXPECT_EQ(h.status.StartTick, second_tick);
  h.card.clock.Advance(10'000'000);
  SendSubpacket(h.ctx, CrcEndE, 0, buffer.data());
  EXPECT_EQ(h.status.StartTick, second_tick);
}

}  // namespace
}  // namespace mx::protocol
