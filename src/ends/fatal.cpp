/*
 * Draws the failure ends of a run on the Crt, gives each a plain line through PlainEnd, then
 * leaves through Dos::Exit. ErrorBox and ParamErrorBox share ShowErrorBox and differ only in text
 * colour. FatalTimeout shows its message and waits, then hands over to FatalEnd, which purges and
 * closes an open port before the level-1 box.
 */
#include "ends/fatal.h"

#include <string>

#include "common/run_params.h"
#include "ends/plain.h"
#include "run/program.h"
#include "screen/windows.h"

namespace mx::ends {
namespace {

constexpr int kBoxTextWidth = 71;
constexpr std::uint32_t kErrorBoxMs = 8000;
constexpr std::uint32_t kFatalTimeoutMs = 4000;
constexpr std::uint32_t kEndPauseMs = 5;

void WholeScreenWhiteOnBlack(platform::Crt& crt) {
  crt.Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  crt.TextColor(15);
  crt.TextBackground(0);
}

[[noreturn]] void ShowErrorBox(run::Program& program, std::string_view text, std::string_view title,
                               int text_colour, std::string_view plain_text = {}) {
  platform::Crt& crt = program.platform.crt;
  WholeScreenWhiteOnBlack(crt);
  crt.SetCursorShape(platform::CursorShape::kNormal);
  crt.ClrScr();
  crt.WriteLn();
  crt.WriteLn();
  // A title shorter than two characters, whether empty or a single one, gets the default title.
  if (title.size() < 2) title = kDefaultErrorTitle;
  screen::FrameWindow(crt, 4, 5, 76, 7, 15, 14, title);
  crt.GotoXY(5, 6);
  crt.TextBackground(1);
  crt.TextColor(text_colour);
  std::string line(text);
  // Padding to 71 fills the box row from column 5 to column 75 with the blue background; a longer
  // text is written whole.
  if (line.size() < kBoxTextWidth) line.resize(kBoxTextWidth, ' ');
  crt.WriteLn(line);
  // The plain line takes plain_text when it is given, so a box text cut to fit can still report
  // the whole reason.
  PlainEnd(program, title, plain_text.empty() ? text : plain_text);
  program.platform.DelayMs(kErrorBoxMs);
  crt.TextBackground(0);
  crt.TextColor(15);
  crt.SetCursorShape(platform::CursorShape::kNormal);
  program.platform.dos.Exit(1);
}

}  // namespace

void LevelBox(platform::Crt& crt, int level) {
  crt.TextColor(14);
  crt.TextBackground(1);
  crt.WriteLn();
  crt.WriteLn();
  // 29 matches the middle line for a one-digit level, whose text between the borders is 29
  // characters; a two-digit level makes that line one wider.
  const std::string rule(29, '\xCD');
  crt.WriteLn("\xC9" + rule + "\xBB");
  crt.WriteLn("\xBA Morvex: DOS Error Level = " + std::to_string(level) + " \xBA");
  crt.WriteLn("\xC8" + rule + "\xBC");
}

void LevelBox(run::Program& program, int level) {
  LevelBox(program.platform.crt, level);
  PlainEnd(program, kLevelTitle, std::to_string(level));
}

void FatalEnd(run::Program& program, bool keep_log) {
  platform::Platform& platform = program.platform;
  platform::Crt& crt = platform.crt;
  const std::uint16_t handle = program.settings.PortHandle;
  platform.DelayMs(kEndPauseMs);
  // A handle of 0 means no port is open, so the purge, break and later close are skipped.
  if (handle != 0) {
    program.com.ComPurge(handle);
    program.com.ComSendBreak(handle);
  }
  WholeScreenWhiteOnBlack(crt);
  crt.ClrScr();
  if (handle != 0) {
    program.com.ComClose(handle);
    program.settings.PortHandle = 0;
  }
  crt.SetCursorShape(platform::CursorShape::kNormal);
  LevelBox(program, 1);
  crt.TextColor(15);
  crt.TextBackground(0);
  if (!keep_log) common::LogLine(platform.dos, "", true, program.settings.DosVerify == 1);
  platform.dos.Exit(1);
}

void FatalTimeout(run::Program& program) {
  platform::Crt& crt = program.platform.crt;
  crt.GotoXY(20, 12);
  crt.TextColor(15);
  crt.Write("Morvex: Fatal Timeout, Aborted.          ");
  PlainEnd(program, "Fatal Timeout", "Aborted.");
  program.platform.DelayMs(kFatalTimeoutMs);
  FatalEnd(program);
}

void ErrorBox(run::Program& program, std::string_view text, std::string_view title,
              std::string_view plain_text) {
  ShowErrorBox(program, text, title, 7, plain_text);
}

void ParamErrorBox(run::Program& program, std::string_view text, std::string_view title) {
  ShowErrorBox(program, text, title, 15);
}

}  // namespace mx::ends
