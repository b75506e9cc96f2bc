// The setup dialogue as the run sequence calls it, with the run's error box.
#include "driver/fatal.h"
#include "driver/program.h"
#include "setup/setup_dialogue.h"

namespace mx::setup {

void SetupDialogue(driver::Program& program, const std::string& control_file_path,
                   const std::string& port_digit) {
  SetupDialogue(program.platform, control_file_path, port_digit,
                [&program](std::string_view text, std::string_view title) {
                  driver::ErrorBox(program, text, title);
                });
}

}  // namespace mx::setup
