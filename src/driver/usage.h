// The two GNU-style answers a first argument of "--help" or "--version"
// gets. They are printed before anything else happens: no screen, home
// directory or port is touched, and the run ends with level 0. Every other
// command line keeps its DOS meaning.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mx::driver {

// The usage summary: modes, options, environment variables, line specs.
std::string UsageText();
// "Morvex 3.00.1Pß" (UTF-8) and a line end.
std::string VersionText();

// The text a first argument asks for, or nothing when the first argument is
// neither "--help" nor "--version" (exactly, case and all).
std::optional<std::string> GnuAnswer(int argc, const char* const* argv);

}  // namespace mx::driver
