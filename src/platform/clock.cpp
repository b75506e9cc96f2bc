/*
 * Waiters join the clock's list on construction and leave it on destruction; Notify marks a waiter
 * pending under the clock's mutex and wakes every wait. RealClock sleeps until the waiter is
 * notified, its deadline passes or the next tick begins. VirtualClock marks a waiting waiter idle,
 * and once all attached waiters are idle it moves time to the nearest future deadline or the next
 * tick, bumps the generation and wakes everyone.
 */
#include "platform/clock.h"

#include <algorithm>

namespace mx::platform {

Waiter::Waiter(Clock& clock) : clock_(clock) {
  clock_.Attach(*this);
}

Waiter::~Waiter() {
  clock_.Detach(*this);
}

void Waiter::Notify() {
  std::lock_guard lock(clock_.mutex_);
  clock_.NotifyLocked(*this);
}

void Clock::Attach(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.push_back(&waiter);
}

void Clock::Detach(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, &waiter);
  changed_.notify_all();
}

void Clock::NotifyLocked(Waiter& waiter) {
  waiter.pending_ = true;
  waiter.idle_ = false;
  changed_.notify_all();
}

RealClock::RealClock() : origin_(std::chrono::steady_clock::now()) {}

std::uint64_t RealClock::NowUs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - origin_)
                                        .count());
}

void RealClock::WaitImpl(Waiter& waiter, std::uint64_t deadline_us) {
  std::unique_lock lock(mutex_);
  if (!waiter.pending_) {
    const std::uint64_t now = NowUs();
    // At time 0 the next tick starts at TickStartUs(1) = 54926 us, so with no earlier deadline the
    // wait lasts at most that long.
    const std::uint64_t wake = std::min(deadline_us, TickStartUs(TicksAtUs(now) + 1));
    if (wake > now) {
      const auto until = origin_ + std::chrono::microseconds(wake);
      changed_.wait_until(lock, until, [&] { return waiter.pending_; });
    }
  }
  // Cleared whichever way the wait ended, so one Notify cuts short only one wait.
  waiter.pending_ = false;
}

std::uint64_t VirtualClock::NowUs() {
  std::lock_guard lock(mutex_);
  return now_us_;
}

void VirtualClock::Advance(std::uint64_t us) {
  std::lock_guard lock(mutex_);
  now_us_ += us;
  ++generation_;
  changed_.notify_all();
}

void VirtualClock::Detach(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, &waiter);
  // A departing busy waiter may leave only idle ones behind, which would otherwise wait for ever.
  AdvanceIfAllIdleLocked();
  changed_.notify_all();
}

void VirtualClock::AdvanceIfAllIdleLocked() {
  if (waiters_.empty()) return;
  std::uint64_t target = TickStartUs(TicksAtUs(now_us_) + 1);
  for (const Waiter* w : waiters_) {
    if (!w->idle_) return;
    if (w->deadline_us_ > now_us_) target = std::min(target, w->deadline_us_);
  }
  now_us_ = std::max(now_us_, target);
  ++generation_;
  for (Waiter* w : waiters_) w->idle_ = false;
  changed_.notify_all();
}

void VirtualClock::WaitImpl(Waiter& waiter, std::uint64_t deadline_us) {
  std::unique_lock lock(mutex_);
  if (waiter.pending_ || deadline_us <= now_us_) {
    waiter.pending_ = false;
    return;
  }
  // A change of generation, meaning that time moved, ends the wait even without a Notify.
  const std::uint64_t generation = generation_;
  waiter.idle_ = true;
  waiter.deadline_us_ = deadline_us;
  AdvanceIfAllIdleLocked();
  changed_.wait(lock, [&] { return waiter.pending_ || generation_ != generation; });
  waiter.idle_ = false;
  waiter.pending_ = false;
  waiter.deadline_us_ = kNoDeadline;
}

}  // namespace mx::platform
