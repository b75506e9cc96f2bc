// The wire behind a UART card: what the card sends, what it receives, and the
// modem lines the far end drives.
//
// A line never blocks the card. Bytes the card transmits are taken as far as
// the line has room (the rest waits in the card, whose transmitter then shows
// busy); received bytes wait in the line until the card's receive FIFO has
// room, so a slow program holds the far end back instead of losing bytes.
// Whenever something arrives, room frees up or a modem line moves, the line
// calls its listener (from any thread), once per batch, never per byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mx::platform {

// Modem status bits as the card's MSR shows them (high nibble).
inline constexpr std::uint8_t kMsrCts = 0x10;
inline constexpr std::uint8_t kMsrDsr = 0x20;
inline constexpr std::uint8_t kMsrRi = 0x40;
inline constexpr std::uint8_t kMsrDcd = 0x80;

// Modem control outputs as the card's MCR holds them.
inline constexpr std::uint8_t kMcrDtr = 0x01;
inline constexpr std::uint8_t kMcrRts = 0x02;

// A received unit: the byte in the low 8 bits, line-status error bits in the
// high 8 (LSR layout: 0x04 parity, 0x08 framing, 0x10 break).
inline constexpr std::uint16_t kRxParityError = 0x0400;
inline constexpr std::uint16_t kRxFramingError = 0x0800;
inline constexpr std::uint16_t kRxBreak = 0x1000 | kRxFramingError;

class LineListener {
 public:
  // Something on the line changed; called from any thread, maybe with the
  // line's own lock held: do not call back into the line from here.
  virtual void LineChanged() = 0;

 protected:
  ~LineListener() = default;
};

class Line {
 public:
  virtual ~Line() = default;

  // The card that listens (nullptr: nobody; after it returns the old
  // listener is never called again).
  virtual void Attach(LineListener* listener) = 0;

  // Moves up to max received units into units; never blocks.
  virtual std::size_t Receive(std::uint16_t* units, std::size_t max) = 0;
  // Takes as many of count bytes as the line has room for now; never blocks.
  virtual std::size_t Transmit(const std::uint8_t* bytes, std::size_t count) = 0;
  // The far end's modem lines as MSR bits (kMsrCts ...): a cached value,
  // no system call.
  virtual std::uint8_t ModemStatus() const = 0;
  // DTR and RTS as MCR bits (kMcrDtr, kMcrRts).
  virtual void SetModemControl(std::uint8_t mcr_bits) = 0;
  // DTR and RTS as the line had them when it was opened (MCR bits); the
  // card starts from them, so binding it changes neither. 0 for lines
  // without modem control lines.
  virtual std::uint8_t FoundModemControl() const { return 0; }
  // The programmed rate divisor (115200 / divisor bit/s) and word format.
  virtual void SetFormat(std::uint16_t divisor, std::uint8_t lcr) {
    (void)divisor;
    (void)lcr;
  }
  // Holds the transmit line in the break state while on.
  virtual void SetBreak(bool on) { (void)on; }
  // How many transmitted bytes the card gathers before handing them over.
  // Small on the in-process wire (bytes in flight stay within the receive
  // ring's room above its flow mark), larger on host lines.
  virtual std::size_t TransmitBatch() const { return 16; }
  // A count that moves whenever something arrives for this end or room
  // frees up on its way out, read without a lock; 0 when the line keeps
  // none. The stepped machine watches it for a moment before its program
  // thread goes to sleep, which spares a sleep and a wake-up per batch when
  // the far end is another thread streaming bytes.
  virtual std::uint64_t Generation() const { return 0; }
};

}  // namespace mx::platform
