// The two checks of the wire, table-driven, one lookup per byte.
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

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<std::uint16_t>(crc & 0xFFFF);
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

}  // namespace crc_detail

inline constexpr std::array<std::uint16_t, 256> kCrc16Table = crc_detail::MakeCrc16Table();
inline constexpr std::array<std::uint32_t, 256> kCrc32Table = crc_detail::MakeCrc32Table();

constexpr std::uint16_t Crc16Update(std::uint8_t byte, std::uint16_t crc) {
  return static_cast<std::uint16_t>(kCrc16Table[crc >> 8] ^ ((crc << 8) & 0xFFFF) ^ byte);
}

constexpr std::uint32_t Crc32Update(std::uint8_t byte, std::uint32_t crc) {
  return kCrc32Table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// The register after feeding a block, starting from crc.
std::uint32_t Crc32Block(const std::uint8_t* data, std::size_t length, std::uint32_t crc);

}  // namespace mx::protocol
