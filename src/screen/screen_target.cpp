/*
 * Decides, before the platform is set up, where the status screen goes. It works out which host
 * files the run's COM lines occupy, either from the MXCOMn variables or from the default serial
 * devices, and applies MXSCREEN against that list. A file counts as occupied when it matches a
 * line by device and inode, or by character-device number. Every host look-up goes through
 * HostProbe, so ChooseScreenTarget and StandardErrorIsFree decide the same way with RealHostProbe
 * or with a probe handed in by a test.
 */
#include "screen/screen_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace mx::screen {
namespace {

// /dev/tty stands for whatever the controlling terminal is.
const std::uint64_t kDevTty = makedev(5, 0);

// rdev is kept only for character devices, so a regular file's rdev can never make two unrelated
// files match in SameFile, which reads 0 as "no device".
HostFile FromStat(const struct stat& st, bool is_tty) {
  HostFile f;
  f.exists = true;
  f.is_tty = is_tty;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.rdev = S_ISCHR(st.st_mode) ? st.st_rdev : 0;
  return f;
}

// A missing file never matches anything, not even another missing file.
bool SameFile(const HostFile& a, const HostFile& b) {
  if (!a.exists || !b.exists) return false;
  if (a.dev == b.dev && a.ino == b.ino) return true;
  // One terminal reached through two names (/dev/pts/3 and a descriptor
  // opened elsewhere) shares its device number.
  return a.rdev != 0 && a.rdev == b.rdev;
}

// A file counts as the controlling terminal when it is /dev/tty itself or when its device number
// equals the one ctty reports.
bool IsControllingTerminal(const HostFile& f, const std::optional<std::uint64_t>& ctty) {
  if (!f.exists || f.rdev == 0) return false;
  if (f.rdev == kDevTty) return true;
  return ctty.has_value() && f.rdev == *ctty;
}

// What the run's lines hold on this host.
struct LineUse {
  bool stdio = false;           // a line over standard input/output
  std::vector<HostFile> files;  // descriptors and devices carrying a line
};

// Returns the text before the first comma, or the whole spec when there is none: "fd:3,x" gives
// "fd:3".
std::string FirstField(const std::string& spec) {
  return spec.substr(0, spec.find(','));
}

LineUse LinesOfRun(const EnvLookup& env, std::string_view port_text, const HostProbe& probe) {
  LineUse use;
  // A port_text of "3" checks MXCOM3 alone; any other text, including an empty one, checks ports 1
  // to 8.
  int first = 1, last = 8;
  if (port_text.size() == 1 && port_text[0] >= '1' && port_text[0] <= '8') {
    first = last = port_text[0] - '0';
  }
  for (int n = first; n <= last; ++n) {
    std::optional<std::string> spec = env("MXCOM" + std::to_string(n));
    if (!spec) {
      // Without MXCOMn, COM1 to COM4 use the host's first four serial ports.
      if (n > 4) continue;
      const std::string device = "/dev/ttyS" + std::to_string(n - 1);
      const HostFile f = probe.path(device);
      if (f.exists) use.files.push_back(f);
      continue;
    }
    const std::string wire = FirstField(*spec);
    // These wires have no host file to collide with, so they add nothing to the list.
    if (wire.empty() || wire == "pty" || wire.rfind("tcp:", 0) == 0 ||
        wire.rfind("listen:", 0) == 0) {
      continue;
    }
    if (wire == "stdio") {
      use.stdio = true;
      // Both descriptors are recorded, so standard error or standard input matching either of them
      // counts as carrying the line.
      use.files.push_back(probe.fd(STDIN_FILENO));
      use.files.push_back(probe.fd(STDOUT_FILENO));
      continue;
    }
    if (wire.rfind("fd:", 0) == 0) {
      char* end = nullptr;
      const long fd = std::strtol(wire.c_str() + 3, &end, 10);
      // Everything after "fd:" must be digits and at most 1<<20: "fd:3" is kept, while "fd:" and
      // "fd:3x" are dropped.
      if (end != wire.c_str() + 3 && *end == '\0' && fd >= 0 && fd <= 1 << 20) {
        use.files.push_back(probe.fd(static_cast<int>(fd)));
      }
      continue;
    }
    // Any other wire is taken as a path; a path that stat cannot reach adds nothing.
    const HostFile f = probe.path(wire);
    if (f.exists) use.files.push_back(f);
  }
  return use;
}

bool CarriesLine(const LineUse& use, const HostFile& f) {
  for (const HostFile& line : use.files) {
    if (SameFile(line, f)) return true;
  }
  return false;
}

}  // namespace

HostProbe RealHostProbe() {
  HostProbe probe;
  // A descriptor that fstat rejects comes back with exists false, so it matches no line.
  probe.fd = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return HostFile{};
    return FromStat(st, ::isatty(fd) != 0);
  };
  probe.path = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return HostFile{};
    bool is_tty = false;
    if (S_ISCHR(st.st_mode)) {
      // The device is opened only to ask isatty. O_NOCTTY stops the open from making it the
      // controlling terminal, and O_NONBLOCK stops the open from waiting on a serial line.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        is_tty = ::isatty(fd) != 0;
        ::close(fd);
      }
    }
    return FromStat(st, is_tty);
  };
  probe.controlling_terminal = []() -> std::optional<std::uint64_t> {
    // Field 7 of /proc/self/stat is the controlling terminal's device
    // number (0: none). The command name in field 2 may hold blanks, so
    // count from its closing parenthesis.
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is used because the command name itself may contain parentheses.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long long ppid = 0, pgrp = 0, session = 0, tty_nr = 0;
    // After the name come state, ppid, pgrp, session and tty_nr. A zero tty_nr means there is no
    // controlling terminal.
    if (!(fields >> state >> ppid >> pgrp >> session >> tty_nr) || tty_nr == 0) {
      return std::nullopt;
    }
    const auto nr = static_cast<unsigned long long>(tty_nr);
    // The major number sits in bits 8 to 19 and the minor number in bits 0 to 7 plus 20 to 31. For
    // example, tty_nr 0x8803 gives major 0x88 and minor 3.
    const unsigned major_number = static_cast<unsigned>((nr >> 8) & 0xfff);
    const unsigned minor_number = static_cast<unsigned>((nr & 0xff) | ((nr >> 12) & 0xfff00));
    return makedev(major_number, minor_number);
  };
  return probe;
}

bool StandardErrorIsFree(const EnvLookup& env, std::string_view port_text, const HostProbe& probe) {
  const HostFile err = probe.fd(STDERR_FILENO);
  if (!err.exists) return false;
  return !CarriesLine(LinesOfRun(env, port_text, probe), err);
}

ScreenTarget ChooseScreenTarget(const EnvLookup& env, std::string_view port_text,
                                const HostProbe& probe) {
  ScreenTarget target;
  const LineUse lines = LinesOfRun(env, port_text, probe);
  const std::string choice = env("MXSCREEN").value_or("");

  const std::optional<std::uint64_t> ctty = probe.controlling_terminal();
  // A stdio line counts as occupying the terminal even when standard input is not one.
  bool terminal_carries_line = lines.stdio;
  for (const HostFile& line : lines.files) {
    if (IsControllingTerminal(line, ctty)) terminal_carries_line = true;
  }

  if (choice.empty() || choice == "tty") {
    // Without a controlling terminal, crt.output keeps its default.
    if (ctty && !terminal_carries_line) {
      target.crt.output = platform::CrtConfig::Output::kTerminal;
    }
  } else if (choice == "log") {
    target.log_mode = StandardErrorIsFree(env, port_text, probe);
  } else if (choice != "none") {
    // A path naming the controlling terminal (/dev/tty, or its own name)
    // is refused like the default when that terminal carries the line.
    const HostFile named = probe.path(choice);
    const bool names_busy_terminal = terminal_carries_line && IsControllingTerminal(named, ctty);
    // The named path is refused when it matches any line file, or when it names the controlling
    // terminal while that terminal carries a line.
    if (!CarriesLine(lines, named) && !names_busy_terminal) {
      target.crt.output = platform::CrtConfig::Output::kTerminal;
      target.crt.terminal_path = choice;
    }
  }

  // Reached only when no branch above chose a terminal.
  if (target.crt.output == platform::CrtConfig::Output::kNone) {
    target.plain_ends = StandardErrorIsFree(env, port_text, probe);
    // No terminal gives keys; standard input may, when it is a pipe or file
    // that no line uses.
    const HostFile in = probe.fd(STDIN_FILENO);
    target.crt.keys_from_stdin = in.exists && !in.is_tty && !lines.stdio && !CarriesLine(lines, in);
  }
  return target;
}

ScreenTarget ChooseScreenTarget(int argc, const char* const* argv) {
  std::string port_text;
  // "-P3" as the second parameter gives port_text "3". A shorter parameter, or one without -P or
  // -p, leaves port_text empty, so all eight ports are checked.
  if (argc > 2) {
    const std::string_view second = argv[2];
    if (second.size() >= 3 && (second.substr(0, 2) == "-P" || second.substr(0, 2) == "-p")) {
      port_text = std::string(second.substr(2, 1));
    }
  }
  // A variable that is unset gives nullopt. A variable set to an empty string gives an empty
  // string, which ChooseScreenTarget treats like unset for MXSCREEN.
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return ChooseScreenTarget(env, port_text, RealHostProbe());
}

}  // namespace mx::screen
