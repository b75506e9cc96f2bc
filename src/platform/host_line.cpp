/*
 * Turns a comma-separated line spec into a LineSpec and binds a COM port to the host line it
 * names. ParseLineSpec picks the line kind from the first part and applies the remaining parts as
 * options, in order. BindComLine reads MXCOMn through platform.dos. Without it, COM1 to COM4 fall
 * back to an existing serial device. It then parses the spec and opens it with OpenHostLine, and
 * prefixes any failure with where the spec came from.
 */
#include "platform/host_line.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace mx::platform {

namespace {

// Always returns at least one part. Empty text gives one empty part, and "a,,b" gives three parts
// with an empty middle, so a stray comma later fails as an unknown option.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The whole text must be a decimal number from 1 to 65535. An empty text, trailing characters or
// overflow are rejected.
bool IsPort(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 && value < 65536;
}

}  // namespace

// error must not be null, since fail writes through it.
std::optional<LineSpec> ParseLineSpec(std::string_view text, std::string* error) {
  const std::vector<std::string_view> parts = Split(text, ',');
  const std::string_view target = parts[0];
  LineSpec spec;
  auto fail = [&](std::string why) -> std::optional<LineSpec> {
    *error = std::move(why);
    return std::nullopt;
  };
  if (target.empty()) return fail("empty line spec");
  if (target.starts_with("tcp:")) {
    const std::string_view rest = target.substr(4);
    // The last colon splits host from port, so "tcp:::1:23" gives host "::1" and port "23". A
    // colon at 0 means an empty host.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || !IsPort(rest.substr(colon + 1))) {
      return fail("tcp: needs HOST:PORT");
    }
    spec.kind = LineKind::kTcp;
    spec.host = rest.substr(0, colon);
    spec.port = rest.substr(colon + 1);
  } else if (target.starts_with("listen:")) {
    const std::string_view rest = target.substr(7);
    const std::size_t colon = rest.rfind(':');
    spec.kind = LineKind::kListen;
    spec.host = colon == std::string_view::npos ? "127.0.0.1" : std::string(rest.substr(0, colon));
    spec.port = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
    if (spec.host.empty() || !IsPort(spec.port)) return fail("listen: needs [HOST:]PORT");
  } else if (target == "stdio") {
    spec.kind = LineKind::kStdio;
  } else if (target.starts_with("fd:")) {
    const std::string_view number = target.substr(3);
    // "-1" parses but is refused by the fd < 0 test.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), spec.fd);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        spec.fd < 0) {
      return fail("fd: needs a descriptor number");
    }
    spec.kind = LineKind::kFd;
  } else if (target == "pty") {
    spec.kind = LineKind::kPty;
  } else if (target.starts_with("/")) {
    spec.kind = LineKind::kDevice;
    spec.path = target;
  } else {
    return fail("not a line spec (a device path, tcp:, listen:, stdio, fd: or pty)");
  }
  // Later options win, so "uart=8250,uart=16450" gives a 16450.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view option = parts[i];
    if (option == "telnet") {
      spec.telnet = true;
    } else if (option == "zmodem") {
      spec.zmodem = true;
    } else if (option == "paced") {
      spec.uart.paced = true;
    } else if (option == "carrier=on") {
      spec.uart.carrier_on = true;
    } else if (option == "uart=8250") {
      spec.uart.model = UartModel::k8250;
    } else if (option == "uart=16450") {
      spec.uart.model = UartModel::k16450;
    } else if (option == "uart=16550a" || option == "uart=16550A") {
      spec.uart.model = UartModel::k16550A;
    } else {
      return fail("unknown option '" + std::string(option) +
                  "' (telnet, paced, uart=8250|16450|16550a, carrier=on, zmodem)");
    }
  }
  return spec;
}

BoundLine BindComLine(Platform& platform, int com, const std::string& device_prefix) {
  BoundLine bound;
  const std::string variable = "MXCOM" + std::to_string(com);
  std::string text = platform.dos.GetEnv(variable);
  std::string source = variable + "=" + text;
  // An empty variable counts as unset.
  if (text.empty()) {
    // Returned with no line and no error, meaning nothing was configured for this port.
    if (com > 4) return bound;
    // COM1 maps to device_prefix + "0", for example /dev/ttyS0.
    const std::string device = device_prefix + std::to_string(com - 1);
    struct stat info {};
    if (stat(device.c_str(), &info) != 0) return bound;
    text = device;
    source = device + " (no " + variable + ")";
  }
  std::string error;
  const std::optional<LineSpec> spec = ParseLineSpec(text, &error);
  if (!spec) {
    bound.error = source + ": " + error;
    return bound;
  }
  std::string pty_name;
  // A receiver started before its sender waits for the call instead of
  // meeting a line without carrier.
  CallerWait caller_wait;
  // Captures variable by reference, which holds only because the wait happens inside OpenHostLine
  // during this call.
  caller_wait.announce = [&variable](const std::string& address) {
    std::fprintf(stderr, "Morvex: %s waiting for a caller on %s\n", variable.c_str(),
                 address.c_str());
  };
  caller_wait.give_up = [] { return TerminationRequested(); };
  bound.line = OpenHostLine(*spec, &error, &pty_name, &caller_wait);
  if (!bound.line) {
    bound.error = source + ": " + error;
    return bound;
  }
  bound.uart = spec->uart;
  // The far end needs the pseudo terminal's name to open it.
  if (!pty_name.empty())
    std::fprintf(stderr, "Morvex: %s is %s\n", variable.c_str(), pty_name.c_str());
  return bound;
}

}  // namespace mx::platform
