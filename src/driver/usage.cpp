/*
 * Holds the usage summary, builds the version line and chooses between them by the first
 * command-line argument alone. GnuAnswer only returns the text: printing it and ending the run are
 * left to the caller.
 */
#include "driver/usage.h"

#include "ends/plain.h"
#include "screen/windows.h"

namespace mx::driver {
namespace {

// This is a raw string, so quotes and backslashes stand as written. It ends with a line end before
// the closing delimiter.
constexpr std::string_view kUsage =
    R"(Usage: morvex S -Pn -Brate FILE|WILDCARD|@CONTROLFILE [FILE...]
       morvex R -Pn -Brate [DIRECTORY]
       morvex S|R -Pn -Crate ...    (locked rate: the connect rate after -C)
       morvex SETUPn                (set up COM port n, writes MORVEXn.CTL)
       morvex                       (the help pages; ends with level 1)
       morvex --help | --version

Moves files over a serial line with a ZMODEM-derived protocol to or from
another Morvex. Parameters stand at fixed positions:
  1  S send, R receive (any other first letter also receives), SETUPn
  2  -Pn      COM port 1 to 8
  3  -Bnnnn   line rate in bits per second, at most 115200 (-B0 keeps the
              rate the port has); -Cnnnn the connect rate in locked mode
  4  send: a file, a wildcard or @ and a send control file;
     receive: the directory for received files (default: current)
  5+ send: more files or wildcards

Environment:
  MSE=DIR            home directory: MORVEX.EXE, MORVEXn.CTL, EXITCODE.INF
  MXLOG=FILE         transfer log, one line per file, restarted by every run
  MXCOM1..MXCOM8=SPEC  the host line behind a COM port (below)
  MXDRIVE_C=DIR ...  the directory a DOS drive letter stands for
  MXSCREEN=WHERE     tty (default), a terminal path, none, or log (plain
                     progress lines on standard error)
  MXCLOCK=virtual    virtual clock, for automated checks without a live line
  MXSCREENDUMP=FILE  write the final screen to FILE at the end

Line specs (MXCOMn), options after commas (telnet, paced,
uart=8250|16450|16550a, carrier=on, zmodem: standard ZMODEM for sz/rz and
terminal programs):
  /dev/ttyUSB0         a serial device
  tcp:HOST:PORT        a TCP connection
  listen:[HOST:]PORT   waits for one caller
  stdio                standard input and output (a BBS door)
  fd:N                 an inherited descriptor (socket or tty)
  pty                  a new pseudo terminal, its name on standard error

Exit level 0 on success, 1 on any failure Morvex detects.
Manual: man morvex; door guide: DOORS.md in the documentation directory.
)";

}  // namespace

std::string UsageText() {
  return std::string(kUsage);
}

std::string VersionText() {
  // PlainText trims the version text and converts its code page 437 characters to UTF-8.
  return "Morvex " + ends::PlainText(screen::kVersionText) + "\n";
}

std::optional<std::string> GnuAnswer(int argc, const char* const* argv) {
  // Only argv[1] is looked at: "morvex S --help" gets no answer, and neither does a command line
  // without arguments.
  if (argc < 2) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--help") return UsageText();
  if (first == "--version") return VersionText();
  return std::nullopt;
}

}  // namespace mx::driver
