// Two cards wired back to back in one process: TX to RX, RTS to CTS, DTR to
// DSR and DCD. Tests put faults on the wire: a byte flipped, dropped or
// inserted at a given offset of a side's transmitted stream, received units
// with line errors, a cut carrier.
//
// The wire is safe to use from the two program threads of a sender and a
// receiver; it wakes the side that bytes arrive for, and a side whose
// transmitter waits for room once the other side has taken bytes. Its
// capacity is small (64 bytes each way) as on a serial line: with the 16
// bytes a card gathers before handing them over and a 16-byte FIFO, a
// receiver that drops RTS sees at most 96 bytes more, which the room above
// the flow mark of a 1024-byte ring (103 bytes) takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/line.h"

namespace mx::platform {

class NullModem {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::size_t kDefaultBatch = 16;
  // capacity: bytes on the wire each way; batch: bytes a card gathers
  // before handing them over. Larger values trade the flow-control margin
  // for fewer hand-overs between threads (benchmarks with large rings).
  explicit NullModem(std::size_t capacity = kDefaultCapacity, std::size_t batch = kDefaultBatch);

  // The two ends, side 0 and side 1.
  std::shared_ptr<Line> End(int side);

  // Faults on the bytes side `from` transmits, by their offset in its
  // stream (0 = the first byte it ever sends).
  void FlipAt(int from, std::uint64_t offset, std::uint8_t xor_mask);
  void DropAt(int from, std::uint64_t offset);
  void InsertAt(int from, std::uint64_t offset, std::vector<std::uint8_t> bytes);  // before it
  // The carrier is cut as side `from` sends the byte at `offset`: that byte
  // and all after it are lost (as CutCarrier(true) at that moment).
  void CutAt(int from, std::uint64_t offset);
  // A general hook: called for every byte side `from` sends (on the sending
  // thread) with its offset; it appends the units that go on the wire.
  using Filter =
      std::function<void(std::uint64_t offset, std::uint8_t byte, std::vector<std::uint16_t>& out)>;
  void SetFilter(int from, Filter filter);
  // Puts units (bytes with kRxParityError, kRxFramingError, kRxBreak) on
  // the wire towards side `to`.
  void InjectUnits(int to, const std::vector<std::uint16_t>& units);
  // Carrier cut: DCD drops at both ends and bytes sent meanwhile are lost.
  void CutCarrier(bool cut);

  // Bytes side `from` has put on the wire, and bytes now in flight towards
  // side `to`.
  std::uint64_t BytesSent(int from) const;
  std::size_t InFlight(int to) const;

  struct Wire;

 private:
  std::shared_ptr<Wire> wire_;
};

}  // namespace mx::platform
