// A line on standard input and output (MXCOMn=stdio) or on an inherited
// descriptor (MXCOMn=fd:N) may be a terminal: a BBS that runs its doors on
// a pseudo terminal, a terminal program's modem port. Such a terminal would
// echo, translate line ends and eat control characters, so it is put in raw
// mode for the run, as a serial device line is, and given back its modes
// at the end.
#pragma once

#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mx::driver {

class LineTerminals {
 public:
  using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

  LineTerminals() = default;
  LineTerminals(const LineTerminals&) = delete;
  LineTerminals& operator=(const LineTerminals&) = delete;
  LineTerminals(LineTerminals&&) = default;
  LineTerminals& operator=(LineTerminals&&) = default;

  // The descriptors that carry the run's line (port_text "1" to "8", as
  // after -P) and are terminals, put in raw mode; their modes are kept.
  static LineTerminals MakeRaw(const EnvLookup& env, std::string_view port_text);

  // Gives every terminal its modes back. Safe in a signal handler (tcsetattr
  // alone); a second call sets the same modes again.
  void Restore() noexcept;

  // The descriptors that were put in raw mode.
  std::vector<int> Descriptors() const;

 private:
  std::vector<std::pair<int, termios>> saved_;
};

}  // namespace mx::driver
