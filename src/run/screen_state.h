// What the status screen keeps for one run. The records live with the run's
// other state so that the run can own them; the screen alone reads and
// writes them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mx::run {

// Which throughput figure the progress callback writes, read once per run
// from the port's control file.
struct ThroughputState {
  std::int16_t ReadCount = 0;  // reads of the control file so far
  bool CFlag = false;          // "CALC_THROUGHPUT=C": characters per second
  bool BFlag = false;          // "CALC_THROUGHPUT=B": bits per second
};

// The file the progress lines of MXSCREEN=log are following.
struct LogModeState {
  std::string file_name;  // the file the last start line named
  std::int32_t file_size = 0;
  bool file_active = false;   // started, and its end line not yet written
  bool done_shown = false;    // its last byte's progress line was written
  std::int32_t position = 0;  // the furthest position it reached
  std::string reason;         // the last message shown while it moved
  std::string end_reason;     // why the run is ending (an abort, a timeout)
  std::uint32_t last_line_tick = 0;
};

struct StatusScreenState {
  ThroughputState throughput;
  // Progress lines instead of the screen's own life; unset: decided from the
  // platform's environment (MXSCREEN=log) when the screen is drawn.
  std::optional<bool> log_mode;
  // Where the progress lines go; empty: standard error.
  std::function<void(std::string_view line)> log_sink;
  LogModeState log;
};

}  // namespace mx::run
