// The fixed screens besides the status display: framed windows, the two foot
// bars, the help pages of a help run and the product window at the end of a
// setup run. Texts are code page 437 bytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace mx::platform {
class Crt;
class Platform;
}  // namespace mx::platform

namespace mx::screen {

// The program's version text as the screens and the control file show it:
// "3.00.1P" and the code page 437 sharp s (0xE1), 8 characters.
inline constexpr std::string_view kVersionText = "3.00.1P\xE1";

// Frame characters: double lines across, single lines down.
inline constexpr std::uint8_t kFrameTopLeft = 0xD5;      // ╒
inline constexpr std::uint8_t kFrameTopRight = 0xB8;     // ╕
inline constexpr std::uint8_t kFrameBottomLeft = 0xD4;   // ╘
inline constexpr std::uint8_t kFrameBottomRight = 0xBE;  // ╛
inline constexpr std::uint8_t kFrameHorizontal = 0xCD;   // ═
inline constexpr std::uint8_t kFrameVertical = 0xB3;     // │

// Draws a frame from (left, top) to (right, bottom), screen positions, in
// frame_attr, with the title (cut to the inside width) centred on the top row
// in title_attr. Writes straight to the screen whatever window is active; the
// inside is not touched and the cursor does not move. Attributes are whole
// bytes: background in the high four bits, foreground in the low four.
void FrameWindow(platform::Crt& crt, int left, int top, int right, int bottom,
                 std::uint8_t frame_attr, std::uint8_t title_attr, std::string_view title);

// A bar on row 25, black on light grey: the text, then blanks up to column 79
// when it is shorter. Leaves the whole screen as the window, white on black.
void MessageBar(platform::Crt& crt, std::string_view text);

// As MessageBar, on row 24, yellow on blue.
void HintBar(platform::Crt& crt, std::string_view text);

// The two help pages of a help run, each until Enter is pressed.
void HelpWindows(platform::Platform& platform);
// One help page (1 or 2): drawn, then keys are read until Enter; the page
// stays on the screen.
void HelpWindow(platform::Platform& platform, int page);

// The header of a setup screen: over the shaded background (with_pattern) or
// a cleared screen; the title on rows 1 and 2 (with_title); light blue double
// rules across rows 3 and 22. Leaves white on black.
void SetupHeader(platform::Crt& crt, bool with_pattern, bool with_title);

// Clears the screen and fills rows 4 to 21 with the medium shade (0xB1),
// black on light grey.
void ShadeBackground(platform::Crt& crt);

// The product window that ends a setup run; leaves the cursor at (1, 24),
// white on black.
void AboutWindow(platform::Crt& crt);

}  // namespace mx::screen
