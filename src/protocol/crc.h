// The two checks of the wire, table-driven: one lookup per byte for a single
// byte, eight bytes per step (slice-by-8) for a block. All tables are built
// at compile time.
//
// Crc16Update: CRC-16/XMODEM (polynomial 0x1021, initial value 0, not
// reflected, no final XOR) in the byte-in form: the sender feeds the message
// and two zero bytes and sends the result high byte first; the receiver feeds
// the message and the two check bytes and requires 0.
//
// Crc32Update: CRC-32 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, result complemented by the sender); the receiver runs it over
// data and the four check bytes and requires the residue 0xDEBB20E3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mx::protocol {

namespace crc_detail {

// Slice k of a table answers "the register contribution of a byte that still
// has k more bytes to pass through": slice 0 is the ordinary one-byte table,
// slice k is slice k-1 pushed through one more zero byte.
inline constexpr int kSlices = 8;

constexpr std::array<std::array<std::uint16_t, 256>, kSlices> MakeCrc16Slices() {
  std::array<std::array<std::uint16_t, 256>, kSlices> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    t[0][i] = static_cast<std::uint16_t>(crc & 0xFFFF);
  }
  for (int k = 1; k < kSlices; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>(((prev << 8) & 0xFFFF) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr std::array<std::array<std::uint32_t, 256>, kSlices> MakeCrc32Slices() {
  std::array<std::array<std::uint32_t, 256>, kSlices> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    t[0][i] = crc;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t prev = t[k - 1][i];
      t[k][i] = (prev >> 8) ^ t[0][prev & 0xFF];
    }
  }
  return t;
}

inline constexpr auto kCrc16Slices = MakeCrc16Slices();
inline constexpr auto kCrc32Slices = MakeCrc32Slices();

}  // namespace crc_detail

inline constexpr const std::array<std::uint16_t, 256>& kCrc16Table = crc_detail::kCrc16Slices[0];
inline constexpr const std::array<std::uint32_t, 256>& kCrc32Table = crc_detail::kCrc32Slices[0];

constexpr std::uint16_t Crc16Update(std::uint8_t byte, std::uint16_t crc) {
  return static_cast<std::uint16_t>(kCrc16Table[crc >> 8] ^ ((crc << 8) & 0xFFFF) ^ byte);
}

constexpr std::uint32_t Crc32Update(std::uint8_t byte, std::uint32_t crc) {
  return kCrc32Table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// The register after feeding a block, starting from crc: the same value as
// Crc32Update byte by byte.
std::uint32_t Crc32Block(const std::uint8_t* data, std::size_t length, std::uint32_t crc);

// The byte-in CRC-16 register after feeding a block, starting from crc: the
// same value as Crc16Update byte by byte.
std::uint16_t Crc16Block(const std::uint8_t* data, std::size_t length, std::uint16_t crc);

}  // namespace mx::protocol
