#include "protocol/crc.h"

#include <gtest/gtest.h>

#include <string_view>

#include "protocol/wire.h"

namespace mx::protocol {
namespace {

std::uint16_t Crc16Message(std::string_view text) {
  std::uint16_t crc = 0;
  for (char c : text) crc = Crc16Update(static_cast<std::uint8_t>(c), crc);
  // The byte-in form yields the check only after two zero bytes.
  return Crc16Update(0, Crc16Update(0, crc));
}

std::uint32_t Crc32Register(std::string_view text) {
  return Crc32Block(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), kCrc32Init);
}

TEST(Crc16, XmodemKnownAnswers) {
  // CRC-16/XMODEM: polynomial 0x1021, initial value 0, not reflected, no
  // final XOR. "123456789" is the catalogue check value.
  EXPECT_EQ(Crc16Message("123456789"), 0x31C3);
  EXPECT_EQ(Crc16Message(""), 0x0000);
  EXPECT_EQ(Crc16Message("A"), 0x58E5);
  // The ZRINIT header of the wire: type 1, data 0 0 0 0x23 gives be50.
  EXPECT_EQ(Crc16Message(std::string_view("\x01\x00\x00\x00\x23", 5)), 0xBE50);
}

TEST(Crc16, MessageFollowedByItsCheckLeavesZero) {
  const std::string_view message = "\x09\x00\x04\x00\x00";
  const std::uint16_t check = Crc16Message(message);
  std::uint16_t crc = 0;
  for (char c : message) crc = Crc16Update(static_cast<std::uint8_t>(c), crc);
  crc = Crc16Update(static_cast<std::uint8_t>(check >> 8), crc);
  crc = Crc16Update(static_cast<std::uint8_t>(check & 0xFF), crc);
  EXPECT_EQ(crc, 0);
  // One flipped bit is seen.
  EXPECT_NE(Crc16Update(static_cast<std::uint8_t>((check & 0xFF) ^ 1),
                        Crc16Update(static_cast<std::uint8_t>(check >> 8), 0)),
            0);
}

TEST(Crc32, StandardKnownAnswers) {
  // CRC-32: reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF,
  // result complemented. "123456789" is the catalogue check value.
  EXPECT_EQ(~Crc32Register("123456789"), 0xCBF43926u);
  EXPECT_EQ(~Crc32Register(""), 0x00000000u);
  EXPECT_EQ(~Crc32Register("abc"), 0x352441C2u);
  // The register itself (not complemented) of an empty input is the start.
  EXPECT_EQ(Crc32Register(""), 0xFFFFFFFFu);
}

TEST(Crc32, ComplementedCheckLsbFirstGivesTheResidue) {
  for (std::string_view text : {"", "abc", "123456789", "\x18\x11\x13\x98"}) {
    std::uint32_t crc = Crc32Register(text);
    const std::uint32_t check = ~crc;
    for (int i = 0; i < 4; ++i) crc = Crc32Update(static_cast<std::uint8_t>(check >> (8 * i)), crc);
    EXPECT_EQ(crc, kCrc32Residue) << text;
  }
}

TEST(Crc, TablesMatchTheBitwiseDefinition) {
  for (unsigned i = 0; i < 256; ++i) {
    std::uint32_t c32 = i;
    for (int b = 0; b < 8; ++b) c32 = (c32 >> 1) ^ ((c32 & 1) ? 0xEDB88320u : 0);
    ASSERT_EQ(kCrc32Table[i], c32) << i;
    unsigned c16 = i << 8;
    for (int b = 0; b < 8; ++b) c16 = ((c16 << 1) ^ ((c16 & 0x8000) ? 0x1021 : 0)) & 0xFFFF;
    ASSERT_EQ(kCrc16Table[i], c16) << i;
  }
}

}  // namespace
}  // namespace mx::protocol
