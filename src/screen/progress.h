// The progress bar and percentage of the status screen, and the figures the
// progress callback shows: elapsed time and throughput as characters per
// second, bits per second or efficiency in percent of the line's nominal
// speed.
//
// All positions are StatusWindow positions (x, y); the status window must be
// the active crt window when these are called.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/screen_state.h"

namespace mx::platform {
class Crt;
class Dos;
class Platform;
}  // namespace mx::platform

namespace mx::screen {

// Cells of the bar; cell k (1 at the bottom) sits on window row 13 - k.
inline constexpr std::int16_t kBarHeight = 11;
inline constexpr int kBarX = 67;
inline constexpr int kPercentX = 20;
inline constexpr int kPercentY = 9;

// Empties all cells and blanks the percentage.
void ClearBar(platform::Crt& crt);
// Fills all cells.
void FillBar(platform::Crt& crt);
// Lights cells 1 to n for position / size (a file under 2048 bytes, or a
// position past the end, shows a full bar), or with mark puts the red error
// mark on cell n and fills nothing. Position or size below 1 leaves the bar.
void ShowBar(platform::Crt& crt, std::int32_t size, std::int32_t position, std::int16_t height,
             bool mark);
// position / size in whole percent at (20, 9), " %" at (23, 9). Position or
// size below 1 leaves the field.
void ShowPercent(platform::Crt& crt, std::int32_t size, std::int32_t position);
// At least two digits with leading zeros: 7 gives "07", 123 gives "123".
std::string TwoDigits(std::uint16_t value);
// The short pause taken before the screen is torn down.
void EndPause(platform::Platform& platform);

using run::ThroughputState;

// Reads "CALC_THROUGHPUT=" from the control file when the state has not read
// it yet; a file that cannot be opened leaves both flags clear.
void ReadThroughputChoice(platform::Dos& dos, std::string_view control_file_path,
                          ThroughputState& state);

// The figures of one progress update. The arithmetic keeps the widths users
// of Morvex have always been shown: 16-bit figures, the +10/+100/-100 offsets
// and whole seconds counted as ticks div 18 (about 1 % fast).
struct Throughput {
  std::int32_t ElapsedSeconds = 0;
  std::uint16_t Measured = 0;  // bytes per second of this file
  std::uint16_t Nominal = 0;   // characters per second of the line
  std::uint16_t Cps = 0;
  std::uint16_t Efficiency = 0;  // percent, at most 9999
  std::int32_t Bps = 0;
};

// rate_bps: the -C connect rate when one was given (not 0), else the line
// rate. An elapsed time that would come out negative counts as 0; a rate
// below 10 bit/s (nominal 0) gives 0 for every rate figure.
Throughput ComputeThroughput(std::uint32_t now_ticks, std::uint32_t start_tick,
                             std::int32_t bytes_moved, std::int32_t rate_bps);

}  // namespace mx::screen
