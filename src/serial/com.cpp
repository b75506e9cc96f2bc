#include "serial/com.h"

#include <algorithm>

namespace mx::serial {

namespace {

// Register offsets from the base address.
constexpr std::uint16_t kData = 0;
constexpr std::uint16_t kIer = 1;
constexpr std::uint16_t kIir = 2;  // FCR on write
constexpr std::uint16_t kLcr = 3;
constexpr std::uint16_t kMcr = 4;
constexpr std::uint16_t kLsr = 5;
constexpr std::uint16_t kMsr = 6;

constexpr std::uint8_t kPicEoi = 0x20;
constexpr std::uint16_t kMasterCommand = 0x20;
constexpr std::uint16_t kSlaveCommand = 0xA0;

// How long ComPutByte waits for a transmitter that never empties (a line
// whose far end stopped reading) before it writes anyway: about ten seconds.
constexpr std::uint32_t kTransmitWaitTicks = 182;

std::uint8_t VectorOf(std::uint16_t irq) {
  return static_cast<std::uint8_t>(irq < 8 ? 8 + irq : 0x70 + (irq - 8));
}
std::uint16_t PicMaskPort(std::uint16_t irq) {
  return irq < 8 ? 0x21 : 0xA1;
}
std::uint8_t PicBit(std::uint16_t irq) {
  return static_cast<std::uint8_t>(1u << (irq & 7));
}

}  // namespace

ComDriver::ComDriver(platform::Platform& platform)
    : platform_(platform), machine_(platform.machine) {}

ComDriver::~ComDriver() = default;

void ComDriver::ComInit() {
  for (int slot = 0; slot < kComSlots; ++slot) {
    PortRecord& port = slots_[slot];
    port.IsOpen = false;
    port.Buffer.reset();
    port.OldVector.reset();
    port.IrqEntry = platform::MakeInterruptHandler([this, slot] { ComIrqEntry(slot); });
  }
  platform_.dos.AddExitStep([this] { ComShutdown(); });
  SetResult(0);
  use_fifo_ = true;
}

std::uint16_t ComDriver::ComOpen(std::uint16_t base, std::uint16_t irq, std::uint16_t ring_size) {
  last_open_error_.clear();
  int slot = 0;
  while (slot < kComSlots && slots_[slot].IsOpen) ++slot;
  if (slot == kComSlots) {
    SetResult(ComErrNoSlot);
    return 0;
  }
  // A UART's delta bits read clear on the second read; a floating bus
  // reads 0xFF.
  In(base + kMsr);
  if (In(base + kMsr) & 0x0F) {
    last_open_error_ = machine_.BindError(base);
    SetResult(ComErrNoUart);
    return 0;
  }

  PortRecord& port = slots_[slot];
  port.FlowOn = true;
  port.Head = 0;
  port.Tail = 0;
  StoreCount(port, 0);
  port.IntCount = 0;
  port.TakeCount = 0;
  port.TxCount = 0;
  port.ErrCount = 0;
  port.OvrCount = 0;
  port.FlowMask = kMcrRts;
  port.Base = base;
  port.Irq = irq;

  machine_.DisableInterrupts();
  port.SavedIer = In(base + kIer);
  port.SavedMcr = In(base + kMcr);
  Out(base + kMcr, static_cast<std::uint8_t>(port.SavedMcr & ~kMcrOut2));

  std::uint8_t iir = In(base + kIir);
  if (!(iir & 0xC0)) {
    Out(base + kIir, 0x01);
    iir = In(base + kIir);
  }
  port.HasFifo = (iir & 0xC0) != 0;
  // 0xE1: FIFOs on, receive trigger at 14 bytes (bit 5 as well); no reset.
  if (port.HasFifo) Out(base + kIir, use_fifo_ ? 0xE1 : 0x00);

  In(base + kData);
  In(base + kLsr);

  if (irq != 0) {
    std::uint32_t size = std::min<std::uint32_t>(ring_size, kMaxRingSize);
    size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, platform_.dos.MaxAvail()));
    port.BufSize = static_cast<std::uint16_t>(size);
    port.Buffer = std::make_unique<std::uint8_t[]>(size);
    port.HighWater = static_cast<std::uint16_t>(std::max<std::uint32_t>(size * 90 / 100, 10));

    Out(base + kIer, 0x01);
    Out(base + kMcr, static_cast<std::uint8_t>(In(base + kMcr) | port.FlowMask | kMcrOut2));
    port.OldVector = machine_.GetVector(VectorOf(irq));
    machine_.SetVector(VectorOf(irq), port.IrqEntry);
    const std::uint8_t mask = In(PicMaskPort(irq));
    port.SavedPicBit = mask & PicBit(irq);
    Out(PicMaskPort(irq), static_cast<std::uint8_t>(mask & ~PicBit(irq)));
  } else {
    port.Buffer.reset();
    port.BufSize = 0;
    port.SavedPicBit = 0;
  }

  In(base + kData);
  In(base + kLsr);
  machine_.EnableInterrupts();

  port.IsOpen = true;
  SetResult(0);
  return static_cast<std::uint16_t>(slot + 1);
}

void ComDriver::CloseSlot(PortRecord& port) {
  port.Buffer.reset();
  machine_.DisableInterrupts();
  Out(port.Base + kIer, port.SavedIer);
  Out(port.Base + kMcr, port.SavedMcr);
  if (port.Irq != 0) {
    const std::uint16_t mask_port = PicMaskPort(port.Irq);
    Out(mask_port, static_cast<std::uint8_t>(In(mask_port) | port.SavedPicBit));
    machine_.SetVector(VectorOf(port.Irq), port.OldVector);
    port.OldVector.reset();
  }
  machine_.EnableInterrupts();
  port.IsOpen = false;
}

void ComDriver::ComClose(std::uint16_t handle) {
  if (handle == 0 || handle > kComSlots) {
    SetResult(ComErrBadPort);
    return;
  }
  PortRecord& port = slots_[handle - 1];
  if (!port.IsOpen) {
    SetResult(ComErrNotOpen);
    return;
  }
  // A successful close leaves ComOk and ComResult as they were.
  CloseSlot(port);
}

void ComDriver::ComShutdown() {
  for (PortRecord& port : slots_) {
    if (port.IsOpen) CloseSlot(port);
  }
}

void ComDriver::ComSetLine(std::uint16_t handle, std::int32_t rate, std::uint8_t parity,
                           std::uint8_t stop_bits, std::uint8_t data_bits) {
  PortRecord* port = ComCheck(handle);
  if (port == nullptr) return;
  const std::uint16_t base = port->Base;
  machine_.DisableInterrupts();
  Out(base + kLcr, 0x80);
  // A rate of 0 or below has no divisor; it is taken as 0, as a rate above
  // 115200 gives.
  const std::int32_t divisor = rate > 0 ? 115200 / rate : 0;
  Out(base + kData, static_cast<std::uint8_t>(divisor & 0xFF));
  Out(base + kIer, static_cast<std::uint8_t>((divisor >> 8) & 0xFF));
  std::uint8_t lcr = 0;
  switch (parity) {
    case 1:
      lcr = 0x18;
      break;  // even
    case 2:
      lcr = 0x08;
      break;  // odd
    case 3:
      lcr = 0x28;
      break;  // mark
    case 4:
      lcr = 0x38;
      break;  // space
    default:
      break;  // none
  }
  if (stop_bits == 2) lcr |= 0x04;
  lcr = static_cast<std::uint8_t>(lcr + ((data_bits - 5) & 0x03));
  Out(base + kLcr, lcr);
  In(base + kLsr);
  machine_.EnableInterrupts();
  SetResult(0);
}

std::uint16_t ComDriver::ReadDivisor(std::uint16_t base) {
  machine_.DisableInterrupts();
  Out(base + kLcr, static_cast<std::uint8_t>(In(base + kLcr) | 0x80));
  const std::uint16_t divisor =
      static_cast<std::uint16_t>(In(base + kData) | (In(base + kIer) << 8));
  Out(base + kLcr, static_cast<std::uint8_t>(In(base + kLcr) & 0x7F));
  machine_.EnableInterrupts();
  return divisor;
}

std::int32_t ComDriver::ComGetRate(std::uint16_t handle) {
  PortRecord* port = ComCheck(handle);
  if (port == nullptr) return 75;
  const std::uint16_t divisor = ReadDivisor(port->Base);
  return divisor == 0 ? 75 : 115200 / divisor;
}

void ComDriver::ComIrqEntry(int slot) {
  PortRecord& port = slots_[slot];
  if (!(In(port.Base + kIir) & 0x01)) ComService(port);
  if (port.Irq > 7) Out(kSlaveCommand, kPicEoi);
  Out(kMasterCommand, kPicEoi);
}

void ComDriver::ComService(PortRecord& port) {
  // Other interrupts may be served while the UART is drained; this line
  // stays held off at the controller until the end of interrupt.
  machine_.EnableInterrupts();
  ++port.IntCount;
  std::uint16_t p = port.Head;
  std::uint16_t c = LoadCount(port);
  const std::uint16_t base = port.Base;
  const std::uint16_t size = port.BufSize;
  std::uint8_t* const buffer = port.Buffer.get();
  while (true) {
    const std::uint8_t lsr = InReg(base, kLsr);
    if (!(lsr & 0x01)) break;
    const std::uint8_t byte = InReg(base, kData);
    if (lsr & 0x0E) {
      ++port.ErrCount;  // overrun, parity or framing error
    } else if (c >= size) {
      ++port.OvrCount;  // the ring is full
    } else {
      buffer[p] = byte;
      p = static_cast<std::uint16_t>(p + 1 == size ? 0 : p + 1);
      ++c;
    }
  }
  StoreCount(port, c);
  port.Head = p;
  if (port.FlowOn && c >= port.HighWater) {
    Out(base + kMcr, static_cast<std::uint8_t>(In(base + kMcr) & ~port.FlowMask));
    port.FlowOn = false;
  }
}

void ComDriver::WaitForTransmitter(PortRecord& port) {
  const std::uint16_t lsr = port.Base + kLsr;
  const std::uint32_t start = platform_.Ticks();
  while (!(In(lsr) & 0x20) && platform_.Ticks() - start <= kTransmitWaitTicks) {
    platform_.Idle();
  }
}

bool ComDriver::ComCarrier(std::uint16_t handle) {
  if (handle == 0 || handle > kComSlots) {
    SetResult(ComErrBadPort);
    return false;
  }
  SetResult(0);
  const PortRecord& port = slots_[handle - 1];
  if (!port.IsOpen) return false;
  return (In(port.Base + kMsr) & kMsrDcd) != 0;
}

void ComDriver::ComDropDtr(std::uint16_t handle, bool drop) {
  SetModemLine(handle, kMcrDtr, drop);
}

void ComDriver::ComDropRts(std::uint16_t handle, bool drop) {
  SetModemLine(handle, kMcrRts, drop);
}

void ComDriver::SetModemLine(std::uint16_t handle, std::uint8_t bit, bool drop) {
  PortRecord* port = ComCheck(handle);
  if (port == nullptr) return;
  // Held off from the service, which may drop the flow line in the same
  // register.
  machine_.DisableInterrupts();
  // The sessions raise RTS after every disk access. While the service holds
  // the flow line down for a ring above its mark, that raise would let a
  // sender faster than the reader overrun the ring: the line stays down and
  // rises with the take that brings the ring below the mark.
  const bool held_for_flow = !drop && !port->FlowOn && (port->FlowMask & bit) != 0;
  if (!held_for_flow) {
    const std::uint16_t mcr = port->Base + kMcr;
    const std::uint8_t value = In(mcr);
    Out(mcr, static_cast<std::uint8_t>(drop ? value & ~bit : value | bit));
  }
  machine_.EnableInterrupts();
}

void ComDriver::ComSetFlowMask(std::uint16_t handle, std::uint16_t mask) {
  if (handle == 0 || handle > kComSlots) {
    SetResult(ComErrBadPort);
    return;
  }
  slots_[handle - 1].FlowMask = static_cast<std::uint8_t>(mask % 255);
  SetResult(0);
}

void ComDriver::ComSetTxMask(std::uint16_t handle, std::uint16_t mask) {
  if (handle == 0 || handle > kComSlots) {
    SetResult(ComErrBadPort);
    return;
  }
  slots_[handle - 1].TxMask = static_cast<std::uint8_t>(mask % 255);
  SetResult(0);
}

void ComDriver::ComPurge(std::uint16_t handle) {
  PortRecord* port = ComCheck(handle);
  if (port == nullptr) return;
  machine_.DisableInterrupts();
  StoreCount(*port, 0);
  port->Head = 0;
  port->Tail = 0;
  if (!port->FlowOn) {
    const std::uint16_t mcr = port->Base + kMcr;
    Out(mcr, static_cast<std::uint8_t>(In(mcr) | port->FlowMask));
    port->FlowOn = true;
  }
  machine_.EnableInterrupts();
}

void ComDriver::ComSendBreak(std::uint16_t handle) {
  PortRecord* port = ComCheck(handle);
  if (port == nullptr) return;
  const std::uint16_t base = port->Base;
  const std::uint16_t divisor = ReadDivisor(base);
  const std::uint32_t duration = std::max<std::uint32_t>(divisor / 200u, 1u);
  const std::uint32_t deadline = platform_.Ticks() + duration;
  Out(base + kLcr, static_cast<std::uint8_t>(In(base + kLcr) | 0x40));
  // Compared as a distance, so a deadline past the counter's wrap is
  // still reached.
  while (static_cast<std::int32_t>(platform_.Ticks() - deadline) <= 0) platform_.Idle();
  Out(base + kLcr, static_cast<std::uint8_t>(In(base + kLcr) & 0xBF));
  SetResult(0);
}

}  // namespace mx::serial
