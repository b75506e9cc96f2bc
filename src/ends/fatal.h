// The ends of a run that report a failure: the fatal end with its level-1
// box, the fatal timeout, and the error boxes. None of them returns; each
// ends the program with level 1 through Dos::Exit, so the registered exit
// steps still run (the port is closed there when an error box left it open).
#pragma once

#include <string_view>

namespace mx::platform {
class Crt;
}

namespace mx::run {
struct Program;
}

namespace mx::ends {

// Pause, purge the line and send a break, close the port, show the level-1
// box, empty the transfer log (unless keep_log: a send batch that lost files
// keeps the lines of the files that went out), exit with level 1.
[[noreturn]] void FatalEnd(run::Program& program, bool keep_log = false);
// "Morvex: Fatal Timeout, Aborted." at column 20, row 12, 4 s, then FatalEnd.
[[noreturn]] void FatalTimeout(run::Program& program);
// A framed box (columns 4 to 76, rows 5 to 7) with a title and one line of
// text in light grey on blue, shown 8 s; an empty title shows the default
// " Morvex Security Environment Error ". Exit level 1. A plain_text, when
// given, stands for the text on the plain line (a text longer than the box).
[[noreturn]] void ErrorBox(run::Program& program, std::string_view text, std::string_view title,
                           std::string_view plain_text = {});
// The same box with the text in white (the command-line parameter errors).
[[noreturn]] void ParamErrorBox(run::Program& program, std::string_view text,
                                std::string_view title);

// In yellow on blue: two empty lines, then the three-line box
// " Morvex: DOS Error Level = n ", each line ended with a line end. On a
// cleared screen the box stands on rows 3 to 5 and the cursor is left at
// column 1, row 6, where the DOS prompt reappears.
void LevelBox(platform::Crt& crt, int level);
// The same box, and its plain line "Morvex: DOS Error Level: n" for a screen
// that nobody sees.
void LevelBox(run::Program& program, int level);

// The default title of an error box given an empty one.
inline constexpr std::string_view kDefaultErrorTitle = " Morvex Security Environment Error ";

}  // namespace mx::ends
