// The exit report as one run registers it, with the run's error box and its
// DOS_VER switch.
#include "diagnostics/exit_report.h"
#include "driver/fatal.h"
#include "driver/program.h"

namespace mx::diagnostics {

void ExitReport(driver::Program& program) {
  ExitReport(
      program.platform,
      [&program](std::string_view text, std::string_view title) {
        driver::ErrorBox(program, text, title);
      },
      program.settings.DosVerify == 1);
}

void RegisterExitReport(driver::Program& program) {
  program.platform.dos.AddExitStep([&program] { ExitReport(program); });
}

}  // namespace mx::diagnostics
