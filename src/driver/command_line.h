// The command line of a run: the setup request, the port character and the
// parse of a transfer run's mode, port, rates and paths. The pure parts
// return what they found; the run sequence turns failures into its boxes.
#pragma once

#include <cstdint>
#include <string>

#include "run/run_settings.h"

namespace mx::platform {
class Dos;
}

namespace mx::run {
struct Program;
}

namespace mx::driver {

enum class SetupRequest {
  kNone,         // parameter 1 is the mode
  kSetup,        // "SETUPn" or "setupn": port_digit is n
  kMissingPort,  // "SETUP" or "setup" alone
};
// Looks at the first 6 characters of parameter 1.
SetupRequest DetectSetup(const platform::Dos& dos, std::string& port_digit);

// Failures of the transfer run's parse, in the order they are checked.
enum class ParseResult {
  kOk,
  kMissingRate,     // not locked and parameter 3 not "-B"
  kMissingConnect,  // locked and no "-C", or "-C0"
  kRateTooHigh,     // above 115200
  kPortTooHigh,     // above 8
};
// The parse of a transfer run after the control file has been read: fills
// SendMode, ModeLetter, ComPort, Locked, LineRate, ConnectText, TransferArg
// and ReceiveDir of settings (PortDigit and LockedRateText already set) and
// stops at the first failure.
ParseResult ParseTransferLine(const platform::Dos& dos, run::RunSettings& settings);

// The mode letter upper-cased, code page 437 letters with umlauts and
// accents included.
char UpperModeLetter(char letter);

// The port character, or the -P error box when parameters are given but the
// second is not "-P".
std::string PortParam(run::Program& program);
// Characters 3 to 8 of parameter 3, or the -B error box.
std::string RateParam(run::Program& program);
// ParseTransferLine with the run's ends for its failures.
void ParseCommandLine(run::Program& program);
// The box of a setup request without its port character.
[[noreturn]] void SetupWithoutPort(run::Program& program);

inline constexpr std::int32_t kHighestRate = 115200;

}  // namespace mx::driver
