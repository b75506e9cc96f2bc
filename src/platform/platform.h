// The PC that the program expects, built from Linux facilities: DOS services,
// the screen kit, the serial hardware and the tick count, behind one object
// that is handed down by reference. A test builds a fresh Platform (usually
// on a VirtualClock) for each case.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/bios.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/dos.h"
#include "platform/machine.h"

namespace mx::platform {

struct PlatformConfig {
  DosConfig dos;
  CrtConfig crt;
  MachineConfig machine;
};

// SIGINT, SIGTERM and SIGHUP end a run as a fatal end does: the handler only
// notes the signal (a second one puts the terminal back and ends the process
// at once), and the next idle step of a Platform runs its termination hook.
// SIGPIPE is ignored, so a write to a closed line fails as a lost carrier
// instead of killing us; so is SIGXFSZ, so a write past the file-size limit
// (ulimit -f) fails as a disk write error and the run ends by itself.
void InstallTerminationSignals();
// True once a termination signal has arrived.
bool TerminationRequested();

class Platform {
 public:
  explicit Platform(Clock& clock, PlatformConfig config = {});
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  ~Platform();

  // The idle step of every wait loop: lets the machine move pending line
  // bytes and interrupts (stepped mode), else blocks until something changes,
  // the next tick begins or deadline_us passes.
  void Idle(std::uint64_t deadline_us = kNoDeadline);
  // Waits ms milliseconds, passing through the idle step meanwhile.
  void DelayMs(std::uint32_t ms);
  // The BIOS tick count, 18.2065 per second.
  std::uint32_t Ticks() { return clock.Ticks(); }

  // What the idle step runs (once) after a termination signal; the driver
  // installs its fatal end. An empty hook leaves the signal noted only.
  void SetTerminationHook(std::function<void()> hook) { termination_hook_ = std::move(hook); }

  Clock& clock;
  Waiter waiter;  // this program thread's place on the clock
  Dos dos;
  Crt crt;
  Machine machine;
  Bios bios;  // software-interrupt services (none answer on Linux)

 private:
  std::function<void()> termination_hook_;
};

}  // namespace mx::platform
