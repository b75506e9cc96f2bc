// The status screen of a send or receive run: drawn once before the
// transfer, then kept up to date by the two callbacks the protocol calls
// (FileCallback when a file starts, ProgressCallback while data moves), which
// rewrite only their own fields from TransferStatus. The protocol writes a
// few fields itself (status word, indicator panel, message row) at the
// window positions named here.
//
// While the transfer runs the crt window is StatusWindow (screen columns 4 to
// 75, rows 9 to 22); window position (x, y) is screen column x + 3, row y + 8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run/screen_state.h"
#include "screen/progress.h"

namespace mx::platform {
class Platform;
}
namespace mx::run {
struct Program;
struct RunSettings;
}  // namespace mx::run
namespace mx::protocol {
struct TransferStatus;
}

namespace mx::screen {

inline constexpr int kStatusWindowLeft = 4;
inline constexpr int kStatusWindowTop = 9;
inline constexpr int kStatusWindowRight = 75;
inline constexpr int kStatusWindowBottom = 22;

// Row 1 starts with this: Morvex's name and purpose, 61 characters, so that
// "Connect : " and a six-character connect text end by column 79.
inline constexpr std::string_view kTitleText =
    "  Morvex - Batch File Transfer for Serial Lines              ";
static_assert(kTitleText.size() == 61);

// The progress lines of MXSCREEN=log: one when a file starts, one every
// kLogIntervalTicks while it moves, one when its last byte has moved, and one
// that says how it ended: "complete", "skipped: <why>" (with the start line)
// or "failed at <position> of <size> bytes: <why>".
inline constexpr std::uint32_t kLogIntervalTicks = 91;  // about 5 seconds

using run::LogModeState;
using run::StatusScreenState;

// The pieces of a run the status screen reads and writes.
struct StatusScreen {
  platform::Platform& platform;
  const run::RunSettings& settings;
  protocol::TransferStatus& status;
  StatusScreenState& state;
};

// The mode line of the extra-information window, at most 70 characters; it
// shows the address and IRQ line the run opened its port with.
std::string ModeLine(const run::RunSettings& settings);

// Draws the whole screen; restarts the transfer log (MXLOG) on the way.
// Leaves StatusWindow active.
void DrawStatusScreen(const StatusScreen& screen);
void DrawStatusScreen(run::Program& program);

// Per-file redraw from TransferStatus.
void FileCallback(const StatusScreen& screen);
void FileCallback(run::Program& program);

// Running redraw from TransferStatus: elapsed time, errors, block length,
// rate figure, bytes, bar and percentage, message.
void ProgressCallback(const StatusScreen& screen);
void ProgressCallback(run::Program& program);

// MXSCREEN=log, at the run's end: the end line of a file still followed
// (complete only when it reached its end and the run ends with level 0),
// then "run ended with exit level n".
void LogRunEnd(run::Program& program, int level);

// Hands the two callbacks and the bar operations to the transfer context.
void AttachStatusCallbacks(run::Program& program);

}  // namespace mx::screen
