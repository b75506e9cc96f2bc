// The run from start-up to its end: help, setup or transfer run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mx::run {
struct Program;
}

namespace mx::driver {

// Start-up (serial driver, exit report, multitasker) and the run sequence.
// Never returns: every run ends through Dos::Exit.
[[noreturn]] void RunProgram(run::Program& program);

// The run sequence after start-up.
[[noreturn]] void RunSequence(run::Program& program);

// MSE with a backslash appended, or the MSE error box.
std::string HomeDirectoryOrBox(run::Program& program);

// The pre-setup check: the search screen, its result window and the question
// whether to go on; "N" or "n" ends the run with the " Morvex Setup " box.
void PreSetupCheck(run::Program& program);
// Pre-setup check, then the setup dialogue for the run's port (level 1).
[[noreturn]] void SetupRun(run::Program& program);
// The two help pages, then the fatal end (level 1).
[[noreturn]] void HelpRun(run::Program& program);

// Opens and sets up the port of a transfer run; ends the run with level 0
// when there is no port to open (port text not a number, or "0") and with
// the " Communication Port Error " box when COM1..COM8 cannot be opened.
void PortSetUp(run::Program& program);

// The bulletin-board start bytes: "S" for "SE", then LF and CR; the lost
// carrier message and the fatal end when the carrier is down.
void BbsStart(run::Program& program, std::string_view mode);

// Whether the control file's USE_BBS_START_MODE asks for the start bytes:
// anything but "off", "OFF" and an empty value.
bool BbsStartWanted(std::string_view mode);

// The end after a single send or a receive: level 0 box, or the fatal end
// when the transfer failed.
[[noreturn]] void NormalEnd(run::Program& program);

// The caption of the pre-setup search, 56 characters.
inline constexpr std::string_view kSearchCaption =
    "  Searching for the MSE environment and MORVEXn.CTL ... ";

}  // namespace mx::driver
