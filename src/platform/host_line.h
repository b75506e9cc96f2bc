// Host lines: the Linux end of a COM port's card, chosen per port by the
// environment variable MXCOMn:
//
//   /dev/ttyUSB0 (any path)   host serial device, raw; rate and format
//                             from the card; DTR/RTS out, DCD/CTS/DSR/RI in
//   tcp:HOST:PORT             connect; carrier while connected
//   listen:[HOST:]PORT        accept one caller (loopback without HOST);
//                             a COM port bound to it waits for the caller
//   stdio                     standard input and output (a BBS door)
//   fd:N                      an inherited descriptor
//   pty                       a new pseudo terminal; its name is printed
//
// followed by options after commas: telnet, paced, uart=8250|16450|16550a,
// carrier=on, zmodem (the session's dialect, read by the run; the line is
// the same). With no MXCOMn, COM1 to COM4 use /dev/ttyS0 to /dev/ttyS3 when
// they exist.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/line.h"
#include "platform/uart.h"

namespace mx::platform {

class Platform;

enum class LineKind { kDevice, kTcp, kListen, kStdio, kFd, kPty };

struct LineSpec {
  LineKind kind = LineKind::kDevice;
  std::string path;  // device path
  std::string host;  // tcp, listen
  std::string port;  // tcp, listen
  int fd = -1;       // fd
  bool telnet = false;
  // The session on this line speaks standard ZMODEM; the line itself is
  // the same.
  bool zmodem = false;
  UartConfig uart;
};

// Parses a line spec; std::nullopt with *error set when it is not one.
std::optional<LineSpec> ParseLineSpec(std::string_view text, std::string* error);

// How opening a listen: line waits for its one caller. Without it the line
// opens at once, carrier off, and takes its caller whenever one comes.
struct CallerWait {
  // Told once, before the wait, where the line listens ("127.0.0.1:7000").
  std::function<void(const std::string& address)> announce;
  // Asked several times a second during the wait; true ends it, and the
  // line does not open.
  std::function<bool()> give_up;
};

// Opens the host line of a spec; nullptr with *error set (the system's
// reason) when it cannot be opened. `pty_name` receives a pty's name. With
// `caller_wait`, a listen: line opens only once its caller is connected.
std::shared_ptr<Line> OpenHostLine(const LineSpec& spec, std::string* error,
                                   std::string* pty_name = nullptr,
                                   const CallerWait* caller_wait = nullptr);

struct BoundLine {
  std::shared_ptr<Line> line;  // nullptr: no card at this port
  UartConfig uart;
  // Why the port has no line, naming the variable, the line and the
  // system's reason; empty when nothing was configured for it.
  std::string error;
};

// The line for COM port com (1-8) from MXCOMn, else the serial device
// device_prefix + (com-1) (/dev/ttyS0 ...) for COM1 to COM4 when it
// exists. A listen: line waits here for its caller, saying so on standard
// error; a termination signal ends the wait and the port then has no line.
BoundLine BindComLine(Platform& platform, int com, const std::string& device_prefix = "/dev/ttyS");

}  // namespace mx::platform
