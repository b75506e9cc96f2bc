// The port's control file as the run sequence uses it: the reader that fills
// RunSettings, the port overrides, the download path and the version check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_settings.h"

namespace mx::run {
struct Program;
}

namespace mx::driver {

inline constexpr std::string_view kCtlVersion = "MX010193";
inline constexpr std::uint16_t kDefaultRingSize = 2048;

// Fills the control-file fields of settings from the file's lines (comments
// already left out); absent keys keep the field's default. A ring size whose
// low 16 bits are 0, or no "RBUFF=" line, asks for the default ring.
void ApplyControlLines(const std::vector<std::string>& lines, run::RunSettings& settings);

// Reads ControlFilePath into the run's settings (a file that cannot be read
// leaves every default) and hands the display and verify switches on.
void ReadControlFile(run::Program& program);

// The base address or IRQ line after an override: "N", absent, or a value
// converting to 0 keep the default.
std::uint16_t ApplyOverride(std::string_view override_text, std::uint16_t default_value);

// The receive directory of a receive run after the control file's
// "DOWNLOAD_PATH=": "non"/"NON" keep the command line's, any other value
// replaces it, and an empty value or no line gives ".".
std::string DownloadDirectory(run::Program& program, const std::string& receive_dir);

// Sends a text to the remote side when the carrier is present, waits 220 ms,
// then sends LF and CR.
void SendRemoteLine(run::Program& program, std::string_view text);

// The five lines shown and sent when the control file is of another version.
std::vector<std::string> VersionWarningLines();

// Goes on when CtlVersion is the expected one; otherwise shows and sends the
// warning, closes the port and ends with the " Old Morvexx.ctl Version " box.
void VersionCheck(run::Program& program);

}  // namespace mx::driver
