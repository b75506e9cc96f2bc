// The PC's two 8259A interrupt controllers: master at 0x20/0x21 (IRQ 0-7),
// slave at 0xA0/0xA1 (IRQ 8-15) cascaded into the master's IRQ 2.
//
// Edge triggered as on the ISA bus: a card's rising IRQ output sets the
// request bit. A request reaches the CPU while unmasked and while no request
// of equal or higher priority is in service; a non-specific EOI ends the
// highest-priority service. Only the operations the PC's software uses are
// modelled: the mask registers (OCW1), EOI commands (OCW2) and reading the
// request or in-service register (OCW3); initialisation words are accepted
// and leave the BIOS set-up in place.
#pragma once

#include <cstdint>
#include <optional>

namespace mx::platform {

class Pics {
 public:
  Pics(std::uint8_t master_mask, std::uint8_t slave_mask);

  bool Handles(std::uint16_t port) const {
    return port == 0x20 || port == 0x21 || port == 0xA0 || port == 0xA1;
  }
  std::uint8_t In(std::uint16_t port);
  void Out(std::uint16_t port, std::uint8_t value);

  // A rising edge on IRQ line irq (0-15).
  void Request(unsigned irq) { irr_ = static_cast<std::uint16_t>(irr_ | (1u << irq)); }
  bool AnyRequest() const { return irr_ != 0; }
  // The IRQ line the CPU would take now (its request moves to in-service and
  // its vector is returned), or nothing.
  std::optional<std::uint8_t> Acknowledge();

  std::uint8_t MasterMask() const { return imr_[0]; }
  std::uint8_t SlaveMask() const { return imr_[1]; }
  std::uint16_t InService() const;
  std::uint16_t Requests() const { return irr_; }

 private:
  // Pending requests of one controller that beat everything in service.
  static int Winner(std::uint8_t requests, std::uint8_t in_service);

  // Program thread only: the machine's owner raises, takes and ends every
  // request itself.
  std::uint16_t irr_ = 0;  // bits 0-7 master, 8-15 slave
  std::uint8_t imr_[2] = {};
  std::uint8_t isr_[2] = {};
  bool read_isr_[2] = {};
  int init_step_[2] = {};
};

}  // namespace mx::platform
