// Placeholder: replaced by the real machine module.
#pragma once

namespace mx::platform {

class Platform;

struct MachineConfig {};

class Machine {
 public:
  Machine(Platform& platform, MachineConfig config) : platform_(platform) { (void)config; }
  // Stepped mode: moves pending work; true when something happened.
  bool Step() { return false; }
 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace mx::platform
