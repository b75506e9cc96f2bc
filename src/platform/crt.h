// Placeholder: replaced by the real crt module.
#pragma once

namespace mx::platform {

class Platform;

struct CrtConfig {};

class Crt {
 public:
  Crt(Platform& platform, CrtConfig config) : platform_(platform) { (void)config; }

 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace mx::platform
