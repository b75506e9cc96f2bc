#include "protocol/crc.h"

namespace mx::protocol {

std::uint32_t Crc32Block(const std::uint8_t* data, std::size_t length, std::uint32_t crc) {
  for (std::size_t i = 0; i < length; ++i) crc = Crc32Update(data[i], crc);
  return crc;
}

}  // namespace mx::protocol
