// The final screen as text, for checks of whole runs (MXSCREENDUMP).
#pragma once

#include <string>

namespace mx::platform {
class Crt;
}

namespace mx::driver {

// 25 lines of 80 characters (code page 437 shown as UTF-8), a line
// "cursor X Y" with the cursor's screen column and row, then 25 lines of 80
// attributes, two hexadecimal digits each.
std::string ScreenDumpText(const platform::Crt& crt);
// Writes ScreenDumpText to a host path; false when it cannot be written.
bool WriteScreenDump(const platform::Crt& crt, const std::string& host_path);

}  // namespace mx::driver
