/*
 * Tests the platform clock. TicksAtUs and TickStartUs map microseconds to PC timer ticks at about
 * 18.2 per second, with no wrap after a day. VirtualClock moves time only once every Waiter is
 * waiting, stepping to the next tick or to a nearer deadline. A notified waiter returns without
 * moving time, and RealClock wakes on Notify before its deadline.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mx::platform {
namespace {

TEST(Clock, TickRateIsThePcTimerRate) {
  EXPECT_EQ(TicksAtUs(0), 0u);
  EXPECT_EQ(TicksAtUs(1'000'000), 18u);
  EXPECT_EQ(TicksAtUs(10'000'000), 182u);
  // 18.2065 × 3600 is about 65543.4, which truncates to 65543.
  EXPECT_EQ(TicksAtUs(3600ull * 1'000'000), 65543u);  // 18.2065 * 3600
  // A day does not wrap: 1573040 ticks, the DOS midnight count, and onwards.
  EXPECT_EQ(TicksAtUs(86400ull * 1'000'000), 1573042u);
  for (std::uint64_t tick : {1ull, 2ull, 18ull, 1000ull, 1573040ull}) {
    // TickStartUs gives a tick's first microsecond, so one microsecond earlier still falls in the
    // previous tick.
    EXPECT_EQ(TicksAtUs(TickStartUs(tick)), tick);
    EXPECT_EQ(TicksAtUs(TickStartUs(tick) - 1), tick - 1);
  }
}

TEST(Clock, VirtualIdleStepAdvancesOneTick) {
  VirtualClock clock;
  Waiter waiter(clock);
  clock.Wait(waiter);
  EXPECT_EQ(clock.Ticks(), 1u);
  EXPECT_EQ(clock.NowUs(), TickStartUs(1));
  clock.Wait(waiter);
  EXPECT_EQ(clock.Ticks(), 2u);
}

TEST(Clock, VirtualIdleStopsAtNearerDeadline) {
  VirtualClock clock;
  Waiter waiter(clock);
  // The 5000 us deadline comes before tick 1 starts, so time stops there with no tick counted.
  clock.Wait(waiter, 5'000);
  EXPECT_EQ(clock.NowUs(), 5'000u);
  EXPECT_EQ(clock.Ticks(), 0u);
}

TEST(Clock, NotifiedWaiterReturnsWithoutTimeMoving) {
  VirtualClock clock;
  Waiter waiter(clock);
  waiter.Notify();
  clock.Wait(waiter);
  EXPECT_EQ(clock.NowUs(), 0u);
}

TEST(Clock, VirtualTimeWaitsForEveryWaiterToBeIdle) {
  VirtualClock clock;
  Waiter a(clock);
  std::atomic<bool> b_done{false};
  std::uint64_t seen_by_b = 0;
  {
    Waiter b(clock);
    std::thread other([&] {
      // b is busy: a's idle step must not move time until b waits too.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // This is read before b waits, so 0 shows that a's wait did not move time.
      seen_by_b = clock.NowUs();
      clock.Wait(b);
      b_done = true;
    });
    clock.Wait(a);
    other.join();
  }
  EXPECT_EQ(seen_by_b, 0u);
  EXPECT_TRUE(b_done);
  // Once both waiters were idle, time moved by exactly one tick.
  EXPECT_EQ(clock.Ticks(), 1u);
}

TEST(Clock, RealClockIsMonotonicAndWakesOnNotify) {
  RealClock clock;
  Waiter waiter(clock);
  const auto t0 = clock.NowUs();
  std::thread notifier([&] { waiter.Notify(); });
  clock.Wait(waiter, t0 + 5'000'000);
  notifier.join();
  // The notify wakes the wait long before its five-second deadline.
  EXPECT_LT(clock.NowUs() - t0, 1'000'000u);
  EXPECT_GE(clock.NowUs(), t0);
}

}  // namespace
}  // namespace mx::platform
