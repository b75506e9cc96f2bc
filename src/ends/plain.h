// Plain-text ends. When the screen is drawn on no terminal (MXSCREEN=log or
// none, or no terminal at all), whoever started Morvex would learn nothing
// of why a run ended: every error box, level box, fatal end and abort
// message is then also written as one line "Morvex: <title>: <text>" to
// standard error, unless standard error carries the line. The screen, its
// pauses and the exit level stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace mx::run {
struct Program;
}

namespace mx::ends {

// Code page 437 text as UTF-8, blanks trimmed at both ends, control bytes
// (which could carry a terminal sequence) written as \xNN.
std::string PlainText(std::string_view cp437);

// "Morvex: <title>: <text>", each part as PlainText; a title that is empty
// once trimmed gives "Morvex: <text>".
std::string PlainEndLine(std::string_view title, std::string_view text);

// The title of a level box's plain line: "Morvex: DOS Error Level: 1".
inline constexpr std::string_view kLevelTitle = "DOS Error Level";

// Writes the line through the run's plain-end sink, when it has one, and
// keeps it (level boxes aside) as the reason the run ends.
void PlainEnd(run::Program& program, std::string_view title, std::string_view text);

// The sink that writes a line and a line end to standard error; a closed
// standard error loses the line and nothing more.
void WriteStandardErrorLine(std::string_view line);

}  // namespace mx::ends
