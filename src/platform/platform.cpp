#include "platform/platform.h"

namespace mx::platform {

Platform::Platform(Clock& clock_in, PlatformConfig config)
    : clock(clock_in),
      waiter(clock_in),
      dos(*this, std::move(config.dos)),
      crt(*this, std::move(config.crt)),
      machine(*this, std::move(config.machine)) {}

Platform::~Platform() = default;

void Platform::Idle(std::uint64_t deadline_us) {
  if (machine.Step()) return;
  clock.Wait(waiter, deadline_us);
}

void Platform::DelayMs(std::uint32_t ms) {
  const std::uint64_t deadline = clock.NowUs() + std::uint64_t{ms} * 1000;
  while (clock.NowUs() < deadline) Idle(deadline);
}

}  // namespace mx::platform
