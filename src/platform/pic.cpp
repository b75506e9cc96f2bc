#include "platform/pic.h"

namespace mx::platform {

Pics::Pics(std::uint8_t master_mask, std::uint8_t slave_mask) {
  imr_[0] = master_mask;
  imr_[1] = slave_mask;
}

std::uint16_t Pics::InService() const {
  return static_cast<std::uint16_t>(isr_[0] | (isr_[1] << 8));
}

std::uint8_t Pics::In(std::uint16_t port) {
  const int which = port >= 0xA0 ? 1 : 0;
  if (port & 1) return imr_[which];
  if (read_isr_[which]) return isr_[which];
  return static_cast<std::uint8_t>(irr_ >> (8 * which));
}

void Pics::Out(std::uint16_t port, std::uint8_t value) {
  const int which = port >= 0xA0 ? 1 : 0;
  if (port & 1) {
    // ICW2 to ICW4 follow an ICW1 on the data port; after them come masks.
    if (init_step_[which] > 0) {
      init_step_[which] = init_step_[which] >= 3 ? 0 : init_step_[which] + 1;
      return;
    }
    imr_[which] = value;
    return;
  }
  if (value & 0x10) {  // ICW1: the controller is being initialised
    init_step_[which] = 1;
    isr_[which] = 0;
    return;
  }
  if ((value & 0x18) == 0x08) {  // OCW3
    if (value & 0x02) read_isr_[which] = (value & 0x01) != 0;
    return;
  }
  // OCW2: end of interrupt.
  const std::uint8_t isr = isr_[which];
  if ((value & 0xE0) == 0x20 && isr != 0) {  // non-specific: highest priority
    isr_[which] = static_cast<std::uint8_t>(isr & (isr - 1));
  } else if ((value & 0xE0) == 0x60) {  // specific
    isr_[which] = static_cast<std::uint8_t>(isr & ~(1u << (value & 7)));
  }
}

int Pics::Winner(std::uint8_t requests, std::uint8_t in_service) {
  for (int line = 0; line < 8; ++line) {
    if (in_service & (1u << line)) return -1;  // equal or higher in service
    if (requests & (1u << line)) return line;
  }
  return -1;
}

std::optional<std::uint8_t> Pics::Acknowledge() {
  const std::uint16_t irr = irr_;
  if (irr == 0) return std::nullopt;
  const auto slave_requests = static_cast<std::uint8_t>((irr >> 8) & ~imr_[1]);
  const int slave_line = Winner(slave_requests, isr_[1]);
  // A card on IRQ 2 drives the master's input 2 directly (as the PC's
  // software expects of COM ports there); the slave cascades into it too.
  auto master_requests = static_cast<std::uint8_t>(irr & 0xFF);
  if (slave_line >= 0) master_requests |= 0x04;
  master_requests = static_cast<std::uint8_t>(master_requests & ~imr_[0]);
  const int line = Winner(master_requests, isr_[0]);
  if (line < 0) return std::nullopt;
  isr_[0] = static_cast<std::uint8_t>(isr_[0] | (1u << line));
  if (line == 2 && !(irr & 0x04)) {
    isr_[1] = static_cast<std::uint8_t>(isr_[1] | (1u << slave_line));
    irr_ = static_cast<std::uint16_t>(irr_ & ~(1u << (8 + slave_line)));
    return static_cast<std::uint8_t>(0x70 + slave_line);
  }
  irr_ = static_cast<std::uint16_t>(irr_ & ~(1u << line));
  return static_cast<std::uint8_t>(8 + line);
}

}  // namespace mx::platform
