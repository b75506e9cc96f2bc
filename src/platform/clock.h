// The PC's timer tick count and the idle step every wait loop passes through.
//
// The program polls: a wait is a loop over "byte ready", carrier and the tick
// count. Each pass calls Clock::Wait, which blocks until something changes
// (a waiter is notified) or time moves on, so a waiting Morvex uses no CPU.
//
// Two clocks exist. RealClock counts from a monotonic source. VirtualClock
// is for tests: time stands still while any attached waiter is busy and
// jumps to the next tick (or the nearest deadline) once every attached
// waiter is idle, so a ten second timeout costs microseconds and is
// deterministic, also with a sender and a receiver on two threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace mx::platform {

// 1193182 / 65536 ticks per second, the rate of the PC's timer interrupt.
inline constexpr std::uint64_t kTickNumerator = 1193182;        // ticks * 1e6 ...
inline constexpr std::uint64_t kTickDenominator = 65536000000;  // ... per us
inline constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

// Microseconds at which tick `tick` begins.
constexpr std::uint64_t TickStartUs(std::uint64_t tick) {
  return (tick * kTickDenominator + kTickNumerator - 1) / kTickNumerator;
}
// The tick count at a point of time in microseconds.
constexpr std::uint64_t TicksAtUs(std::uint64_t us) {
  // Split so that the product cannot overflow for any 64-bit time.
  return (us / kTickDenominator) * kTickNumerator +
         ((us % kTickDenominator) * kTickNumerator) / kTickDenominator;
}

class Clock;

// One party that waits on the clock: a program thread with its machine.
// Devices that change something the party may wait for call Notify().
class Waiter {
 public:
  explicit Waiter(Clock& clock);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Something changed: the next (or current) Wait returns at once.
  void Notify();
  Clock& clock() { return clock_; }

 private:
  friend class Clock;
  friend class RealClock;
  friend class VirtualClock;
  Clock& clock_;
  bool pending_ = false;  // guarded by the clock's mutex
  bool idle_ = false;     // guarded by the clock's mutex
  std::uint64_t deadline_us_ = kNoDeadline;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Microseconds since the clock's origin.
  virtual std::uint64_t NowUs() = 0;
  // The BIOS tick count: 18.2065 per second, monotonic, never wraps at midnight.
  std::uint32_t Ticks() { return static_cast<std::uint32_t>(TicksAtUs(NowUs())); }
  std::uint64_t NowMs() { return NowUs() / 1000; }

  // The idle step: returns when the waiter is notified, when the next tick
  // begins, or when deadline_us is reached, whichever comes first.
  void Wait(Waiter& waiter, std::uint64_t deadline_us = kNoDeadline) {
    WaitImpl(waiter, deadline_us);
  }

  virtual bool IsVirtual() const = 0;

 protected:
  friend class Waiter;
  virtual void Attach(Waiter& waiter);
  virtual void Detach(Waiter& waiter);
  virtual void NotifyLocked(Waiter& waiter);
  virtual void WaitImpl(Waiter& waiter, std::uint64_t deadline_us) = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Waiter*> waiters_;  // guarded by mutex_
};

class RealClock final : public Clock {
 public:
  RealClock();
  std::uint64_t NowUs() override;
  bool IsVirtual() const override { return false; }

 private:
  void WaitImpl(Waiter& waiter, std::uint64_t deadline_us) override;
  std::chrono::steady_clock::time_point origin_;
};

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::uint64_t start_us = 0) : now_us_(start_us) {}
  std::uint64_t NowUs() override;
  bool IsVirtual() const override { return true; }

  // Moves time forward by hand (tests that need a gap without waiting).
  void Advance(std::uint64_t us);

 protected:
  void Detach(Waiter& waiter) override;

 private:
  void WaitImpl(Waiter& waiter, std::uint64_t deadline_us) override;
  // Called with mutex_ held: when every attached waiter is idle, time moves
  // to the next tick or the nearest idle deadline and everybody wakes.
  void AdvanceIfAllIdleLocked();

  std::uint64_t now_us_;          // guarded by mutex_
  std::uint64_t generation_ = 0;  // bumped whenever time moves; guarded by mutex_
};

}  // namespace mx::platform
