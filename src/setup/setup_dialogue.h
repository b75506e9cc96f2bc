// The setup run: the dialogue that writes a port's control file from the
// sysop's answers, and the header and shaded background of the setup screens.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mx::platform {
class Crt;
class Platform;
}  // namespace mx::platform
namespace mx::run {
struct Program;
}

namespace mx::setup {

// The version tag every control file carries in its "CTL_VERSION=" line.
inline constexpr std::string_view kCtlVersionTag = "MX010193";

// Shows an error box and ends the program; the dialogue ends with level 1
// even if it returns.
using ErrorBoxFn = std::function<void(std::string_view text, std::string_view title)>;

// Creates the control file at control_file_path for the port port_digit,
// asks one question per setting (answers read with the screen kit's line
// reader), writes each answer's block as it comes, shows the product window
// and ends the program with level 1. When the file cannot be created or
// written, error_box tells so and no further question is asked.
[[noreturn]] void SetupDialogue(platform::Platform& platform, const std::string& control_file_path,
                                const std::string& port_digit, const ErrorBoxFn& error_box);

// The run's setup dialogue; failures show the run's error box.
[[noreturn]] void SetupDialogue(run::Program& program, const std::string& control_file_path,
                                const std::string& port_digit);

}  // namespace mx::setup
