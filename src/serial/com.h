// The COM port driver: up to eight port slots on 8250/16450/16550A UARTs,
// interrupt-driven reception into a ring with RTS flow control, polled
// sending with a CTS test, line control and status.
//
// The driver programs the machine's registers, interrupt controllers and
// vectors exactly as the DOS driver did; its waits pass through the
// platform's idle step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/machine.h"
#include "platform/platform.h"

namespace mx::serial {

// Result codes of ComResult.
inline constexpr std::uint16_t ComErrNotOpen = 20000;
inline constexpr std::uint16_t ComErrNoSlot = 20001;
inline constexpr std::uint16_t ComErrNoUart = 20002;
inline constexpr std::uint16_t ComErrBadPort = 20003;

inline constexpr int kComSlots = 8;
inline constexpr std::uint16_t kMaxRingSize = 32767;

struct DefaultPort {
  std::uint16_t base;
  std::uint16_t irq;
};
// DefaultPorts[n] is COMn (index 0 unused).
inline constexpr std::array<DefaultPort, 9> DefaultPorts = {{{0, 0},
                                                             {0x3F8, 4},
                                                             {0x2F8, 3},
                                                             {0x3E8, 4},
                                                             {0x2E8, 3},
                                                             {0x2B8, 3},
                                                             {0x2B8, 2},
                                                             {0x2F8, 2},
                                                             {0x278, 2}}};

// Modem status bits the driver and its callers test.
inline constexpr std::uint8_t kMsrCts = 0x10;
inline constexpr std::uint8_t kMsrDcd = 0x80;
// Modem control bits.
inline constexpr std::uint8_t kMcrDtr = 0x01;
inline constexpr std::uint8_t kMcrRts = 0x02;
inline constexpr std::uint8_t kMcrOut2 = 0x08;

struct PortRecord {
  std::uint16_t Base = 0;
  std::uint16_t Irq = 0;
  bool FlowOn = false;
  std::uint8_t FlowMask = 0;
  std::uint16_t BufSize = 0;
  std::uint16_t HighWater = 0;
  std::uint16_t Head = 0;
  std::uint16_t Tail = 0;
  // Read by the foreground without disabling interrupts (ComByteReady), so
  // every access goes through std::atomic_ref.
  std::uint16_t Count = 0;
  std::unique_ptr<std::uint8_t[]> Buffer;
  bool IsOpen = false;
  platform::InterruptHandler IrqEntry;
  platform::InterruptHandler OldVector;
  std::uint8_t TxMask = 0;
  std::uint8_t SavedPicBit = 0;
  std::uint8_t SavedMcr = 0;
  std::uint8_t SavedIer = 0;
  std::uint16_t IntCount = 0;
  std::uint16_t TakeCount = 0;
  std::uint16_t TxCount = 0;
  std::uint16_t ErrCount = 0;
  std::uint16_t OvrCount = 0;
  bool HasFifo = false;
};

class ComDriver {
 public:
  explicit ComDriver(platform::Platform& platform);
  ~ComDriver();
  ComDriver(const ComDriver&) = delete;
  ComDriver& operator=(const ComDriver&) = delete;

  // Start-up: empties the slot table and registers ComShutdown as an exit
  // step.
  void ComInit();
  // Opens the UART at base on IRQ line irq with a receive ring of ring_size
  // bytes: the handle (1-8), or 0 with ComErrNoSlot or ComErrNoUart.
  std::uint16_t ComOpen(std::uint16_t base, std::uint16_t irq, std::uint16_t ring_size);
  void ComClose(std::uint16_t handle);
  // Closes every slot still open (exit step).
  void ComShutdown();
  void ComSetLine(std::uint16_t handle, std::int32_t rate, std::uint8_t parity,
                  std::uint8_t stop_bits, std::uint8_t data_bits);
  std::int32_t ComGetRate(std::uint16_t handle);

  // The per-byte calls live here in the header, so that the protocol's
  // loops compile them in.
  bool ComByteReady(std::uint16_t handle) {
    PortRecord* port = ComCheck(handle);
    return port != nullptr && LoadCount(*port) != 0;
  }
  std::uint8_t ComGetByte(std::uint16_t handle) {
    PortRecord* port = ComCheck(handle);
    if (port == nullptr) return 0;
    // A port opened without an IRQ line has no ring; waiting on it would
    // never end.
    if (!port->Buffer || port->BufSize == 0) return 0;
    while (LoadCount(*port) == 0) platform_.Idle();
    return TakeFromRing(*port);
  }
  // ComByteReady and, when it says yes, ComGetByte, with the handle checked
  // once: the byte, or -1 with nothing in the ring.
  int ComTakeByte(std::uint16_t handle) {
    PortRecord* port = ComCheck(handle);
    if (port == nullptr || LoadCount(*port) == 0) return -1;
    return TakeFromRing(*port);
  }
  // ComTxReady and, when it says ready, ComPutByte, with the handle checked
  // once and the same register accesses in the same order (LSR, MSR, then
  // LSR again and THR); whether the byte went.
  bool ComPutByteIfReady(std::uint16_t handle, std::uint8_t byte) {
    PortRecord* port = ComCheck(handle);
    if (port == nullptr) return false;
    const std::uint16_t base = port->Base;
    if (!(InReg(base, kLsrOffset) & 0x20)) return false;
    if ((InReg(base, kMsrOffset) & port->TxMask) != port->TxMask) return false;
    if (!(InReg(base, kLsrOffset) & 0x20)) WaitForTransmitter(*port);
    OutReg(base, 0, byte);
    ++port->TxCount;
    return true;
  }
  void ComPutByte(std::uint16_t handle, std::uint8_t byte) {
    PortRecord* port = ComCheck(handle);
    if (port == nullptr) return;
    if (!(InReg(port->Base, kLsrOffset) & 0x20)) WaitForTransmitter(*port);
    OutReg(port->Base, 0, byte);
    ++port->TxCount;
  }

  bool ComCarrier(std::uint16_t handle);
  bool ComTxReady(std::uint16_t handle) {
    PortRecord* port = ComCheck(handle);
    if (port == nullptr) return false;
    if (!(InReg(port->Base, kLsrOffset) & 0x20)) return false;
    return (InReg(port->Base, kMsrOffset) & port->TxMask) == port->TxMask;
  }
  void ComDropDtr(std::uint16_t handle, bool drop);
  void ComDropRts(std::uint16_t handle, bool drop);
  void ComSetFlowMask(std::uint16_t handle, std::uint16_t mask);
  void ComSetTxMask(std::uint16_t handle, std::uint16_t mask);
  void ComPurge(std::uint16_t handle);
  void ComSendBreak(std::uint16_t handle);

  bool ComOk() const { return com_ok_; }
  std::uint16_t ComResult() const { return com_result_; }
  bool UseFifo() const { return use_fifo_; }

  // Why the last ComOpen found no UART when a host line was meant to be
  // there: the variable, the line spec and the system's reason; "" when no
  // line was configured for that address.
  std::string LastOpenError() const { return last_open_error_; }

  // The slot's record (1-8), for the exit report and tests.
  const PortRecord& Port(std::uint16_t handle) const { return slots_[handle - 1]; }

 private:
  static constexpr std::uint16_t kLsrOffset = 5;
  static constexpr std::uint16_t kMcrOffset = 4;
  static constexpr std::uint16_t kMsrOffset = 6;

  // Checks the handle and sets ComOk/ComResult; the slot or nullptr.
  PortRecord* ComCheck(std::uint16_t handle) {
    if (handle == 0 || handle > kComSlots) [[unlikely]] {
      SetResult(ComErrBadPort);
      return nullptr;
    }
    PortRecord& port = slots_[handle - 1];
    if (!port.IsOpen) [[unlikely]] {
      SetResult(ComErrNotOpen);
      return nullptr;
    }
    SetResult(0);
    return &port;
  }
  // Takes the oldest byte of a ring that holds one.
  std::uint8_t TakeFromRing(PortRecord& port) {
    machine_.DisableInterrupts();
    ++port.TakeCount;
    const std::uint8_t byte = port.Buffer[port.Tail];
    port.Tail = static_cast<std::uint16_t>(port.Tail + 1 == port.BufSize ? 0 : port.Tail + 1);
    const auto count = static_cast<std::uint16_t>(LoadCount(port) - 1);
    StoreCount(port, count);
    if (!port.FlowOn && count < port.HighWater) RaiseFlowLine(port);
    machine_.EnableInterrupts();
    return byte;
  }
  static std::uint16_t LoadCount(PortRecord& port) {
    return std::atomic_ref<std::uint16_t>(port.Count).load(std::memory_order_relaxed);
  }
  static void StoreCount(PortRecord& port, std::uint16_t count) {
    std::atomic_ref<std::uint16_t>(port.Count).store(count, std::memory_order_relaxed);
  }
  // The take that brings the ring below its mark raises the flow line.
  void RaiseFlowLine(PortRecord& port) {
    const std::uint16_t mcr = port.Base + kMcrOffset;
    Out(mcr, static_cast<std::uint8_t>(In(mcr) | port.FlowMask));
    port.FlowOn = true;
  }
  // Waits (about ten seconds at most) for the transmitter to take a byte.
  void WaitForTransmitter(PortRecord& port);
  // Clears (drop) or sets one MCR output bit with interrupts held off; a
  // flow-line bit the service holds down for a full ring is not set.
  void SetModemLine(std::uint16_t handle, std::uint8_t bit, bool drop);
  void SetResult(std::uint16_t code) {
    com_ok_ = code == 0;
    com_result_ = code;
  }
  // The programmed divisor, read through the divisor latch with
  // interrupts held off.
  std::uint16_t ReadDivisor(std::uint16_t base);
  void CloseSlot(PortRecord& port);
  void ComIrqEntry(int slot);
  void ComService(PortRecord& port);
  std::uint8_t In(std::uint16_t port) { return machine_.In(port); }
  void Out(std::uint16_t port, std::uint8_t value) { machine_.Out(port, value); }
  // A register of the card at base, named by a constant offset.
  std::uint8_t InReg(std::uint16_t base, unsigned offset) { return machine_.InReg(base, offset); }
  void OutReg(std::uint16_t base, unsigned offset, std::uint8_t value) {
    machine_.OutReg(base, offset, value);
  }

  platform::Platform& platform_;
  platform::Machine& machine_;
  std::array<PortRecord, kComSlots> slots_;
  bool com_ok_ = true;
  std::uint16_t com_result_ = 0;
  bool use_fifo_ = true;
  std::string last_open_error_;
};

}  // namespace mx::serial
