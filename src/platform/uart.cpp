#include "platform/uart.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/machine.h"

namespace mx::platform {

namespace {

constexpr std::uint8_t kRxTriggers[4] = {1, 4, 8, 14};

// How late a paced transmitter's program may be on the real clock before
// the line loses time (see WriteThr).
constexpr std::uint64_t kPacedLatenessNs = 50'000'000;
// How long after its due time a paced transmitter's program is woken on
// the real clock at most, so that it writes several characters per
// wake-up at high rates (well inside kPacedLatenessNs).
constexpr std::uint64_t kPacedWakeSlackNs = 2'000'000;

// How long a card being removed waits for a full line to take the
// characters still in its transmitter.
constexpr auto kFinalFlushTime = std::chrono::seconds(2);

}  // namespace

Uart::Uart(Machine& machine, std::uint16_t base, std::uint8_t irq, std::shared_ptr<Line> line,
           UartConfig config)
    : machine_(machine),
      threaded_(machine.Threaded()),
      interrupts_enabled_(machine.interrupts_enabled_flag()),
      in_handler_(machine.in_handler_flag()),
      base_(base),
      irq_(irq),
      line_(std::move(line)),
      config_(config),
      batch_size_(std::clamp<std::size_t>(line_->TransmitBatch(), 1, kBatchMax)) {
  lcr_ = 0x03;  // 8N1 at 9600 bit/s, as the BIOS leaves a port
  // DTR and RTS as the device had them (a modem set to hang up on a DTR
  // drop keeps its call); OUT1 and OUT2 low, as the BIOS leaves them.
  mcr_ = static_cast<std::uint8_t>(line_->FoundModemControl() & (kMcrDtr | kMcrRts));
  line_->SetModemControl(mcr_);
  sent_format_ = lcr_;
  sent_divisor_ = Divisor();
  line_->SetFormat(sent_divisor_, sent_format_);
  msr_ = static_cast<std::uint8_t>(line_->ModemStatus() & 0xF0);
  if (config_.carrier_on) msr_ |= kMsrDcd;
  line_->Attach(this);
}

Uart::~Uart() {
  // Characters written to the transmitter still go out after the program has
  // let go of the card, as they do from a real UART: the last bytes of a
  // session (its closing frame) must not die in the card's batch. A full
  // line gets a moment to make room; with real lines its own thread drains
  // it before the line closes.
  auto give_up = std::chrono::steady_clock::now() + kFinalFlushTime;
  while (true) {
    bool pending = false;
    if (!break_on_ && !Loopback()) {
      while (tx_hold_count_ > 0 && batch_len_ < batch_size_) {
        const std::uint8_t byte = tx_hold_[tx_hold_head_];
        tx_hold_head_ = (tx_hold_head_ + 1) % kFifoSize;
        --tx_hold_count_;
        batch_[batch_len_++] = byte;
      }
      // A line that keeps taking bytes keeps the wait going.
      if (FlushLocked()) give_up = std::chrono::steady_clock::now() + kFinalFlushTime;
      pending = batch_len_ > 0 || tx_hold_count_ > 0;
    }
    if (!pending || !threaded_ || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  line_->Attach(nullptr);
}

std::uint16_t Uart::Divisor() const {
  return static_cast<std::uint16_t>(dll_ | (dlm_ << 8));
}

std::uint8_t Uart::ReadLocked(unsigned offset) {
  switch (offset) {
    case kUartData: {
      if (lcr_ & kLcrDlab) return dll_;
      if (rx_count_ == 0) return last_rbr_;
      last_rbr_ = static_cast<std::uint8_t>(rx_[rx_head_]);
      PopRx();
      rx_timeout_ = false;
      UpdateIrq();
      return last_rbr_;
    }
    case kUartIer:
      return (lcr_ & kLcrDlab) ? dlm_ : ier_;
    case kUartIir: {
      const std::uint8_t iir = ComputeIir();
      // Reading IIR while it names the transmitter clears that interrupt.
      if ((iir & 0x0F) == 0x02) {
        thre_interrupt_ = false;
        UpdateIrq();
      }
      return iir;
    }
    case kUartLcr:
      return lcr_;
    case kUartMcr:
      return mcr_;
    case kUartLsr: {
      if (config_.paced) AdvancePacedLocked(machine_.NowUs());
      const std::uint8_t lsr = ComputeLsr();
      if (lsr_errors_ != 0) {
        lsr_errors_ = 0;
        UpdateIrq();
      }
      return lsr;
    }
    case kUartMsr: {
      RefreshModemLocked();
      const std::uint8_t msr = msr_;
      if (msr_ & 0x0F) {
        msr_ &= 0xF0;
        UpdateIrq();
      }
      return msr;
    }
    case kUartScr:
      // The first 8250 has no scratch register; the bus floats there.
      return config_.model == UartModel::k8250 ? 0xFF : scr_;
    default:
      return 0xFF;
  }
}

void Uart::WriteLocked(unsigned offset, std::uint8_t value) {
  switch (offset) {
    case kUartData:
      if (lcr_ & kLcrDlab) {
        dll_ = value;
      } else {
        WriteThr(value);
      }
      break;
    case kUartIer:
      if (lcr_ & kLcrDlab) {
        dlm_ = value;
      } else {
        const bool thre_enabled_now = (value & kIerThre) && !(ier_ & kIerThre);
        ier_ = value & 0x0F;
        // Enabling the transmitter interrupt with an empty holding register
        // raises it at once, as the 16550A does.
        if (thre_enabled_now && tx_hold_count_ == 0) thre_interrupt_ = true;
        UpdateIrq();
      }
      break;
    case kUartIir:
      WriteFcr(value);
      break;
    case kUartLcr: {
      const std::uint8_t old = lcr_;
      lcr_ = value;
      if ((old ^ value) & kLcrBreak) SetBreakLocked((value & kLcrBreak) != 0);
      if (!(value & kLcrDlab)) {
        const auto format = static_cast<std::uint8_t>(value & 0x3F);
        if (format != sent_format_ || Divisor() != sent_divisor_) {
          sent_format_ = format;
          sent_divisor_ = Divisor();
          line_->SetFormat(sent_divisor_, sent_format_);
        }
      }
      break;
    }
    case kUartMcr: {
      const std::uint8_t old = mcr_;
      mcr_ = value & 0x1F;
      if ((old ^ mcr_) & 0x13) {
        // In loop-back the outputs to the line rest inactive.
        line_->SetModemControl(Loopback() ? 0 : (mcr_ & (kMcrDtr | kMcrRts)));
      }
      RefreshModemLocked();
      UpdateIrq();
      break;
    }
    case kUartScr:
      scr_ = value;
      break;
    default:
      break;  // LSR and MSR are read-only
  }
}

void Uart::WriteFcr(std::uint8_t value) {
  if (config_.model != UartModel::k16550A) return;  // no FIFO control there
  fcr_writes_.push_back(value);
  const bool enable = (value & 0x01) != 0;
  if (enable != fifo_enabled_) {
    // Switching the FIFOs on or off empties both.
    rx_count_ = 0;
    rx_error_units_ = 0;
    rx_head_ = 0;
    tx_hold_count_ = 0;
    tx_hold_head_ = 0;
    fifo_enabled_ = enable;
  }
  if (enable) {
    if (value & 0x02) {
      rx_count_ = 0;
      rx_error_units_ = 0;
      rx_head_ = 0;
    }
    if (value & 0x04) {
      tx_hold_count_ = 0;
      tx_hold_head_ = 0;
    }
    rx_trigger_ = kRxTriggers[value >> 6];
  } else {
    rx_trigger_ = 1;
  }
  if (rx_count_ == 0) rx_timeout_ = false;
  if (tx_hold_count_ == 0) thre_interrupt_ = true;
  UpdateIrq();
}

void Uart::RaiseIrqLine() {
  machine_.RaiseIrq(irq_);
}

void Uart::PushRx(std::uint16_t unit) {
  if (rx_count_ == 0) lsr_errors_ |= static_cast<std::uint8_t>((unit >> 8) & kLsrErrorBits);
  rx_[(rx_head_ + rx_count_) % kFifoSize] = unit;
  ++rx_count_;
  if (unit >> 8) ++rx_error_units_;
}

void Uart::WriteThr(std::uint8_t value) {
  if (tx_hold_count_ < TxCapacity()) {
    if (tx_hold_count_ == 0 && config_.paced) {
      last_now_ns_ = std::max(last_now_ns_, machine_.NowUs() * 1000);
      // A character written up to sixteen character times (a transmit
      // FIFO's depth) after the transmitter went idle counts as written in
      // time: a DOS program polling LSR writes within microseconds, ours
      // wakes from the idle step with the kernel's latency, which must not
      // slow the line down. On the real clock a busy host keeps a woken
      // thread from running for milliseconds now and then, so there the
      // allowance is kPacedLatenessNs at least; virtual time stands still
      // while the program runs and needs none. Characters never overlap:
      // over any stretch the line carries at most its rate plus that
      // allowance.
      const std::uint64_t allowance = threaded_
                                          ? std::max(kFifoSize * CharTimeNs(), kPacedLatenessNs)
                                          : kFifoSize * CharTimeNs();
      hold_ready_ns_ = last_now_ns_ - std::min(last_now_ns_, allowance);
    }
    tx_hold_[(tx_hold_head_ + tx_hold_count_) % kFifoSize] = value;
    ++tx_hold_count_;
  }
  // A write into a full holding register or FIFO is lost, as on the chip.
  thre_interrupt_ = false;
  if (config_.paced) {
    AdvancePacedLocked(last_now_ns_ / 1000);
  } else {
    DrainHoldLocked();
  }
  UpdateIrq();
}

bool Uart::DrainHoldLocked() {
  bool moved = false;
  while (tx_hold_count_ > 0) {
    if (batch_len_ >= batch_size_ && !(FlushLocked() && batch_len_ < batch_size_)) break;
    const std::uint8_t byte = tx_hold_[tx_hold_head_];
    tx_hold_head_ = (tx_hold_head_ + 1) % kFifoSize;
    --tx_hold_count_;
    TransmitByte(byte);
    moved = true;
  }
  if (moved && tx_hold_count_ == 0) thre_interrupt_ = true;
  return moved;
}

void Uart::TransmitByte(std::uint8_t byte) {
  if (break_on_) return;  // the line is held at space: the character is lost
  if (Loopback()) {
    if (rx_count_ < RxCapacity()) PushRx(byte);
    return;
  }
  batch_[batch_len_++] = byte;
  if (batch_len_ >= batch_size_) FlushLocked();
}

bool Uart::FlushLocked() {
  if (batch_len_ == 0) return false;
  const std::size_t taken = line_->Transmit(batch_.data(), batch_len_);
  if (taken == 0) return false;
  batch_len_ -= taken;
  if (batch_len_ > 0) std::memmove(batch_.data(), batch_.data() + taken, batch_len_);
  return true;
}

std::uint64_t Uart::CharTimeNs() const {
  const unsigned data_bits = 5 + (lcr_ & 0x03);
  // Half bits: start, data, parity, and one, one and a half or two stops.
  unsigned half_bits = 2 * (1 + data_bits) + ((lcr_ & 0x08) ? 2 : 0);
  if (lcr_ & 0x04) {
    half_bits += data_bits == 5 ? 3 : 4;
  } else {
    half_bits += 2;
  }
  const std::uint64_t divisor = Divisor() == 0 ? 65536 : Divisor();
  return half_bits * divisor * 1000000000ULL / (2 * 115200ULL);
}

void Uart::AdvancePacedLocked(std::uint64_t now_us) {
  const std::uint64_t now_ns = now_us * 1000;
  last_now_ns_ = std::max(last_now_ns_, now_ns);
  const std::size_t held = tx_hold_count_;
  while (tx_hold_count_ > 0 && tsr_end_ns_ <= last_now_ns_) {
    // The next character starts when the shift register is free and it was
    // written, whichever is later, so a late look does not slow the line.
    const std::uint64_t start = std::max(tsr_end_ns_, hold_ready_ns_);
    const std::uint8_t byte = tx_hold_[tx_hold_head_];
    tx_hold_head_ = (tx_hold_head_ + 1) % kFifoSize;
    --tx_hold_count_;
    tsr_end_ns_ = start + CharTimeNs();
    hold_ready_ns_ = start;
    TransmitByte(byte);
    if (tx_hold_count_ == 0) thre_interrupt_ = true;
  }
  // With the virtual clock a character reaches the line as it starts. On
  // the real clock the characters that started since the last idle step go
  // to the line together at the next one, a few microseconds later: a
  // program that writes THR as soon as LSR shows it empty would otherwise
  // hand the line one byte at a time.
  if (tx_hold_count_ != held && !threaded_) FlushLocked();
}

void Uart::SetBreakLocked(bool on) {
  if (on) {
    // Characters still in the transmitter are cut off.
    tx_hold_count_ = 0;
    tx_hold_head_ = 0;
    FlushLocked();
    batch_len_ = 0;
    thre_interrupt_ = true;
  }
  break_on_ = on;
  if (!Loopback()) line_->SetBreak(on);
}

bool Uart::RefreshModemLocked() {
  std::uint8_t lines;
  if (Loopback()) {
    lines = static_cast<std::uint8_t>(
        ((mcr_ & kMcrRts) ? kMsrCts : 0) | ((mcr_ & kMcrDtr) ? kMsrDsr : 0) |
        ((mcr_ & kMcrOut1) ? kMsrRi : 0) | ((mcr_ & kMcrOut2) ? kMsrDcd : 0));
  } else {
    lines = static_cast<std::uint8_t>(line_->ModemStatus() & 0xF0);
    if (config_.carrier_on) lines |= kMsrDcd;
  }
  const std::uint8_t changed = (lines ^ msr_) & 0xF0;
  if (changed == 0) return false;
  std::uint8_t deltas = msr_ & 0x0F;
  if (changed & kMsrCts) deltas |= 0x01;
  if (changed & kMsrDsr) deltas |= 0x02;
  if ((changed & kMsrRi) && !(lines & kMsrRi)) deltas |= 0x04;  // trailing edge only
  if (changed & kMsrDcd) deltas |= 0x08;
  msr_ = static_cast<std::uint8_t>(lines | deltas);
  return true;
}

bool Uart::PumpRxLocked() {
  if (Loopback()) return false;  // the receiver listens to the transmitter
  const std::size_t room = RxCapacity() - rx_count_;
  // A FIFO filled up leaves the line with maybe more to give: the news
  // stays until a pump finds the line empty.
  if (room == 0) {
    if (threaded_) news_.store(true, std::memory_order_relaxed);
    return false;
  }
  std::uint16_t units[kFifoSize];
  const std::size_t got = line_->Receive(units, room);
  if (threaded_ && got == room) news_.store(true, std::memory_order_relaxed);
  for (std::size_t i = 0; i < got; ++i) PushRx(units[i]);
  bool moved = got > 0;
  // The line has nothing more for now: a FIFO below its trigger level
  // reports a character timeout, which is what the chip does after four
  // quiet character times.
  if (fifo_enabled_ && got < room && rx_count_ > 0 && rx_count_ < rx_trigger_ && !rx_timeout_) {
    rx_timeout_ = true;
    moved = true;
  }
  return moved;
}

bool Uart::PumpTxLocked() {
  bool moved = false;
  if (config_.paced) {
    const std::size_t before = tx_hold_count_;
    AdvancePacedLocked(machine_.NowUs());
    moved = tx_hold_count_ != before;
  }
  const std::size_t pending = batch_len_;
  if (pending > 0 && FlushLocked()) moved = true;
  if (!config_.paced && DrainHoldLocked()) moved = true;
  if (!config_.paced && batch_len_ > 0 && FlushLocked()) moved = true;
  return moved;
}

bool Uart::Pump() {
  // Cleared before the line is looked at, so news that comes meanwhile
  // stays.
  if (threaded_) news_.exchange(false);
  const bool modem = RefreshModemLocked();
  const bool tx = PumpTxLocked();
  const bool rx = PumpRxLocked();
  UpdateIrq();
  return modem || tx || rx;
}

void Uart::Flush() {
  if (config_.paced) AdvancePacedLocked(machine_.NowUs());
  FlushLocked();
  if (!config_.paced) DrainHoldLocked();
  UpdateIrq();
}

std::uint64_t Uart::NextEventUs() {
  if (!config_.paced || tx_hold_count_ == 0) return kNoDeadline;
  // The next character starts when the shift register is free; the ones
  // behind it follow back to back.
  std::uint64_t start_ns = std::max(tsr_end_ns_, hold_ready_ns_);
  if (threaded_) {
    // On the real clock the program is woken a little after the last held
    // character started, not once per character: a program that polls LSR
    // writes one character per THRE, and a wake-up per byte costs system
    // calls here and in the line's thread. Characters written late count
    // as written in time (WriteThr), so the line keeps its rate; the ones
    // that started meanwhile reach the line together, never before their
    // time. Virtual time keeps one step per character, so a test sees
    // every character leave at its time.
    const std::uint64_t char_ns = CharTimeNs();
    start_ns += (tx_hold_count_ - 1) * char_ns +
                std::min<std::uint64_t>((kFifoSize - 1) * char_ns, kPacedWakeSlackNs);
  }
  return (start_ns + 999) / 1000;
}

Uart::State Uart::Inspect() {
  State state{};
  state.ier = ier_;
  state.iir = ComputeIir();
  state.lcr = lcr_;
  state.mcr = mcr_;
  state.lsr = ComputeLsr();
  state.msr = msr_;
  state.scr = scr_;
  state.divisor = Divisor();
  state.fifo_enabled = fifo_enabled_;
  state.rx_trigger = rx_trigger_;
  state.rx_fifo_count = rx_count_;
  state.irq_out = irq_out_;
  return state;
}

std::vector<std::uint8_t> Uart::FcrWrites() {
  return fcr_writes_;
}

void Uart::TakeNews() {
  machine_.AtCardAccess();
}

void Uart::LineChanged() {
  if (threaded_) news_.store(true);
  machine_.Wake();
}

}  // namespace mx::platform
