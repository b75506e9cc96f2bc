// The exit report as one run registers it, with the run's error box and its
// DOS_VER switch.
#include "diagnostics/exit_report.h"
#include "ends/fatal.h"
#include "run/program.h"

namespace mx::diagnostics {

void ExitReport(run::Program& program) {
  ExitReport(
      program.platform,
      [&program](std::string_view text, std::string_view title) {
        ends::ErrorBox(program, text, title);
      },
      program.settings.DosVerify == 1);
}

void RegisterExitReport(run::Program& program) {
  program.platform.dos.AddExitStep([&program] { ExitReport(program); });
}

}  // namespace mx::diagnostics
