#include "platform/platform.h"

#include <signal.h>

#include <algorithm>
#include <atomic>

namespace mx::platform {
namespace {

std::atomic<bool> termination_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The screen kit that holds the terminal, for a second signal.
std::atomic<Crt*> rescue_crt{nullptr};
static_assert(std::atomic<Crt*>::is_always_lock_free);

extern "C" void NoteTerminationSignal(int signal_number) {
  if (!termination_requested.exchange(true)) return;
  // A second signal: the run has not reached its idle step since the first
  // and may never reach it. The terminal is put back, then the signal's
  // default action ends the process.
  if (Crt* crt = rescue_crt.load()) crt->EmergencyRestore();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void InstallTerminationSignals() {
  struct sigaction action {};
  action.sa_handler = NoteTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool TerminationRequested() {
  return termination_requested.load();
}

Platform::Platform(Clock& clock_in, PlatformConfig config)
    : clock(clock_in),
      waiter(clock_in),
      dos(*this, std::move(config.dos)),
      crt(*this, std::move(config.crt)),
      machine(*this, std::move(config.machine)) {
  rescue_crt.store(&crt);
}

Platform::~Platform() {
  Crt* mine = &crt;
  rescue_crt.compare_exchange_strong(mine, nullptr);
}

void Platform::Idle(std::uint64_t deadline_us) {
  // The handler cannot end the run itself; the idle step is where every wait
  // passes within a tick, so the fatal end runs here, once.
  if (termination_hook_ && TerminationRequested()) {
    const std::function<void()> hook = std::move(termination_hook_);
    termination_hook_ = nullptr;
    hook();
  }
  if (machine.Step()) return;
  // A paced transmitter finishes its character at a known time.
  clock.Wait(waiter, std::min(deadline_us, machine.NextEventUs()));
}

void Platform::DelayMs(std::uint32_t ms) {
  const std::uint64_t deadline = clock.NowUs() + std::uint64_t{ms} * 1000;
  while (clock.NowUs() < deadline) Idle(deadline);
}

}  // namespace mx::platform
