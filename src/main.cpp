// Morvex: batch file transfer for serial lines.
//
// Environment variables read here, besides those of the run itself (MSE,
// MXLOG, MXCOMn, MXSCREEN, MXDRIVE_x):
//
//   MXCLOCK=virtual   run every wait on a virtual clock that jumps ahead
//                     whenever the program is idle: an 8 second error box
//                     ends at once. Meant for automated checks of runs
//                     without a live line; with a live line every timeout
//                     would expire at once.
//   MXSCREENDUMP=path write the final screen to path as the program ends:
//                     25 lines of text (UTF-8, 80 columns each), a line
//                     "cursor X Y" (screen column and row), then 25 lines of
//                     80 attribute bytes as two hexadecimal digits each.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/exit_report.h"
#include "driver/line_terminals.h"
#include "driver/run_sequence.h"
#include "driver/screen_dump.h"
#include "driver/usage.h"
#include "ends/fatal.h"
#include "ends/plain.h"
#include "platform/platform.h"
#include "run/program.h"
#include "screen/screen_target.h"
#include "screen/status_screen.h"
#include "serial/com.h"

namespace {

using mx::platform::Platform;

// The run-time error path: levels in the manner of the DOS run-time library.
constexpr int kDivisionByZero = 200;
constexpr int kHeapOverflow = 203;
constexpr int kInvalidPointer = 204;
constexpr int kGeneralProtectionFault = 216;
constexpr int kUnhandledError = 217;

constexpr unsigned kRunTimeErrorStepsSeconds = 5;

Platform* crash_platform = nullptr;
std::string screen_dump_path;
mx::driver::LineTerminals line_terminals;
// MXSCREEN=log: the start of the run's last line, for the run-time error
// path, which cannot ask the run for it.
std::string run_end_prefix;

// "<run_end_prefix><level>" and a line end on standard error, with write(2)
// alone.
void WriteRunEndLine(int level) {
  if (run_end_prefix.empty()) return;
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(level);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  char line[160];
  std::size_t length = 0;
  for (const char c : run_end_prefix) {
    if (length < sizeof line - 13) line[length++] = c;
  }
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  if (::write(STDERR_FILENO, line, length) < 0) return;
}

void FinishRun(Platform& platform) {
  if (!screen_dump_path.empty()) mx::driver::WriteScreenDump(platform.crt, screen_dump_path);
  platform.crt.Restore();
  line_terminals.Restore();
}

// The port character after "-P" in the second parameter, if any.
std::string PortText(int argc, char** argv) {
  if (argc < 3) return "";
  const std::string second = argv[2];
  if (second.size() < 3 || (second.compare(0, 2, "-P") != 0 && second.compare(0, 2, "-p") != 0)) {
    return "";
  }
  return second.substr(2, 1);
}

// A fault signal ends the program as the DOS run-time library would: the
// fault address is recorded for the exit report, the exit steps run (the
// port is closed) and the terminal is put back. Best effort: the program's
// state may be broken, and a second fault ends the process at once.
extern "C" void RunTimeErrorSignal(int signal_number, siginfo_t* info, void*) {
  int level = kGeneralProtectionFault;
  if (signal_number == SIGFPE) level = kDivisionByZero;
  if (signal_number == SIGABRT) level = kInvalidPointer;
  // A fault signal sent by another process carries no fault address; the run
  // it stopped stands for it then.
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (address == 0) address = reinterpret_cast<std::uintptr_t>(&mx::driver::RunProgram);
  mx::diagnostics::RecordRunTimeError(address);
  if (crash_platform != nullptr) {
    // The terminal first, with the safe call: the steps after it may find
    // the program's state broken.
    crash_platform->crt.EmergencyRestore();
    line_terminals.Restore();
    // A step that hangs on a lock the fault left held must not keep the
    // caller waiting: the alarm's default action ends the process.
    alarm(kRunTimeErrorStepsSeconds);
    level = crash_platform->dos.RunExitSteps(level);
    if (!screen_dump_path.empty()) {
      mx::driver::WriteScreenDump(crash_platform->crt, screen_dump_path);
    }
  }
  WriteRunEndLine(level);
  _exit(level);
}

void InstallRunTimeErrorPath(Platform& platform) {
  crash_platform = &platform;
  // Its own stack, so that a stack overflow still reaches the handler.
  static std::vector<char> alternate_stack(1 << 16);
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = RunTimeErrorSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (const int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    sigaction(signal_number, &action, nullptr);
  }
}

std::unique_ptr<mx::platform::Clock> MakeClock() {
  const char* choice = std::getenv("MXCLOCK");
  if (choice != nullptr && std::strcmp(choice, "virtual") == 0) {
    return std::make_unique<mx::platform::VirtualClock>();
  }
  return std::make_unique<mx::platform::RealClock>();
}

}  // namespace

int main(int argc, char** argv) {
  // "--help" and "--version" are answered before the screen, the home
  // directory or a port is touched.
  if (const std::optional<std::string> answer = mx::driver::GnuAnswer(argc, argv)) {
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  mx::platform::InstallTerminationSignals();
  if (const char* dump = std::getenv("MXSCREENDUMP")) screen_dump_path = dump;

  const std::unique_ptr<mx::platform::Clock> clock = MakeClock();
  mx::platform::PlatformConfig config;
  for (int i = 1; i < argc; ++i) config.dos.params.emplace_back(argv[i]);
  const mx::screen::ScreenTarget target = mx::screen::ChooseScreenTarget(argc, argv);
  // A terminal that carries the line passes every byte unchanged.
  line_terminals = mx::driver::LineTerminals::MakeRaw(
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      PortText(argc, argv));
  config.crt = target.crt;

  Platform platform(*clock, std::move(config));
  mx::serial::ComDriver com(platform);
  mx::run::Program program(platform, com);
  if (target.plain_ends) program.plain_ends = mx::ends::WriteStandardErrorLine;
  platform.SetTerminationHook([&program] {
    mx::ends::PlainEnd(program, "Terminated", "a termination signal ended the run");
    mx::ends::FatalEnd(program);
  });
  InstallRunTimeErrorPath(platform);
  if (target.log_mode) {
    const std::string port = PortText(argc, argv);
    run_end_prefix = (port.empty() ? std::string("Morvex: ") : "Morvex COM" + port + ": ") +
                     "run ended with exit level ";
  }

  int level = 0;
  bool unchecked_error = false;
  try {
    mx::driver::RunProgram(program);
  } catch (const mx::platform::ProgramExit& exit) {
    level = exit.level;
  } catch (const std::bad_alloc&) {
    level = kHeapOverflow;
    unchecked_error = true;
  } catch (...) {
    level = kUnhandledError;
    unchecked_error = true;
  }
  platform.SetTerminationHook(nullptr);
  // An error nobody checked (an exception escaping the run) takes the
  // run-time error path; its address is that of the run it escaped from.
  if (unchecked_error) {
    mx::diagnostics::RecordRunTimeError(reinterpret_cast<std::uintptr_t>(&mx::driver::RunProgram));
  }
  level = platform.dos.RunExitSteps(level);
  // MXSCREEN=log: how the last file and the run ended, also for a run that
  // ended before its status screen was drawn.
  if (!program.screen.log_mode.has_value()) program.screen.log_mode = target.log_mode;
  mx::screen::LogRunEnd(program, level);
  FinishRun(platform);
  crash_platform = nullptr;
  return level;
}
