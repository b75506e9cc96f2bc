#include "diagnostics/exit_report.h"

#include <atomic>

#include "common/run_params.h"
#include "platform/platform.h"

// The start of the program's image, placed by the linker.
extern "C" char __executable_start;

namespace mx::diagnostics {
namespace {

// Written by the crash path, possibly from a signal handler, where nothing
// but lock-free atomics may be touched; hence these file-level variables.
// The flag is separate because a fault at address 0 is a fault all the same.
std::atomic<std::uintptr_t> fault_address{0};
std::atomic<bool> fault_recorded{false};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr std::string_view kInternalErrorText =
    " Can NOT create ExitCode.Inf file, Skip request to create one! ";
constexpr std::string_view kInternalErrorTitle = " Internal Error ";
constexpr std::string_view kNoHomeText =
    " SET MSE=<PATH> Not found, Read the Documentation for details! ";

// DOS's default open mode for binary files (read and write); the program
// never changes it.
constexpr std::uint8_t kFileModeReadWrite = 2;

std::uint16_t HighWord(std::uintptr_t address) {
  return static_cast<std::uint16_t>((address >> 16) & 0xFFFF);
}
std::uint16_t LowWord(std::uintptr_t address) {
  return static_cast<std::uint16_t>(address & 0xFFFF);
}

}  // namespace

FarPointer FarPointerOf(std::uintptr_t address) {
  return FarPointer{HighWord(address), LowWord(address)};
}

std::string HexWord(std::uint16_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "$";
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

std::string PointerText(const std::optional<FarPointer>& pointer) {
  if (!pointer) return "NIL";
  return HexWord(pointer->segment) + ":" + HexWord(pointer->offset).substr(1);
}

std::vector<std::string> ExitReportLines(const ExitFigures& figures) {
  return {
      "Morvex ExitCode Information",
      "---------------------------",
      "Memavail  = " + std::to_string(figures.MemAvail) + " bytes",
      "Maxavail  = " + std::to_string(figures.MaxAvail) + " bytes",
      "PrefixSeg = " + HexWord(figures.PrefixSeg),
      "CSeg      = " + HexWord(figures.CSeg),
      "DSeg      = " + HexWord(figures.DSeg),
      "SSeg      = " + HexWord(figures.SSeg),
      "SPtr      = " + HexWord(figures.SPtr),
      "ExitProc  = " + PointerText(figures.ExitProc),
      "ErrorAddr = " + PointerText(figures.ErrorAddr),
      "ExitCode  = " + std::to_string(figures.ExitCode),
      "RandSeed  = " + std::to_string(figures.RandSeed),
      "FileMode  = " + std::to_string(figures.FileMode),
      "   ",
  };
}

ExitFigures CurrentExitFigures(const platform::Dos& dos) {
  ExitFigures figures;
  figures.MemAvail = dos.MemAvail();
  figures.MaxAvail = dos.MaxAvail();
  figures.PrefixSeg = HighWord(reinterpret_cast<std::uintptr_t>(&__executable_start));
  figures.CSeg = HighWord(reinterpret_cast<std::uintptr_t>(&ExitReportLines));
  figures.DSeg = HighWord(reinterpret_cast<std::uintptr_t>(&fault_address));
  const auto stack = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  figures.SSeg = HighWord(stack);
  figures.SPtr = LowWord(stack);
  // No exit procedure is pending while the exit steps run.
  figures.ExitProc = std::nullopt;
  if (fault_recorded.load()) figures.ErrorAddr = FarPointerOf(fault_address.load());
  figures.ExitCode = static_cast<std::int16_t>(dos.ExitLevel());
  // The program draws no random numbers; its generator keeps the seed 0.
  figures.RandSeed = 0;
  figures.FileMode = kFileModeReadWrite;
  return figures;
}

void RecordRunTimeError(std::uintptr_t address) noexcept {
  fault_address.store(address);
  fault_recorded.store(true);
}

void ClearRunTimeError() noexcept {
  fault_recorded.store(false);
  fault_address.store(0);
}

void ExitReport(platform::Platform& platform, const ErrorBoxFn& error_box, bool sync) {
  platform::Dos& dos = platform.dos;
  const std::string port_param = dos.ParamStr(2);
  if (port_param.empty()) return;
  if (port_param.size() < 2 || port_param[0] != '-' ||
      (port_param[1] != 'P' && port_param[1] != 'p')) {
    error_box(kInternalErrorText, kInternalErrorTitle);
    dos.Exit(1);
  }
  const std::string port_text = port_param.substr(2, 1);

  const std::optional<std::string> home = common::HomeDirectory(dos);
  if (!home) {
    error_box(kNoHomeText, "");
    dos.Exit(1);
  }

  const std::optional<std::string> setting =
      common::ReadControlValue(dos, common::ControlFilePath(*home, port_text), "EXITC=", 1);
  if (setting == "0") return;

  const std::string report_path = *home + "EXITCODE.INF";
  // Append after earlier runs' blocks; create only a file that is not there,
  // so that a file that cannot be appended to is never emptied.
  const bool create = !dos.IsRegularFile(report_path);
  // A report that cannot be written is passed over: the exit steps after
  // this one must run all the same.
  (void)dos.WriteTextLines(report_path, ExitReportLines(CurrentExitFigures(dos)), create, sync);
}

}  // namespace mx::diagnostics
