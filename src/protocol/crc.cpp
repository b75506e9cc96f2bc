#include "protocol/crc.h"

namespace mx::protocol {
namespace {

using crc_detail::kCrc16Slices;
using crc_detail::kCrc32Slices;

std::uint32_t Load32Le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// CRC-16 in the direct (message shifted in at the top) form: after a block
// the register is init * x^(8n) + message * x^16, modulo the polynomial.
std::uint16_t Crc16Direct(const std::uint8_t* p, std::size_t length, std::uint16_t crc) {
  const auto& t = kCrc16Slices;
  for (; length >= 8; length -= 8, p += 8) {
    crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^
                                     t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                     t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; length > 0; --length, ++p) {
    crc = static_cast<std::uint16_t>(((crc << 8) & 0xFFFF) ^ t[0][(crc >> 8) ^ *p]);
  }
  return crc;
}

}  // namespace

std::uint32_t Crc32Block(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
  const auto& t = kCrc32Slices;
  for (; length >= 8; length -= 8, data += 8) {
    const std::uint32_t low = Load32Le(data) ^ crc;
    const std::uint32_t high = Load32Le(data + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
          t[0][high >> 24];
  }
  for (; length > 0; --length, ++data) crc = Crc32Update(*data, crc);
  return crc;
}

std::uint16_t Crc16Block(const std::uint8_t* data, std::size_t length, std::uint16_t crc) {
  if (length < 2) {
    for (std::size_t i = 0; i < length; ++i) crc = Crc16Update(data[i], crc);
    return crc;
  }
  // The byte-in register after a block M is init * x^(8n) + M, modulo the
  // polynomial. Splitting off the last two bytes L, that is the direct form
  // over the rest, started from init * x^16 (the byte-in register after two
  // zero bytes), with L added: L is below the polynomial's degree.
  const std::uint16_t start = Crc16Update(0, Crc16Update(0, crc));
  const std::uint16_t rest = Crc16Direct(data, length - 2, start);
  return static_cast<std::uint16_t>(rest ^ (data[length - 2] << 8) ^ data[length - 1]);
}

}  // namespace mx::protocol
