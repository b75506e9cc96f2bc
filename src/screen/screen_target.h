// Where the screen goes, chosen from MXSCREEN and the COM lines (MXCOMn)
// before the Platform exists:
//
//   unset or "tty"  the controlling terminal, unless a line of the run runs
//                   over standard input/output or over a descriptor or
//                   device that is the controlling terminal (a BBS door,
//                   where that terminal is the caller's): then nothing is
//                   drawn there;
//   a path          that terminal (a sysop's console), unless it carries a
//                   line;
//   "none"          nothing drawn;
//   "log"           nothing drawn; plain progress lines on standard error
//                   instead, unless standard error carries a line.
//
// The video buffer is written whatever the choice.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crt.h"

namespace mx::screen {

struct ScreenTarget {
  platform::CrtConfig crt;
  bool log_mode = false;  // progress lines on standard error
  // The run's ends also as plain lines on standard error: the screen is
  // drawn on no terminal and standard error carries no line.
  bool plain_ends = false;
};

// What the host says about an open descriptor or a path.
struct HostFile {
  bool exists = false;
  bool is_tty = false;
  std::uint64_t dev = 0;  // the file's own device and inode
  std::uint64_t ino = 0;
  std::uint64_t rdev = 0;  // the device a character special file stands for
};

// The host look-ups the choice needs; tests hand in their own.
struct HostProbe {
  std::function<HostFile(int fd)> fd;
  std::function<HostFile(const std::string& path)> path;
  // The device number of the process's controlling terminal, if it has one.
  std::function<std::optional<std::uint64_t>()> controlling_terminal;
};

// The probe backed by fstat, stat, isatty and /proc/self/stat.
HostProbe RealHostProbe();

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// port_text: the run's port character ("1" to "8"); any other text (help and
// setup runs, an unknown port) checks the lines of all eight ports.
ScreenTarget ChooseScreenTarget(const EnvLookup& env, std::string_view port_text,
                                const HostProbe& probe);

// From the process environment and the command line (the port character
// follows "-P" in the second parameter), with the real probe.
ScreenTarget ChooseScreenTarget(int argc, const char* const* argv);

// True when standard error may carry progress lines: it is open and is not
// one of the run's lines. Used by ChooseScreenTarget for MXSCREEN=log.
bool StandardErrorIsFree(const EnvLookup& env, std::string_view port_text, const HostProbe& probe);

}  // namespace mx::screen
