// A single-producer single-consumer ring of bytes between a line's I/O
// thread and the program thread that owns the card.
//
// One thread only ever adds (the producer), one only ever takes (the
// consumer); neither takes a lock. Each side publishes a whole batch with
// one store of its position, so the other side sees the batch complete.
// The positions are sequentially consistent: a side that stores its
// position and then looks at the other side's "asleep, wake me" flag pairs
// with the other side setting that flag and then looking at the position
// again, so a wake-up is never lost between the two (see HostLine).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace mx::platform {

class ByteRing {
 public:
  // capacity: a power of two.
  explicit ByteRing(std::size_t capacity)
      : data_(std::make_unique<std::uint8_t[]>(capacity)), capacity_(capacity) {}
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Bytes in the ring as either side sees it now.
  std::size_t Size() const { return static_cast<std::size_t>(tail_.load() - head_.load()); }
  std::size_t Free() const { return capacity_ - Size(); }

  // Producer: the contiguous free space at the tail (maybe less than Free()
  // where the ring wraps), then Commit of what was written there.
  std::uint8_t* WriteSpace(std::size_t* length) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t free = capacity_ - static_cast<std::size_t>(tail - head_.load());
    const std::size_t at = static_cast<std::size_t>(tail) & (capacity_ - 1);
    *length = std::min(free, capacity_ - at);
    return data_.get() + at;
  }
  void Commit(std::size_t count) { tail_.store(tail_.load(std::memory_order_relaxed) + count); }
  // Producer: copies in as much of bytes as fits; how much that was.
  std::size_t Push(const std::uint8_t* bytes, std::size_t count) {
    std::size_t done = 0;
    std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t free = capacity_ - static_cast<std::size_t>(tail - head_.load());
    count = std::min(count, free);
    while (done < count) {
      const std::size_t at = static_cast<std::size_t>(tail) & (capacity_ - 1);
      const std::size_t n = std::min(count - done, capacity_ - at);
      std::memcpy(data_.get() + at, bytes + done, n);
      done += n;
      tail += n;
    }
    if (done > 0) tail_.store(tail);
    return done;
  }

  // Consumer: the contiguous bytes at the head, then Consume of what was
  // used.
  const std::uint8_t* ReadSpace(std::size_t* length) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    const std::size_t size = static_cast<std::size_t>(tail_.load() - head);
    const std::size_t at = static_cast<std::size_t>(head) & (capacity_ - 1);
    *length = std::min(size, capacity_ - at);
    return data_.get() + at;
  }
  void Consume(std::size_t count) { head_.store(head_.load(std::memory_order_relaxed) + count); }
  // Consumer: drops everything in the ring.
  void Clear() { head_.store(tail_.load()); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  const std::size_t capacity_;
  // Positions count bytes ever added and taken; they never wrap in practice.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
};

}  // namespace mx::platform
