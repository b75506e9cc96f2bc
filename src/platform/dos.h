// Placeholder: replaced by the real dos module.
#pragma once

namespace mx::platform {

class Platform;

struct DosConfig {};

class Dos {
 public:
  Dos(Platform& platform, DosConfig config) : platform_(platform) { (void)config; }

 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace mx::platform
