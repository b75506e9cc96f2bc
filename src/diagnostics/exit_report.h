// The exit step that appends a block of run-time figures to EXITCODE.INF in
// the home directory at every end of the program, unless the port's control
// file says "EXITC=0".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mx::platform {
class Platform;
class Dos;
}  // namespace mx::platform
namespace mx::run {
struct Program;
}

namespace mx::diagnostics {

// A real-mode style far pointer: the high and the low 16 bits of an address.
struct FarPointer {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};
FarPointer FarPointerOf(std::uintptr_t address);

// What one block reports. Segment lines carry the high 16 bits of the low
// 32 bits of a real address, the stack pointer line its low 16 bits.
struct ExitFigures {
  std::uint64_t MemAvail = 0;
  std::uint64_t MaxAvail = 0;
  std::uint16_t PrefixSeg = 0;          // the program's load base
  std::uint16_t CSeg = 0;               // the exit step's own code
  std::uint16_t DSeg = 0;               // the program's data
  std::uint16_t SSeg = 0;               // the stack
  std::uint16_t SPtr = 0;               // the stack pointer
  std::optional<FarPointer> ExitProc;   // always empty while the exit steps run
  std::optional<FarPointer> ErrorAddr;  // the fault that ended the program
  std::int16_t ExitCode = 0;
  std::int32_t RandSeed = 0;
  std::uint8_t FileMode = 2;
};

// "$" and four upper-case hexadecimal digits.
std::string HexWord(std::uint16_t value);
// "NIL", or "$SSSS:OOOO".
std::string PointerText(const std::optional<FarPointer>& pointer);
// The fifteen lines of one block.
std::vector<std::string> ExitReportLines(const ExitFigures& figures);
// The figures of this run now, exit code included.
ExitFigures CurrentExitFigures(const platform::Dos& dos);

// The crash path (a fault signal's handler, or an unchecked run-time error)
// records where the program failed, so the report shows it after
// "ErrorAddr = " (a fault at address 0 shows $0000:0000, not NIL). Safe to
// call from a signal handler.
void RecordRunTimeError(std::uintptr_t fault_address) noexcept;
// Forgets a recorded fault (a fresh run in the same process).
void ClearRunTimeError() noexcept;

// Shows an error box and ends the program (level 1).
using ErrorBoxFn = std::function<void(std::string_view text, std::string_view title)>;

// The exit step. Decides from the command line's second parameter and the
// port's control file whether to report, then appends the block; sync flushes
// the file to stable storage before it is closed. A file that cannot be
// written is passed over in silence.
void ExitReport(platform::Platform& platform, const ErrorBoxFn& error_box, bool sync);

// The run's exit step, with the run's error box and DOS_VER switch.
void ExitReport(run::Program& program);
// Registers ExitReport as an exit step of the run (start-up, after the
// serial driver's own, so that it runs before it).
void RegisterExitReport(run::Program& program);

}  // namespace mx::diagnostics
