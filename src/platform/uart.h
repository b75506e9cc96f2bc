// A UART card on the PC's I/O bus, register by register: a 16550A with its
// 16-byte FIFOs, or the 16450 and 8250 without them.
//
// The card's wire is a Line. Received units enter the receive FIFO (the
// receive buffer register alone without FIFO) only while it has room, so the
// line is held back rather than overrun: every line we have can wait, so the
// overrun bit never sets by itself. Transmitted bytes are gathered and handed
// to the line in batches; a line without room keeps the transmitter busy.
//
// With the `paced` option the transmitter takes one character time at the
// programmed rate and word format per byte, so a socket behaves like a line
// of that speed.
//
// Thread use: the program thread that owns the machine does everything
// here, so the card takes no lock. A line reports news (bytes arrived, room
// freed, a modem line moved) from its own thread through LineChanged, which
// only raises a flag and wakes the program thread; in threaded mode a
// register access that finds the flag up first lets the machine move the
// line's bytes in and deliver interrupts, as a CPU takes an interrupt
// between two instructions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/line.h"

namespace mx::platform {

class Machine;

enum class UartModel { k8250, k16450, k16550A };

struct UartConfig {
  UartModel model = UartModel::k16550A;
  bool paced = false;       // one character time per transmitted byte
  bool carrier_on = false;  // DCD always on (a wire without carrier)
};

// Register offsets from the card's base address.
inline constexpr unsigned kUartData = 0;  // RBR / THR, DLL with DLAB
inline constexpr unsigned kUartIer = 1;   // DLM with DLAB
inline constexpr unsigned kUartIir = 2;   // FCR on write
inline constexpr unsigned kUartLcr = 3;
inline constexpr unsigned kUartMcr = 4;
inline constexpr unsigned kUartLsr = 5;
inline constexpr unsigned kUartMsr = 6;
inline constexpr unsigned kUartScr = 7;

class Uart final : public LineListener {
 public:
  Uart(Machine& machine, std::uint16_t base, std::uint8_t irq, std::shared_ptr<Line> line,
       UartConfig config);
  ~Uart();
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  std::uint8_t Read(unsigned offset) {
    if (news_.load(std::memory_order_relaxed) && interrupts_enabled_ && !in_handler_) [[unlikely]]
      TakeNews();
    return ReadFast(offset);
  }
  void Write(unsigned offset, std::uint8_t value) {
    if (news_.load(std::memory_order_relaxed) && interrupts_enabled_ && !in_handler_) [[unlikely]]
      TakeNews();
    WriteFast(offset, value);
  }

  // Moves work between the card and its line: received units into a FIFO
  // with room, gathered transmit bytes out, the transmitter's clock on, the
  // modem lines in. True when something moved.
  bool Pump();
  // When the paced transmitter next finishes a character (kNoDeadline when
  // it is idle).
  std::uint64_t NextEventUs();
  // Hands gathered transmit bytes to the line now.
  void Flush();

  std::uint16_t base() const { return base_; }
  std::uint8_t irq() const { return irq_; }
  const UartConfig& config() const { return config_; }
  Line& line() { return *line_; }

  // Hardware state for tests, read without side effects.
  struct State {
    std::uint8_t ier, iir, lcr, mcr, lsr, msr, scr;
    std::uint16_t divisor;
    bool fifo_enabled;
    std::uint8_t rx_trigger;
    std::size_t rx_fifo_count;
    bool irq_out;
  };
  State Inspect();
  // Every value written to FCR, in order.
  std::vector<std::uint8_t> FcrWrites();

  // Any thread.
  void LineChanged() override;

 private:
  // The line has news: the machine moves it in before this access.
  void TakeNews();
  static constexpr std::uint8_t kLsrDataReady = 0x01;
  static constexpr std::uint8_t kLsrErrorBits = 0x1E;  // OE, PE, FE, BI
  static constexpr std::uint8_t kLsrThre = 0x20;
  static constexpr std::uint8_t kLsrTemt = 0x40;
  static constexpr std::uint8_t kLsrFifoError = 0x80;
  static constexpr std::uint8_t kIerRx = 0x01;
  static constexpr std::uint8_t kIerThre = 0x02;
  static constexpr std::uint8_t kIerLsr = 0x04;
  static constexpr std::uint8_t kIerMsr = 0x08;
  static constexpr std::uint8_t kMcrOut1 = 0x04;
  static constexpr std::uint8_t kMcrOut2 = 0x08;
  static constexpr std::uint8_t kLcrBreak = 0x40;
  static constexpr std::uint8_t kLcrDlab = 0x80;

  // The accesses a transfer makes for every byte (LSR, RBR, THR) in their
  // common states are served inline; the rest, and those registers in any
  // other state, go through ReadLocked and WriteLocked, which do the same.
  std::uint8_t ReadFast(unsigned offset) {
    if (offset == kUartLsr && !config_.paced && lsr_errors_ == 0) return ComputeLsr();
    // Modem lines as they were and no delta bits to clear (the CTS test
    // before every character sent). A line reports every change of its
    // modem lines as news, so in threaded mode a card without news knows
    // them already.
    if (offset == kUartMsr && !Loopback() && !config_.carrier_on && !(msr_ & 0x0F) &&
        ((threaded_ && !news_.load(std::memory_order_relaxed)) ||
         (line_->ModemStatus() & 0xF0) == msr_)) {
      return msr_;
    }
    if (offset == kUartData && !(lcr_ & kLcrDlab) && rx_count_ > 0) {
      last_rbr_ = static_cast<std::uint8_t>(rx_[rx_head_]);
      // With at most the receive interrupt enabled, taking a character can
      // only end a request, never start one: an IRQ output already low
      // stays low (the common case while a service drains the FIFO).
      const bool may_change = irq_out_ || (ier_ & ~kIerRx) != 0;
      PopRx();
      rx_timeout_ = false;
      if (may_change) UpdateIrq();
      return last_rbr_;
    }
    return ReadLocked(offset);
  }
  void WriteFast(unsigned offset, std::uint8_t value) {
    // An unpaced transmitter with an empty holding register passes the
    // character straight on to the batch, which keeps room after it.
    if (offset == kUartData && !(lcr_ & kLcrDlab) && !config_.paced && tx_hold_count_ == 0 &&
        batch_len_ + 1 < batch_size_ && !break_on_ && !Loopback()) {
      batch_[batch_len_++] = value;
      thre_interrupt_ = true;
      // Only an enabled transmitter interrupt can change the IRQ output.
      if (ier_ & kIerThre) UpdateIrq();
      return;
    }
    WriteLocked(offset, value);
  }
  std::uint8_t ReadLocked(unsigned offset);
  void WriteLocked(unsigned offset, std::uint8_t value);
  void WriteThr(std::uint8_t value);
  void WriteFcr(std::uint8_t value);
  std::uint8_t ComputeIir() const {
    const std::uint8_t fifo_bits = fifo_enabled_ ? 0xC0 : 0x00;
    if ((ier_ & kIerLsr) && (lsr_errors_ & kLsrErrorBits)) return fifo_bits | 0x06;
    if (ier_ & kIerRx) {
      if (fifo_enabled_) {
        if (rx_count_ >= rx_trigger_) return fifo_bits | 0x04;
        if (rx_count_ > 0 && rx_timeout_) return fifo_bits | 0x0C;
      } else if (rx_count_ > 0) {
        return 0x04;
      }
    }
    if ((ier_ & kIerThre) && thre_interrupt_) return fifo_bits | 0x02;
    if ((ier_ & kIerMsr) && (msr_ & 0x0F)) return fifo_bits | 0x00;
    return fifo_bits | 0x01;
  }
  std::uint8_t ComputeLsr() const {
    std::uint8_t lsr = lsr_errors_;
    if (rx_count_ > 0) lsr |= kLsrDataReady;
    if (tx_hold_count_ == 0) {
      lsr |= kLsrThre;
      if (!config_.paced || tsr_end_ns_ <= last_now_ns_) lsr |= kLsrTemt;
    }
    if (fifo_enabled_ && rx_error_units_ > 0) lsr |= kLsrFifoError;
    return lsr;
  }
  // Recomputes the IRQ output and signals a rising edge to the PIC.
  void UpdateIrq() {
    const bool out = (mcr_ & kMcrOut2) && !(ComputeIir() & 0x01);
    if (out && !irq_out_) RaiseIrqLine();
    irq_out_ = out;
  }
  void RaiseIrqLine();
  bool PumpRxLocked();
  bool PumpTxLocked();
  bool RefreshModemLocked();
  void PushRx(std::uint16_t unit);
  void PopRx() {
    if (rx_[rx_head_] >> 8) --rx_error_units_;
    rx_head_ = (rx_head_ + 1) % kFifoSize;
    --rx_count_;
    // The error bits of a character show in LSR when it reaches the top.
    if (rx_count_ > 0) {
      lsr_errors_ |= static_cast<std::uint8_t>((rx_[rx_head_] >> 8) & kLsrErrorBits);
    }
  }
  bool DrainHoldLocked();
  void TransmitByte(std::uint8_t byte);
  bool FlushLocked();
  void AdvancePacedLocked(std::uint64_t now_us);
  void SetBreakLocked(bool on);
  std::uint64_t CharTimeNs() const;
  std::uint16_t Divisor() const;
  std::size_t RxCapacity() const { return fifo_enabled_ ? kFifoSize : 1; }
  std::size_t TxCapacity() const { return fifo_enabled_ ? kFifoSize : 1; }
  bool Loopback() const { return (mcr_ & 0x10) != 0; }

  static constexpr std::size_t kFifoSize = 16;
  static constexpr std::size_t kBatchMax = 4096;

  Machine& machine_;
  const bool threaded_;
  // The machine's interrupt flag and handler state, read before an access
  // that could take news in.
  const bool& interrupts_enabled_;
  const bool& in_handler_;
  const std::uint16_t base_;
  const std::uint8_t irq_;
  std::shared_ptr<Line> line_;
  const UartConfig config_;
  const std::size_t batch_size_;
  // Set by the line's news (threaded mode), cleared by the pump that takes
  // it in.
  std::atomic<bool> news_{false};

  // Registers.
  std::uint8_t ier_ = 0;
  std::uint8_t lcr_ = 0;
  std::uint8_t mcr_ = 0;
  std::uint8_t msr_ = 0;  // modem lines in the high nibble, delta bits low
  std::uint8_t scr_ = 0;
  std::uint8_t dll_ = 0x0C;  // 9600 bit/s, as the BIOS leaves a port
  std::uint8_t dlm_ = 0;
  bool fifo_enabled_ = false;
  std::uint8_t rx_trigger_ = 1;
  std::vector<std::uint8_t> fcr_writes_;

  // Receiver: FIFO of units (byte | error bits << 8).
  std::array<std::uint16_t, kFifoSize> rx_{};
  std::size_t rx_head_ = 0;
  std::size_t rx_count_ = 0;
  std::uint8_t last_rbr_ = 0;
  std::uint8_t lsr_errors_ = 0;     // OE/PE/FE/BI latched until LSR is read
  std::size_t rx_error_units_ = 0;  // units with error bits in the FIFO
  bool rx_timeout_ = false;         // character timeout indication (FIFO mode)

  // Transmitter: holding register / FIFO, then the batch for the line.
  std::array<std::uint8_t, kFifoSize> tx_hold_{};
  std::size_t tx_hold_head_ = 0;
  std::size_t tx_hold_count_ = 0;
  std::array<std::uint8_t, kBatchMax> batch_{};
  std::size_t batch_len_ = 0;
  bool thre_interrupt_ = true;
  // Paced transmitter: the shift register is busy until tsr_end_ns_; the
  // character at the head of the holding register was ready at
  // hold_ready_ns_. Nanoseconds, so 86.8 us characters do not round.
  std::uint64_t tsr_end_ns_ = 0;
  std::uint64_t hold_ready_ns_ = 0;
  std::uint64_t last_now_ns_ = 0;
  bool break_on_ = false;
  std::uint8_t sent_format_ = 0xFF;
  std::uint16_t sent_divisor_ = 0;

  bool irq_out_ = false;
};

}  // namespace mx::platform
