// The standard ZMODEM dialect of the zmodem line option: header marks 'B'
// and 'C', hex headers ending CR, LF with the high bit and XON, the
// standard escaped set (and every control character for a receiver that
// asks), 'A' headers and hex headers followed by subpackets with a 16-bit
// check, and the answer to ZCHALLENGE. The default dialect's wire is tested
// in header_test and subpacket_test.
#include <gtest/gtest.h>

#include "link_test_harness.h"
#include "platform/host_line.h"
#include "protocol/crc.h"
#include "protocol/header.h"
#include "protocol/link.h"
#include "protocol/receiver.h"
#include "protocol/subpacket.h"
#include "protocol/wire.h"

namespace mx::protocol {
namespace {

using testing::Bytes;
using testing::LinkHarness;

std::vector<std::uint8_t> Wire(std::string_view text) {
  return {text.begin(), text.end()};
}

// A frame of the standard dialect as a peer sends it: escaped with the
// standard set, 16-bit checks where the mark says so.
struct PeerFrame {
  std::vector<std::uint8_t> bytes;
  void Escaped(std::uint8_t b) {
    if (kZmodemEscapeTable[b]) {
      bytes.push_back(ZDLE);
      bytes.push_back(EscapedForm(b));
    } else {
      bytes.push_back(b);
    }
  }
  // '*' ZDLE 'A', type, data, CRC-16.
  void Bin16Header(std::uint8_t type, HeaderData data) {
    bytes.insert(bytes.end(), {ZPAD, ZDLE, kZmodemBin16});
    std::uint16_t crc = Crc16Update(type, 0);
    Escaped(type);
    for (std::uint8_t b : data) {
      Escaped(b);
      crc = Crc16Update(b, crc);
    }
    crc = Crc16Update(0, Crc16Update(0, crc));
    Escaped(static_cast<std::uint8_t>(crc >> 8));
    Escaped(static_cast<std::uint8_t>(crc & 0xFF));
  }
  // Data, ZDLE end code, CRC-16 over data and end code.
  void Subpacket16(const std::vector<std::uint8_t>& data, std::uint8_t end, bool damage = false) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
      Escaped(b);
      crc = Crc16Update(b, crc);
    }
    crc = Crc16Update(end, crc);
    crc = Crc16Update(0, Crc16Update(0, crc));
    if (damage) crc ^= 1;
    bytes.push_back(ZDLE);
    bytes.push_back(end);
    Escaped(static_cast<std::uint8_t>(crc >> 8));
    Escaped(static_cast<std::uint8_t>(crc & 0xFF));
  }
};

TEST(ZmodemDialect, IsALineOption) {
  std::string error;
  const auto with = platform::ParseLineSpec("stdio,telnet,zmodem", &error);
  ASSERT_TRUE(with) << error;
  EXPECT_TRUE(with->zmodem);
  EXPECT_TRUE(with->telnet);
  const auto without = platform::ParseLineSpec("stdio,telnet", &error);
  ASSERT_TRUE(without) << error;
  EXPECT_FALSE(without->zmodem);
}

TEST(ZmodemDialect, HeadersCarryTheStandardMarksAndTrailer) {
  struct Case {
    const char* name;
    bool binary;
    std::uint8_t type;
    HeaderData data;
    std::vector<std::uint8_t> wire;
  } cases[] = {
      {"ZRINIT",
       false,
       ZRINIT,
       {0, 0, 0, 0x23},
       Wire("**\x18"
            "B0100000023be50\r\x8a\x11")},
      {"ZACK without XON",
       false,
       ZACK,
       {0, 0, 0, 0},
       Wire("**\x18"
            "B0300000000eed2\r\x8a")},
      {"ZFIN without XON",
       false,
       ZFIN,
       {0, 0, 0, 0},
       Wire("**\x18"
            "B0800000000022d\r\x8a")},
      {"ZDATA 1024",
       true,
       ZDATA,
       {0x00, 0x04, 0, 0},
       Wire(std::string_view("*\x18"
                             "C\x0A\x00\x04\x00\x00\x60\x47\x9B\x8B",
                             12))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    SetDialect(h.ctx, Dialect::kZmodem);
    if (c.binary) {
      SendBinHeader(h.ctx, c.type, c.data);
    } else {
      SendHexHeader(h.ctx, c.type, c.data);
    }
    EXPECT_EQ(h.Sent(), c.wire);
  }
}

TEST(ZmodemDialect, EscapedSetFollowsTheReceiversWish) {
  // DLE and XON with and without the high bit are escaped; other control
  // characters only when the receiver asked for it.
  const std::vector<std::uint8_t> data = {0x10, 0x90, 0x11, 0x01, 0x0D, 0x8D, 'A'};
  struct Case {
    const char* name;
    const EscapeTable* escapes;
    std::vector<std::uint8_t> wire_data;
  } cases[] = {
      {"standard",
       &kZmodemEscapeTable,
       {ZDLE, 0x50, ZDLE, 0xD0, ZDLE, 0x51, 0x01, 0x0D, 0x8D, 'A'}},
      {"controls escaped",
       &kZmodemControlEscapeTable,
       {ZDLE, 0x50, ZDLE, 0xD0, ZDLE, 0x51, ZDLE, 0x41, ZDLE, 0x4D, ZDLE, 0xCD, 'A'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkHarness h;
    SetDialect(h.ctx, Dialect::kZmodem);
    h.ctx.TxEscapes = c.escapes;
    SendSubpacket(h.ctx, CrcEndE, static_cast<std::uint16_t>(data.size()), data.data());
    const auto sent = h.Sent();
    ASSERT_GE(sent.size(), c.wire_data.size());
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + c.wire_data.size()),
              c.wire_data);
  }
}

TEST(ZmodemDialect, Bin16HeaderAndItsSubpacketsAreRead) {
  const std::vector<std::uint8_t> data = {0x00, 0x18, 0x10, 0x91, 'x', 0xFF};
  PeerFrame peer;
  peer.Bin16Header(ZDATA, {0x00, 0x02, 0, 0});
  peer.Subpacket16(data, CrcEndG);
  peer.Subpacket16(data, CrcEndE, /*damage=*/true);
  LinkHarness h;
  SetDialect(h.ctx, Dialect::kZmodem);
  h.Feed(peer.bytes);
  ASSERT_EQ(ReceiveHeader(h.ctx), ZDATA);
  EXPECT_EQ(h.ctx.RxPos, 512);
  EXPECT_TRUE(h.ctx.RxCrc16);
  std::vector<std::uint8_t> buffer(kMaxSubpacket);
  EXPECT_EQ(ReceiveSubpacket(h.ctx, buffer.data(), kMaxSubpacket), GotCrcG);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + h.ctx.RxCount), data);
  // A damaged 16-bit check is seen.
  EXPECT_EQ(ReceiveSubpacket(h.ctx, buffer.data(), kMaxSubpacket), LinkError);
}

TEST(ZmodemDialect, ReceiverWithoutCrc32GetsSixteenBitChecks) {
  // A standard receiver whose ZRINIT lacks the CRC-32 flag gets 'A'
  // headers and subpackets with a 16-bit check, as a standard peer frames
  // them, and a reader of the dialect takes them back.
  const std::vector<std::uint8_t> data = {0x00, 0x18, 0x10, 0x91, 'x', 0xFF, 0x7F};
  LinkHarness sender;
  SetDialect(sender.ctx, Dialect::kZmodem);
  sender.ctx.TxCrc16 = true;
  SendBinHeader(sender.ctx, ZDATA, {0x00, 0x04, 0, 0});
  SendSubpacket(sender.ctx, CrcEndE, static_cast<std::uint16_t>(data.size()), data.data());
  const auto wire = sender.Sent();
  PeerFrame peer;
  peer.Bin16Header(ZDATA, {0x00, 0x04, 0, 0});
  peer.Subpacket16(data, CrcEndE);
  EXPECT_EQ(wire, peer.bytes);

  LinkHarness reader;
  SetDialect(reader.ctx, Dialect::kZmodem);
  reader.Feed(wire);
  ASSERT_EQ(ReceiveHeader(reader.ctx), ZDATA);
  EXPECT_EQ(reader.ctx.RxPos, 1024);
  std::vector<std::uint8_t> buffer(kMaxSubpacket);
  EXPECT_EQ(ReceiveSubpacket(reader.ctx, buffer.data(), kMaxSubpacket), GotCrcE);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + reader.ctx.RxCount), data);
}

TEST(ZmodemDialect, DefaultDialectIgnoresStandardMarks) {
  PeerFrame peer;
  peer.Bin16Header(ZDATA, {0, 0, 0, 0});
  LinkHarness h;
  h.ctx.RxTimeout = 5;
  h.Feed(peer.bytes);
  EXPECT_EQ(ReceiveHeader(h.ctx), LinkTimeout);
}

TEST(ZmodemDialect, HexHeaderTrailerIsReadUpToItsXon) {
  // A standard hex header ends CR, LF and XON: all of it is taken, so the
  // byte after it is the next thing read (a sender takes a waiting byte
  // for a receiver that wants to speak).
  LinkHarness sender;
  SetDialect(sender.ctx, Dialect::kZmodem);
  SendHexHeader(sender.ctx, ZRPOS, {0, 4, 0, 0});
  auto frame = sender.Sent();
  ASSERT_EQ(frame.back(), XON);
  frame.push_back('Q');
  LinkHarness reader;
  SetDialect(reader.ctx, Dialect::kZmodem);
  reader.Feed(frame);
  ASSERT_EQ(ReceiveHeader(reader.ctx), ZRPOS);
  EXPECT_EQ(reader.ctx.RxPos, 1024);
  EXPECT_EQ(ReadByteTimed(reader.ctx, 2), 'Q');
}

TEST(ZmodemDialect, ReceiverAnswersZchallengeWithTheSameValue) {
  LinkHarness sender;
  SetDialect(sender.ctx, Dialect::kZmodem);
  SendHexHeader(sender.ctx, ZCHALLENGE, {0x12, 0x34, 0x56, 0x78});
  SendHexHeader(sender.ctx, ZFIN, {0, 0, 0, 0});
  LinkHarness h;
  SetDialect(h.ctx, Dialect::kZmodem);
  h.Feed(sender.Sent());
  EXPECT_EQ(WaitForFile(h.ctx), kSenderDone);
  LinkHarness expected;
  SetDialect(expected.ctx, Dialect::kZmodem);
  SendHexHeader(expected.ctx, ZACK, {0x12, 0x34, 0x56, 0x78});
  const auto answer = expected.Sent();
  const auto sent = h.Sent();
  EXPECT_NE(std::search(sent.begin(), sent.end(), answer.begin(), answer.end()), sent.end());
}

}  // namespace
}  // namespace mx::protocol
