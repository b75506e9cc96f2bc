#include "driver/line_terminals.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace mx::driver {
namespace {

// The descriptors a line spec reads and writes, when it names any.
std::vector<int> LineDescriptors(const std::string& spec) {
  const std::string wire = spec.substr(0, spec.find(','));
  if (wire == "stdio") return {STDIN_FILENO, STDOUT_FILENO};
  if (wire.rfind("fd:", 0) == 0) {
    char* end = nullptr;
    const long fd = std::strtol(wire.c_str() + 3, &end, 10);
    if (end != wire.c_str() + 3 && *end == '\0' && fd >= 0 && fd <= 1 << 20) {
      return {static_cast<int>(fd)};
    }
  }
  return {};
}

}  // namespace

LineTerminals LineTerminals::MakeRaw(const EnvLookup& env, std::string_view port_text) {
  LineTerminals terminals;
  if (port_text.size() != 1 || port_text[0] < '1' || port_text[0] > '8') return terminals;
  const std::optional<std::string> spec = env("MXCOM" + std::string(port_text));
  if (!spec) return terminals;
  for (const int fd : LineDescriptors(*spec)) {
    termios modes{};
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &modes) != 0) continue;
    // A pseudo terminal's master: its modes are those of the far side's
    // terminal, which belongs to the program on that side.
    unsigned int pty_number = 0;
    if (::ioctl(fd, TIOCGPTN, &pty_number) == 0) continue;
    termios raw = modes;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) continue;
    terminals.saved_.emplace_back(fd, modes);
  }
  return terminals;
}

void LineTerminals::Restore() noexcept {
  // Last first: standard output on the terminal of standard input saw the
  // raw modes already, and the first entry holds the terminal's own.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    ::tcsetattr(it->first, TCSANOW, &it->second);
  }
}

std::vector<int> LineTerminals::Descriptors() const {
  std::vector<int> fds;
  for (const auto& [fd, unused] : saved_) fds.push_back(fd);
  return fds;
}

}  // namespace mx::driver
