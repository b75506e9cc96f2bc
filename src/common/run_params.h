// Helpers every layer needs about the run: the numeric conversion of command
// line and control file, the parameter look-ups that cannot fail once the
// run sequence has checked the command line, the control-file key reader and
// the transfer log. The run sequence adds its error boxes on top of these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mx::platform {
class Dos;
}

namespace mx::common {

// Numeric conversion: leading blanks skipped, optional sign, decimal digits
// or "$" and hexadecimal digits; the whole text must be consumed and fit a
// signed 32-bit number. Failure (and an empty text) gives std::nullopt.
std::optional<std::int32_t> TryConvertNumber(std::string_view text);
// The same, 0 on failure.
std::int32_t ConvertNumber(std::string_view text);

// The port character: the third character of parameter 2 when it begins
// with "-P" or "-p" (empty when parameter 2 is exactly "-P"), else empty.
std::string PortText(const platform::Dos& dos);
// Characters 3 to 8 of parameter 3 when it begins with "-C" or "-c", else "0".
std::string ConnectParam(const platform::Dos& dos);
// Characters 3 to 8 of parameter 3 when it begins with "-B" or "-b", else
// std::nullopt (the run sequence shows its error box).
std::optional<std::string> RateText(const platform::Dos& dos);
// The path up to and including the last ":", "/" or "\"; "." when there is
// none. The whole directory part is kept, however long: a shorter one would
// name an ancestor directory.
std::string DirectoryPart(std::string_view path);

// The home directory: MSE with a backslash appended; std::nullopt when MSE
// is not set.
std::optional<std::string> HomeDirectory(const platform::Dos& dos);
// HomeDir + "MORVEX" + port character + ".CTL".
std::string ControlFilePath(std::string_view home_dir, std::string_view port_text);

// The lines of a control file that can hold a key: each cut to max_length
// characters (the file's line length, 80), "#" comment lines left out.
// std::nullopt when the file cannot be opened.
inline constexpr std::size_t kControlLineLength = 80;
std::optional<std::vector<std::string>> ReadControlLines(
    platform::Dos& dos, std::string_view path, std::size_t max_length = kControlLineLength);
// The value of a key among lines from ReadControlLines: the `width`
// characters after the key (fewer when the line ends sooner, nothing
// trimmed); the last occurrence wins; std::nullopt when no line has the key.
std::optional<std::string> ControlValue(const std::vector<std::string>& lines, std::string_view key,
                                        std::size_t width);

// The value of a control-file key under the control file's line rules: each
// line cut to 80 characters, "#" lines are comments, the key (with its "=")
// matched case-sensitively from the first column, the value the next `width`
// characters (fewer when the line ends sooner, nothing trimmed), the last
// occurrence wins. std::nullopt when the file cannot be read or has no such
// line.
std::optional<std::string> ReadControlValue(platform::Dos& dos, std::string_view path,
                                            std::string_view key, std::size_t width);

// True when the file can be opened for reading and writing (DOS open mode
// 2), so a file with the read-only attribute counts as missing.
bool FileExists(const platform::Dos& dos, std::string_view path);

// The transfer log named by MXLOG: restart creates it afresh, else the line
// is appended; "!" and an unset MXLOG write nothing; errors are ignored.
// sync: flush to stable storage before closing (the control file's DOS_VER).
void LogLine(platform::Dos& dos, std::string_view text, bool restart, bool sync = false);

}  // namespace mx::common
