// The PC the serial driver programs: the I/O bus, the CPU's interrupt flag,
// the 256 interrupt vectors, the two 8259A controllers and the UART cards.
//
// An I/O address where no device answers reads 0xFF, as a floating ISA bus
// does, so opening a COM port with no card behind it fails as on a PC. The
// card for a COM port's default base address is plugged in on the first
// access to that address, bound to the host line its MXCOMn variable names
// (with none, COM1 to COM4 use /dev/ttyS0 to /dev/ttyS3 when they exist).
// Tests plug cards on in-process wires with AttachCard.
//
// The program thread owns the machine in every mode: the bus, the cards, the
// controllers and the interrupt flag, which is a plain flag. Interrupt
// handlers run on the program thread at defined points, as a CPU takes
// interrupts between instructions: the idle step, the interrupt flag turning
// on, and (on real lines) a card register access while the card has news
// from its line. No lock is taken per byte. Host lines move bytes on threads
// of their own and meet their card only through lock-free rings.
//
// Two ways to run:
// - stepped (virtual clock): interrupts are delivered at the idle step
//   alone (Step()), which moves pending line bytes into the cards first, so
//   a run is deterministic.
// - threaded (real clock, host lines on I/O threads): deliveries also happen
//   when the interrupt flag comes on with a request pending and at a card
//   register access while its line has news, so a program that sends
//   without ever waiting still hears the far end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/pic.h"
#include "platform/uart.h"

namespace mx::platform {

class Platform;

struct MachineConfig {
  // Threaded on a real clock, stepped on a virtual one, unless set.
  std::optional<bool> threaded;
  // Plug in cards for COM ports from MXCOMn and /dev/ttyS0-3 on first access.
  bool host_lines = true;
  // The host serial devices COM1 to COM4 use without a variable: this text
  // and the number 0 to 3.
  std::string serial_device_prefix = "/dev/ttyS";
  // The interrupt controllers' masks as the BIOS leaves them: timer,
  // keyboard and cascade open, the COM lines masked.
  std::uint8_t master_mask = 0xB8;
  std::uint8_t slave_mask = 0x9D;
};

// An interrupt handler. Vectors hold shared handlers so that a program can
// save one and put the very same one back.
using InterruptHandler = std::shared_ptr<const std::function<void()>>;
inline InterruptHandler MakeInterruptHandler(std::function<void()> handler) {
  return std::make_shared<const std::function<void()>>(std::move(handler));
}

// One port access, for tests that check the order of register accesses.
struct BusAccess {
  bool write;
  std::uint16_t port;
  std::uint8_t value;
  bool operator==(const BusAccess&) const = default;
};

// The default base address and IRQ line of COM1 ... COM8, as the PC's
// software knows them.
struct ComAddress {
  std::uint16_t base;
  std::uint8_t irq;
};
inline constexpr std::array<ComAddress, 8> kComAddresses = {{{0x3F8, 4},
                                                             {0x2F8, 3},
                                                             {0x3E8, 4},
                                                             {0x2E8, 3},
                                                             {0x2B8, 3},
                                                             {0x2B8, 2},
                                                             {0x2F8, 2},
                                                             {0x278, 2}}};

class Machine {
 public:
  Machine(Platform& platform, MachineConfig config);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The I/O bus. A card's registers are reached without a call through the
  // bus's general path: the driver's per-byte accesses go this way.
  std::uint8_t In(std::uint16_t port) {
    Uart* card = card_at_block_[port >> 3];
    if (card != nullptr) [[likely]]
      return card->Read(port & 7u);
    return InSlow(port);
  }
  void Out(std::uint16_t port, std::uint8_t value) {
    Uart* card = card_at_block_[port >> 3];
    if (card != nullptr) [[likely]] {
      card->Write(port & 7u, value);
      return;
    }
    OutSlow(port, value);
  }
  // The same as In(base + offset) and Out(base + offset, value) for a
  // register the caller names by a constant offset from a card's base: a
  // card at an aligned base serves it without choosing the register at run
  // time (the driver's per-byte accesses).
  std::uint8_t InReg(std::uint16_t base, unsigned offset) {
    if ((base & 7u) == 0) [[likely]] {
      Uart* card = card_at_block_[base >> 3];
      if (card != nullptr) [[likely]]
        return card->Read(offset);
    }
    return InSlow(static_cast<std::uint16_t>(base + offset));
  }
  void OutReg(std::uint16_t base, unsigned offset, std::uint8_t value) {
    if ((base & 7u) == 0) [[likely]] {
      Uart* card = card_at_block_[base >> 3];
      if (card != nullptr) [[likely]] {
        card->Write(offset, value);
        return;
      }
    }
    OutSlow(static_cast<std::uint16_t>(base + offset), value);
  }

  // The CPU's interrupt flag (CLI / STI). Inside an interrupt handler these
  // change nothing: handlers do not nest here.
  void DisableInterrupts() {
    if (!in_handler_) interrupts_enabled_ = false;
  }
  void EnableInterrupts() {
    if (in_handler_) return;
    interrupts_enabled_ = true;
    // A request that came while the flag was clear is taken now, as a CPU
    // takes it right after STI.
    if (threaded_ && pics_.AnyRequest()) [[unlikely]]
      DeliverInterrupts();
  }
  bool InterruptsEnabled() const { return interrupts_enabled_; }
  // Whether a card access may take a line's news in now: interrupts on and
  // no handler running (a handler's own accesses leave it for later).
  const bool& interrupts_enabled_flag() const { return interrupts_enabled_; }
  const bool& in_handler_flag() const { return in_handler_; }

  InterruptHandler GetVector(std::uint8_t vector) const;
  void SetVector(std::uint8_t vector, InterruptHandler handler);

  // Plugs a card at base that drives IRQ line irq, wired to line.
  Uart& AttachCard(std::uint16_t base, std::uint8_t irq, std::shared_ptr<Line> line,
                   UartConfig config = {});
  // The card answering at base, or nullptr.
  Uart* CardAt(std::uint16_t base);
  // Why no card answers at base: the host line that could not be opened and
  // the system's reason ("" when nothing was tried).
  std::string BindError(std::uint16_t base) const;

  Pics& pics() { return pics_; }

  // Moves pending line bytes into the cards and delivers pending
  // interrupts; true when something happened. Threaded mode also hands
  // gathered transmit bytes to the lines first.
  bool Step();
  // The earliest time a card will change by itself (a paced transmitter).
  std::uint64_t NextEventUs();
  bool Threaded() const { return threaded_; }
  // A card with news from its line is being accessed (threaded mode): moves
  // line bytes into the cards and delivers interrupts, unless the interrupt
  // flag is clear or a handler is running.
  void AtCardAccess() {
    if (interrupts_enabled_ && !in_handler_) PumpRounds(card_count_);
  }

  void StartTrace();
  std::vector<BusAccess> TakeTrace();

  // For cards: a rising edge on an IRQ line; something changed on a line
  // (any thread: wakes the program thread from its idle step).
  void RaiseIrq(std::uint8_t irq) { pics_.Request(irq & 15u); }
  void Wake();
  std::uint64_t NowUs();

 private:
  static constexpr std::size_t kMaxCards = 16;

  std::uint8_t InSlow(std::uint16_t port);
  void OutSlow(std::uint16_t port, std::uint8_t value);
  bool TryBind(std::uint16_t port);
  bool DeliverInterrupts();
  // Pumps the first `count` cards and delivers their interrupts until a
  // round moves nothing (at most a fixed number of rounds); whether any did.
  bool PumpRounds(std::size_t count);
  bool WatchLinesBriefly(std::size_t count);
  void RunHandler(std::uint8_t vector);

  Platform& platform_;
  MachineConfig config_;
  const bool threaded_;
  Pics pics_;

  // I/O blocks of 8 ports -> index into cards_, -1 where no card answers.
  std::vector<std::int8_t> block_card_;
  // The same as cards, for the bus's direct path; empty while a trace is
  // taken, so that every access goes the general way and is recorded.
  std::vector<Uart*> card_at_block_;
  std::array<std::unique_ptr<Uart>, kMaxCards> cards_;
  std::size_t card_count_ = 0;
  std::array<bool, 8> com_tried_{};
  std::map<std::uint16_t, std::string> bind_errors_;

  std::array<InterruptHandler, 256> vectors_;

  // The interrupt flag, and whether a handler runs (handlers do not nest).
  bool interrupts_enabled_ = true;
  bool in_handler_ = false;

  bool tracing_ = false;
  std::vector<BusAccess> trace_;
};

}  // namespace mx::platform
