// Everything one run owns: the platform, the serial driver, the run's
// settings, the protocol's state and the status screen's. Operations of the
// layers above (screen, ends, diagnostics, setup, driver) take a Program&.
#pragma once

#include <functional>
#include <string_view>

#include "platform/platform.h"
#include "protocol/transfer.h"
#include "run/run_settings.h"
#include "screen/status_screen.h"
#include "serial/com.h"

namespace mx::run {

struct Program {
  Program(platform::Platform& platform_in, serial::ComDriver& com_in)
      : platform(platform_in), com(com_in), transfer(platform_in, com_in, status) {}
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  platform::Platform& platform;
  serial::ComDriver& com;
  RunSettings settings;
  protocol::TransferStatus status;
  protocol::TransferContext transfer;
  screen::StatusScreenState screen;  // the status screen's own state for the run
  // Where the run's ends go as plain lines when the screen is drawn on no
  // terminal (standard error, unless it carries the line); empty: nowhere.
  std::function<void(std::string_view line)> plain_ends;
};

}  // namespace mx::run
