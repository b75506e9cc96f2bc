/*
 * Connects two Line ends through one shared Wire. Each side's Transmit pushes into the queue
 * towards the other side, up to capacity units, and its Receive pops its own queue. Queues,
 * listeners, edits and filters sit under the wire's mutex; generation counts, modem control bits
 * and the cut flag are atomics read without it. Scheduled flips, drops, inserts and cuts at
 * offsets of a sender's stream, and a per-sender filter, are applied by Transmit as each byte
 * passes. A cut, from an edit or from CutCarrier, swallows all later bytes and clears DCD.
 */
#include "platform/null_modem.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace mx::platform {

namespace {

// A growable ring of received units.
class UnitQueue {
 public:
  // Starts with twice the capacity plus 64 slots (capacity 16 gives 96). It can still outgrow
  // them, because breaks, injected units and inserted bytes ignore the wire's capacity.
  explicit UnitQueue(std::size_t capacity) : units_(capacity * 2 + 64) {}
  std::size_t size() const { return count_; }
  void Push(std::uint16_t unit) {
    if (count_ == units_.size()) Grow();
    units_[(head_ + count_) % units_.size()] = unit;
    ++count_;
  }
  std::size_t Pop(std::uint16_t* out, std::size_t max) {
    const std::size_t n = std::min(max, count_);
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = units_[head_];
      head_ = head_ + 1 == units_.size() ? 0 : head_ + 1;
    }
    count_ -= n;
    return n;
  }

 private:
  // Copies the units oldest first into storage twice the size, so the ring restarts at index 0 and
  // the (head_ + count_) indexing stays valid.
  void Grow() {
    std::vector<std::uint16_t> bigger(units_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = units_[(head_ + i) % units_.size()];
    units_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::uint16_t> units_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// mask is used only by kFlip, bytes only by kInsert.
struct Edit {
  enum class Kind { kFlip, kDrop, kInsert, kCut } kind;
  std::uint8_t mask = 0;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// Both ends share one Wire through shared_ptr; index 0 or 1 picks a side in each paired field.
struct NullModem::Wire {
  Wire(std::size_t capacity_in, std::size_t batch_in)
      : capacity(capacity_in),
        batch(batch_in),
        towards{UnitQueue(capacity_in), UnitQueue(capacity_in)} {}

  void NotifyLocked(int side) {
    generation[side].fetch_add(1, std::memory_order_release);
    // Runs with mutex held, so the listener is called under the wire's lock.
    if (listeners[side] != nullptr) listeners[side]->LineChanged();
  }
  // Wakes side only when its last look found nothing: a reader busy taking
  // bytes comes back for more by itself.
  void NotifyReaderLocked(int side) {
    generation[side].fetch_add(1, std::memory_order_release);
    if (reader_idle[side]) {
      reader_idle[side] = false;
      if (listeners[side] != nullptr) listeners[side]->LineChanged();
    }
  }

  const std::size_t capacity;
  const std::size_t batch;
  // Room on the wire at which a waiting writer is woken.
  const std::size_t wake_room =
      std::max<std::size_t>(1, std::min(capacity, std::max(batch, capacity / 2)));
  mutable std::mutex mutex;
  UnitQueue towards[2];                // units on their way to side i
  LineListener* listeners[2] = {};     // guarded by mutex
  bool writer_waiting[2] = {};         // side i found no room
  bool reader_idle[2] = {true, true};  // side i's last Receive found nothing
  // Starting at 1 keeps Generation from ever reading 0, which the machine takes as a line without
  // a count.
  std::atomic<std::uint64_t> generation[2] = {1, 1};
  // Each side's stream offset, the key into edits; it also counts bytes swallowed while cut.
  std::uint64_t sent[2] = {};
  std::multimap<std::uint64_t, Edit> edits[2];  // by offset in side i's stream
  Filter filters[2];
  std::atomic<std::uint8_t> mcr[2] = {0, 0};
  std::atomic<bool> cut{false};
};

namespace {

class NullModemEnd final : public Line {
 public:
  NullModemEnd(std::shared_ptr<NullModem::Wire> wire, int side)
      : wire_(std::move(wire)), side_(side) {}

  void Attach(LineListener* listener) override {
    std::lock_guard lock(wire_->mutex);
    wire_->listeners[side_] = listener;
  }

  std::size_t Receive(std::uint16_t* units, std::size_t max) override {
    std::lock_guard lock(wire_->mutex);
    const std::size_t got = wire_->towards[side_].Pop(units, max);
    // The peer's next Transmit wakes this side only if this Receive came up empty.
    wire_->reader_idle[side_] = got == 0;
    const int peer = 1 - side_;
    // A writer waiting for room is woken once a batch fits again, not for
    // every few bytes taken: that would hand the two threads back and forth
    // per FIFO load.
    if (got > 0 && wire_->writer_waiting[peer] &&
        wire_->capacity - std::min(wire_->capacity, wire_->towards[side_].size()) >=
            wire_->wake_room) {
      wire_->writer_waiting[peer] = false;
      wire_->NotifyLocked(peer);
    }
    return got;
  }

  std::size_t Transmit(const std::uint8_t* bytes, std::size_t count) override {
    std::lock_guard lock(wire_->mutex);
    const int peer = 1 - side_;
    UnitQueue& queue = wire_->towards[peer];
    // While cut, the bytes are accepted and counted but go nowhere, so the sender's transmitter
    // never stalls.
    if (wire_->cut.load()) {
      wire_->sent[side_] += count;  // nobody hears them
      return count;
    }
    // The queue may hold more than capacity (breaks, injections, insertions); room is then 0
    // rather than a wrapped subtraction.
    const std::size_t room = queue.size() >= wire_->capacity ? 0 : wire_->capacity - queue.size();
    const std::size_t taken = std::min(room, count);
    // The peer's Receive wakes this side once wake_room units of room are free again.
    if (taken < count) wire_->writer_waiting[side_] = true;
    auto& edits = wire_->edits[side_];
    const NullModem::Filter& filter = wire_->filters[side_];
    // With no edits and no filter, bytes go straight in and the offset advances once for all of
    // them.
    if (edits.empty() && !filter) {
      for (std::size_t i = 0; i < taken; ++i) queue.Push(bytes[i]);
      wire_->sent[side_] += taken;
    } else {
      std::vector<std::uint16_t> out;
      for (std::size_t i = 0; i < taken; ++i) {
        const std::uint64_t offset = wire_->sent[side_]++;
        out.clear();
        out.push_back(bytes[i]);
        // A multimap keeps edits at the same offset in insertion order, so they apply in the order
        // they were scheduled.
        auto [first, last] = edits.equal_range(offset);
        if (std::any_of(first, last,
                        [](const auto& e) { return e.second.kind == Edit::Kind::kCut; })) {
          // Nobody hears this byte or the rest of the batch.
          edits.erase(first, last);
          // After this, sent has grown by all count bytes, taken or not, so later offsets stay
          // aligned with the sender's stream.
          wire_->sent[side_] += count - i - 1;
          wire_->cut.store(true);
          wire_->NotifyLocked(0);
          wire_->NotifyLocked(1);
          return count;
        }
        // A flip XORs the last unit, a drop removes it and an insert places its bytes before it.
        // With an insert of {1, 2} at the offset of byte 'A', out becomes 1, 2, 'A'. After a drop,
        // out is empty and inserted bytes go at its start.
        for (auto it = first; it != last; ++it) {
          switch (it->second.kind) {
            case Edit::Kind::kFlip:
              if (!out.empty())
                out.back() = static_cast<std::uint16_t>(out.back() ^ it->second.mask);
              break;
            case Edit::Kind::kDrop:
              if (!out.empty()) out.pop_back();
              break;
            case Edit::Kind::kCut:
              break;
            case Edit::Kind::kInsert:
              out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size() ? out.size() - 1 : 0),
                         it->second.bytes.begin(), it->second.bytes.end());
              break;
          }
        }
        edits.erase(first, last);
        if (filter) {
          std::vector<std::uint16_t> filtered;
          // The filter is called once per unit with the original byte's offset, and it appends
          // whatever should arrive: nothing, the unit, or several units.
          for (std::uint16_t unit : out) filter(offset, static_cast<std::uint8_t>(unit), filtered);
          out.swap(filtered);
        }
        for (std::uint16_t unit : out) queue.Push(unit);
      }
    }
    // The peer is notified whenever bytes were taken, even if edits or the filter left nothing to
    // queue.
    if (taken > 0) wire_->NotifyReaderLocked(peer);
    return taken;
  }

  std::size_t TransmitBatch() const override { return wire_->batch; }

  std::uint64_t Generation() const override {
    return wire_->generation[side_].load(std::memory_order_acquire);
  }

  std::uint8_t ModemStatus() const override {
    // The wiring is crossed: the far end's RTS shows as CTS, its DTR as DSR and carrier, and RI
    // never shows. A far MCR of 0x03 gives 0xB0, or 0x30 while cut.
    const std::uint8_t far = wire_->mcr[1 - side_].load(std::memory_order_relaxed);
    std::uint8_t status = 0;
    if (far & kMcrRts) status |= kMsrCts;
    if (far & kMcrDtr) {
      status |= kMsrDsr;
      if (!wire_->cut.load(std::memory_order_relaxed)) status |= kMsrDcd;
    }
    return status;
  }

  void SetModemControl(std::uint8_t mcr_bits) override {
    const auto bits = static_cast<std::uint8_t>(mcr_bits & (kMcrDtr | kMcrRts));
    // exchange stores and compares in one step; only an actual change notifies the far end, under
    // the mutex as NotifyLocked requires.
    if (wire_->mcr[side_].exchange(bits) != bits) {
      std::lock_guard lock(wire_->mutex);
      wire_->NotifyLocked(1 - side_);
    }
  }

  void SetBreak(bool on) override {
    // The end of a break sends nothing; one kRxBreak unit marks the break, and none is sent while
    // cut.
    if (!on) return;
    std::lock_guard lock(wire_->mutex);
    if (wire_->cut.load()) return;
    // Pushed whatever the room on the wire.
    wire_->towards[1 - side_].Push(kRxBreak);
    wire_->NotifyLocked(1 - side_);
  }

 private:
  std::shared_ptr<NullModem::Wire> wire_;
  const int side_;
};

}  // namespace

NullModem::NullModem(std::size_t capacity, std::size_t batch)
    : wire_(std::make_shared<Wire>(capacity, batch)) {}

std::shared_ptr<Line> NullModem::End(int side) {
  // Each call makes a new end object on the same wire; side is 0 or 1.
  return std::make_shared<NullModemEnd>(wire_, side);
}

void NullModem::FlipAt(int from, std::uint64_t offset, std::uint8_t xor_mask) {
  std::lock_guard lock(wire_->mutex);
  // An edit is used up when the byte at its offset passes through Transmit; offsets count from's
  // stream as BytesSent reports it.
  wire_->edits[from].insert({offset, Edit{Edit::Kind::kFlip, xor_mask, {}}});
}

void NullModem::DropAt(int from, std::uint64_t offset) {
  std::lock_guard lock(wire_->mutex);
  wire_->edits[from].insert({offset, Edit{Edit::Kind::kDrop, 0, {}}});
}

void NullModem::InsertAt(int from, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(wire_->mutex);
  wire_->edits[from].insert({offset, Edit{Edit::Kind::kInsert, 0, std::move(bytes)}});
}

void NullModem::CutAt(int from, std::uint64_t offset) {
  std::lock_guard lock(wire_->mutex);
  // When the byte at offset passes, that byte and every later one are lost, as with
  // CutCarrier(true).
  wire_->edits[from].insert({offset, Edit{Edit::Kind::kCut, 0, {}}});
}

void NullModem::SetFilter(int from, Filter filter) {
  std::lock_guard lock(wire_->mutex);
  wire_->filters[from] = std::move(filter);
}

void NullModem::InjectUnits(int to, const std::vector<std::uint16_t>& units) {
  std::lock_guard lock(wire_->mutex);
  // Injected units skip capacity, edits, filters and the sent count, and may carry error bits in
  // their high byte.
  for (std::uint16_t unit : units) wire_->towards[to].Push(unit);
  wire_->NotifyLocked(to);
}

void NullModem::CutCarrier(bool cut) {
  // Stored before the lock is taken; both sides are notified so that both cards see DCD change.
  wire_->cut.store(cut);
  std::lock_guard lock(wire_->mutex);
  wire_->NotifyLocked(0);
  wire_->NotifyLocked(1);
}

std::uint64_t NullModem::BytesSent(int from) const {
  std::lock_guard lock(wire_->mutex);
  // Includes bytes swallowed while the wire was cut.
  return wire_->sent[from];
}

std::size_t NullModem::InFlight(int to) const {
  std::lock_guard lock(wire_->mutex);
  return wire_->towards[to].size();
}

}  // namespace mx::platform
