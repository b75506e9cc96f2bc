#include "protocol/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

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

TEST(Crc, BlockFormsAgreeWithTheByteForms) {
  // The block forms take eight bytes per step and, for CRC-16, a split-off
  // tail: every length around the step boundaries, any start value and any
  // alignment must give the byte-at-a-time register.
  std::mt19937 random(20261213);
  std::vector<std::uint8_t> data(2048 + 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  for (std::size_t length : {0, 1, 2, 3, 7, 8, 9, 10, 15, 16, 17, 18, 63, 1024, 2047, 2048}) {
    for (std::size_t offset : {0, 1, 3}) {
      const std::uint8_t* p = data.data() + offset;
      const std::uint32_t start32 = static_cast<std::uint32_t>(random());
      const auto start16 = static_cast<std::uint16_t>(random());
      for (std::uint32_t init32 : {kCrc32Init, 0u, start32}) {
        std::uint32_t expected = init32;
        for (std::size_t i = 0; i < length; ++i) expected = Crc32Update(p[i], expected);
        ASSERT_EQ(Crc32Block(p, length, init32), expected) << length << " " << offset;
      }
      for (std::uint16_t init16 : {std::uint16_t{0}, std::uint16_t{0xFFFF}, start16}) {
        std::uint16_t expected = init16;
        for (std::size_t i = 0; i < length; ++i) expected = Crc16Update(p[i], expected);
        ASSERT_EQ(Crc16Block(p, length, init16), expected) << length << " " << offset;
      }
    }
  }
}

TEST(Crc16, BlockKnownAnswer) {
  // CRC-16/XMODEM of "123456789" through the block form, then the two zero
  // bytes of the byte-in form.
  const std::string_view text = "123456789";
  std::uint16_t crc =
      Crc16Block(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
  crc = Crc16Update(0, Crc16Update(0, crc));
  EXPECT_EQ(crc, 0x31C3);
}

}  // namespace
}  // namespace mx::protocol
