// The setup dialogue as the run sequence calls it, with the run's error box.
#include "ends/fatal.h"
#include "run/program.h"
#include "setup/setup_dialogue.h"

namespace mx::setup {

void SetupDialogue(run::Program& program, const std::string& control_file_path,
                   const std::string& port_digit) {
  SetupDialogue(program.platform, control_file_path, port_digit,
                [&program](std::string_view text, std::string_view title) {
                  ends::ErrorBox(program, text, title);
                });
}

}  // namespace mx::setup
