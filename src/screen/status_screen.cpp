/*
 * Paints the full-screen transfer status and keeps it current through the protocol's callbacks.
 * With MXSCREEN=log, it also writes plain progress lines to standard error or to a log sink.
 * AttachStatusCallbacks installs lambdas on the transfer context, and each one wraps the Program
 * in a StatusScreen view of references. DrawStatusScreen must run first, because it is where the
 * optional log_mode is settled; LogMode reads an unsettled value as false. The per-file log state
 * in StatusScreenState.log is shared by LogFileStart, LogProgress, NoteClosedFile and LogRunEnd.
 * These follow one file at a time and write exactly one end line for each file they announce.
 */
#include "screen/status_screen.h"

#include <unistd.h>

#include "common/run_params.h"
#include "platform/crt.h"
#include "platform/platform.h"
#include "protocol/transfer.h"
#include "run/program.h"
#include "run/run_settings.h"
#include "screen/paint.h"
#include "screen/screen_target.h"
#include "screen/windows.h"

namespace mx::screen {
namespace {

using namespace platform::colour;

constexpr std::string_view kBar = "\xB3";  // │

// Labels are yellow on blue and values white on blue; DrawLabels and the callbacks rely on this
// pairing.
void Label(platform::Crt& crt, int x, int y, std::string_view text) {
  Colours(crt, kYellow, kBlue);
  PutAt(crt, x, y, text);
}

void Value(platform::Crt& crt, int x, int y, std::string_view text) {
  Colours(crt, kWhite, kBlue);
  PutAt(crt, x, y, text);
}

// For example, 125 seconds passes minutes 2 and seconds 5 to TwoDigits.
std::string MinutesSeconds(std::int32_t seconds) {
  return TwoDigits(static_cast<std::uint16_t>(seconds / 60)) + ":" +
         TwoDigits(static_cast<std::uint16_t>(seconds % 60));
}

// 32-bit sums as the fields show them (wrapping, never undefined).
std::int32_t Sum32(std::int64_t value) {
  return static_cast<std::int32_t>(value);
}

bool LogMode(const StatusScreen& s) {
  return s.state.log_mode.value_or(false);
}

// --- MXSCREEN=log ---------------------------------------------------------

// A name or message as plain UTF-8 for a log: code page 437 letters mapped,
// control characters (which could carry a terminal sequence) made visible.
std::string PlainText(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size());
  for (const char raw : cp437) {
    const auto ch = static_cast<std::uint8_t>(raw);
    if (ch < 0x20 || ch == 0x7F) {
      out += '?';
    } else if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      // Bytes from 0x80 upward are mapped through the code page 437 table to their Unicode letter
      // and then encoded as UTF-8.
      platform::AppendUtf8(out, platform::Cp437ToUnicode(ch));
    }
  }
  return out;
}

void EmitLogLine(const StatusScreenState& state, std::string_view port_digit,
                 std::string_view text) {
  // With port digit "3", the line begins "Morvex COM3: ".
  std::string line =
      port_digit.empty() ? std::string("Morvex: ") : "Morvex COM" + PlainText(port_digit) + ": ";
  line += text;
  // A sink, when set, takes the line in place of standard error and gets it without a trailing
  // newline.
  if (state.log_sink) {
    state.log_sink(line);
    return;
  }
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  // Loops because write may accept only part of the line.
  while (left > 0) {
    const ssize_t done = ::write(STDERR_FILENO, data, left);
    if (done <= 0) return;  // a closed standard error loses the line, nothing more
    data += done;
    left -= static_cast<std::size_t>(done);
  }
}

void EmitLogLine(const StatusScreen& s, std::string_view text) {
  EmitLogLine(s.state, s.settings.PortDigit, text);
}

std::string RateText(const ThroughputState& flags, const Throughput& t) {
  if (flags.BFlag) return std::to_string(t.Bps) + " bps";
  if (flags.CFlag) return std::to_string(t.Cps) + " cps";
  return "efficiency " + std::to_string(t.Efficiency) + " %";
}

std::string Percent(std::int32_t size, std::int32_t position) {
  // A size of zero or less reports 100 %. Otherwise the share is truncated: 1 of 3 gives "33 %".
  // The division is done in double so position times 100 cannot overflow.
  if (size < 1) return "100 %";
  const double share = static_cast<double>(position) / static_cast<double>(size);
  return std::to_string(static_cast<long long>(share * 100.0)) + " %";
}

std::string PositionText(const protocol::TransferStatus& st) {
  return std::to_string(Sum32(std::int64_t{st.StartOffset} + st.BytesMoved)) + " of " +
         std::to_string(st.TotalSize) + " bytes";
}

// A status message as a reason: without its "Morvex:" and its blanks.
std::string Reason(std::string_view message) {
  std::string text = PlainText(message);
  // Seven characters is the length of "Morvex:". For example, "Morvex:  Remote Refused File "
  // comes back as "Remote Refused File".
  if (text.rfind("Morvex:", 0) == 0) text.erase(0, 7);
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

constexpr std::string_view kCompletedMessage = "File Transfer completed";
constexpr std::string_view kTooLargeMessage = "File too large for the protocol";

// A file_size of -1 is always reached, so a file marked that way counts as complete.
bool ReachedEnd(const LogModeState& log) {
  return log.position >= log.file_size;
}

enum class FileEnd { kComplete, kSkipped, kFailed };

// The line that says how the followed file ended: complete, skipped by the
// far end, or failed with the position it reached and why.
void LogFileEnd(StatusScreenState& state, std::string_view port_digit, FileEnd end,
                std::string_view why) {
  LogModeState& log = state.log;
  // Ends only a followed file, so a second end call for the same file writes nothing.
  if (!log.file_active) return;
  const std::string name = PlainText(log.file_name);
  switch (end) {
    case FileEnd::kComplete:
      EmitLogLine(state, port_digit,
                  name + " complete, " + std::to_string(log.file_size) + " bytes");
      break;
    case FileEnd::kSkipped:
      EmitLogLine(state, port_digit, name + " skipped: " + std::string(why));
      break;
    case FileEnd::kFailed:
      EmitLogLine(state, port_digit,
                  name + " failed at " + std::to_string(log.position) + " of " +
                      std::to_string(log.file_size) + " bytes: " +
                      (why.empty() ? std::string("stopped before its end") : std::string(why)));
      break;
  }
  // Clearing file_active makes this the file's only end line.
  log.file_active = false;
}

FileEnd EndByPosition(const LogModeState& log) {
  return ReachedEnd(log) ? FileEnd::kComplete : FileEnd::kFailed;
}

// The receiver's refusal of a file, as the sender's messages word it.
bool RefusedByReceiver(std::string_view reason) {
  return reason == "Remote Refused File" || reason == "Remote Rufused File";
}

// A batch's file that is not sent at all (a name that matches nothing, a
// name the batch already sent): the screen shows the reason alone, and so
// does the log line.
bool NotSentReason(std::string_view reason) {
  return reason.rfind("No file found for ", 0) == 0 || reason == "Name already sent in this batch";
}

// True when the message was such a reason and its line is written.
bool LogNotSent(const StatusScreen& s, std::string_view reason) {
  if (!NotSentReason(reason)) return false;
  LogModeState& log = s.state.log;
  // The file being followed, if any, is closed first, so its end line comes before the not-sent
  // line.
  LogFileEnd(s.state, s.settings.PortDigit, EndByPosition(log), log.reason);
  EmitLogLine(s, "not sent: " + std::string(reason));
  return true;
}

void NoteMessage(const StatusScreen& s, std::string_view message) {
  LogModeState& log = s.state.log;
  const std::string reason = Reason(message);
  // Only a non-empty reason is kept, and only while a file is followed, so the last meaningful
  // message survives later blank ones.
  if (!reason.empty() && log.file_active) log.reason = reason;
}

void LogFileStart(const StatusScreen& s, std::string_view message) {
  const protocol::TransferStatus& st = s.status;
  LogModeState& log = s.state.log;
  // The not-sent check comes first, because such a callback can carry a name that must not be
  // announced.
  if (LogNotSent(s, Reason(message))) return;
  if (st.DisplayName.empty()) return;
  // The receiver's header step that ends without a file, and a batch's
  // retry of the same file, call the file callback again for a file
  // already announced.
  if (st.DisplayName == log.file_name && st.TotalSize == log.file_size) return;
  // A file that reached its end before the next one began went through.
  LogFileEnd(s.state, s.settings.PortDigit, EndByPosition(log), log.reason);
  std::string text = s.settings.SendMode ? "sending " : "receiving ";
  text += PlainText(st.DisplayName) + ", " + std::to_string(st.TotalSize) + " bytes";
  switch (st.FileMode) {
    case protocol::kFileNew:
      text += ", new file";
      break;
    case protocol::kFileResumed:
      text += ", resumed at " + std::to_string(st.StartOffset);
      break;
    case protocol::kFileSkipped: {
      text += ", skipped";
      const std::string why = Reason(message);
      if (!why.empty()) text += ": " + why;
      break;
    }
    default:
      break;
  }
  EmitLogLine(s, text);
  log.file_name = st.DisplayName;
  log.file_size = st.TotalSize;
  // A skipped file is not followed, so later progress for it returns early in LogProgress.
  log.file_active = st.FileMode != protocol::kFileSkipped;
  log.done_shown = false;
  // Setting last_line_tick to now makes the first progress line wait a full interval.
  log.position = Sum32(std::int64_t{st.StartOffset} + st.BytesMoved);
  log.reason.clear();
  log.last_line_tick = s.platform.Ticks();
}

void LogProgress(const StatusScreen& s, const Throughput& t, std::string_view message) {
  const protocol::TransferStatus& st = s.status;
  LogModeState& log = s.state.log;
  const std::string reason = Reason(message);
  if (LogNotSent(s, reason)) return;
  // The name differs from the one followed, so the not-sent line is written once per file.
  if (s.settings.SendMode && reason == kTooLargeMessage && !st.DisplayName.empty() &&
      st.DisplayName != log.file_name) {
    // Found but never offered: its length does not fit a position on the
    // wire.
    LogFileEnd(s.state, s.settings.PortDigit, EndByPosition(log), log.reason);
    EmitLogLine(s, "not sent: " + PlainText(st.DisplayName) + ": " + reason);
    log.file_name = st.DisplayName;
    // Recording the name blocks a repeated line. The -1 size differs from any real TotalSize, so
    // LogFileStart would still announce the file if it is offered later.
    log.file_size = -1;
    return;
  }
  if (RefusedByReceiver(reason) && !st.DisplayName.empty() && st.DisplayName != log.file_name) {
    // Refused at the offer: no data moved and the file was never announced.
    LogFileEnd(s.state, s.settings.PortDigit, EndByPosition(log), log.reason);
    EmitLogLine(s, "sending " + PlainText(st.DisplayName) + ", " + std::to_string(st.TotalSize) +
                       " bytes, skipped: " + reason);
    log.file_name = st.DisplayName;
    // Recording the name and size keeps a repeated refusal of the same file from writing another
    // line.
    log.file_size = st.TotalSize;
    return;
  }
  if (!log.file_active) return;
  NoteMessage(s, message);
  // The status is cleared for the next file before that file is named: a
  // position of another file, or a smaller one, says nothing of this one.
  if (st.DisplayName != log.file_name) return;
  const std::int32_t position = Sum32(std::int64_t{st.StartOffset} + st.BytesMoved);
  // The followed position only grows, so a smaller one reported later does not move it back.
  if (position > log.position) log.position = position;
  const std::uint32_t now = s.platform.Ticks();
  const bool done = position >= st.TotalSize;
  // The done line is written once. Other lines wait kLogIntervalTicks, and the unsigned
  // subtraction keeps this right across a tick wrap: last 0xFFFFFFF0 and now 0x10 gives 0x20.
  const bool show = done ? !log.done_shown : now - log.last_line_tick >= kLogIntervalTicks;
  if (show) {
    std::string text = PlainText(st.DisplayName) + (done ? " done, " : " ") + PositionText(st) +
                       ", " + Percent(st.TotalSize, position) + ", " +
                       RateText(s.state.throughput, t) + ", " + std::to_string(st.ErrorCount) +
                       " errors, " + MinutesSeconds(t.ElapsedSeconds);
    EmitLogLine(s, text);
    log.last_line_tick = now;
    if (done) log.done_shown = true;
  }
  // A file is ended here only when the completion message arrives and the position reached the
  // size. Otherwise it stays followed until the next file's start or the run's end decides.
  if (reason == kCompletedMessage && ReachedEnd(log)) {
    LogFileEnd(s.state, s.settings.PortDigit, FileEnd::kComplete, "");
  } else if (RefusedByReceiver(reason)) {
    LogFileEnd(s.state, s.settings.PortDigit, FileEnd::kSkipped, reason);
  }
}

// --- the screen ---------------------------------------------------------

void WriteMessage(platform::Crt& crt, protocol::TransferStatus& st, bool white_first) {
  // The message is shown once and then cleared, so the next callback does not repaint it. This is
  // why both callbacks copy it beforehand.
  if (st.Message.empty()) return;
  if (white_first) crt.TextColor(kWhite);
  // The 43 blank columns erase a longer earlier message before the new one is written.
  PutAt(crt, 20, 12, std::string(43, ' '));
  crt.TextColor(kWhite);
  PutAt(crt, 20, 12, st.Message);
  st.Message.clear();
}

// Negative offsets become zero before any position is computed from them. This changes the shared
// status itself.
void ClampOffsets(protocol::TransferStatus& st) {
  if (st.StartOffset < 1) st.StartOffset = 0;
  if (st.BytesMoved < 1) st.BytesMoved = 0;
}

// Four cells stacked on rows 3, 5, 7 and 9, from column 53 to column 63.
void DrawIndicatorPanel(platform::Crt& crt) {
  const std::string line(9, '\xC4');
  Colours(crt, kLightGrey, kBlue);
  PutAt(crt, 53, 2, "\xDA" + line + "\xBF");
  for (int y = 3; y <= 9; y += 2) PutAt(crt, 53, y, "\xB3   N/A   \xB3");
  for (int y = 4; y <= 8; y += 2) PutAt(crt, 53, y, "\xC3" + line + "\xB4");
  PutAt(crt, 53, 10, "\xC0" + line + "\xD9");

  Colours(crt, kBlue, kLightGrey);
  PutAt(crt, 54, 3, "  Flow   ");
  PutAt(crt, 54, 5, "  Write  ");
  PutAt(crt, 54, 7, "  Read   ");
  Colours(crt, kBlack, kCyan);
  PutAt(crt, 54, 9, "  Wait   ");
}

void DrawBarBox(platform::Crt& crt) {
  Colours(crt, kLightGrey, kBlue);
  PutAt(crt, 66, 1, "\xDA\xC4\xC4\xBF");
  for (int y = 2; y <= 12; ++y) PutAt(crt, 66, y, "\xB3  \xB3");
  PutAt(crt, 66, 13, "\xC0\xC4\xC4\xD9");
}

// Labels go in columns 6 and 30. The values are later overwritten by the callbacks in columns 20
// and 40 to 42 of the same rows.
void DrawLabels(const StatusScreen& s) {
  platform::Crt& crt = s.platform.crt;
  const run::RunSettings& rs = s.settings;

  Label(crt, 6, 2, "Take Decision:");
  Value(crt, 20, 2, "Undecided Protocol mode");
  Label(crt, 6, 3, "Transport....:");
  Label(crt, 6, 4, "Time Duration:");
  Label(crt, 30, 4, "PTP Len.:");
  Label(crt, 6, 5, "Elapsed Time.:");
  Label(crt, 30, 5, rs.ShowBps ? "BPS Rate:" : rs.ShowCps ? "CPS Rate:" : "EFF Rate:");
  if (!rs.ShowBps && !rs.ShowCps) Label(crt, 48, 5, " %");
  Label(crt, 6, 6, "PTK Errors...:");
  Label(crt, 30, 6, "Decided.: ");
  Value(crt, 40, 6, "   Idle   ");
  Label(crt, 6, 7, rs.SendMode ? "I/O Buffers..:" : "Hold Buffer..:");
  // When sending, the ring size is shown; when receiving, a fixed "0     " is shown.
  Value(crt, 20, 7, rs.SendMode ? std::to_string(rs.RingSize) : std::string("0     "));
  Label(crt, 30, 7, rs.SendMode ? "Size....:" : "Expected:");
  Label(crt, 6, 8, "Uart Rate....:");
  Value(crt, 20, 8, std::to_string(rs.LineRate));
  Label(crt, 30, 8, "Bytes...:");
  Label(crt, 6, 9, "Progess Bar..:");
  Value(crt, 20, 9, "      ");
  Label(crt, 30, 9, "Compare.:");
  Label(crt, 6, 11, "Remote Morvex:");
  Value(crt, 20, 11, "Information Unkown ");
  Label(crt, 6, 12, "Last Message.:");
  Value(crt, 20, 12, "Morvex:");
  crt.TextColor(kLightCyan);
  if (rs.SendMode) {
    crt.Write(" Outbound Sync state, Attempt >");
    crt.TextColor(kWhite);
    crt.Write("1");
  } else {
    crt.Write(" Wait for Inbound Sync state.  ");
  }
}

// Bundles references only, so every change made through the view lands in the Program.
StatusScreen ViewOf(run::Program& program) {
  return StatusScreen{program.platform, program.settings, program.status, program.screen};
}

}  // namespace

std::string ModeLine(const run::RunSettings& settings) {
  std::string line = settings.SendMode ? "  Transmit Mode " : "  Receive Mode ";
  line += kBar;
  line += " ";
  line += settings.ModeLetter;
  line += " ";
  line += kBar;
  line += " Port " + settings.PortDigit + " ";
  line += kBar;
  line += " Address-" + std::to_string(settings.PortBase) + " ";
  line += kBar;
  line += " IRQ Line-" + std::to_string(settings.PortIrq) + " ";
  line += kBar;
  line += " FBUFF-";
  line += settings.FifoShown ? "ON" : "OFF";
  // Cut to 70 characters, then padded to 71 when the extra-information row is drawn.
  if (line.size() > 70) line.resize(70);
  return line;
}

void DrawStatusScreen(const StatusScreen& s) {
  platform::Crt& crt = s.platform.crt;
  const run::RunSettings& rs = s.settings;

  // Settled once, on the first draw, and kept for the rest of the run.
  if (!s.state.log_mode.has_value()) {
    platform::Dos& dos = s.platform.dos;
    // HasEnv tells an unset variable apart from an empty one before GetEnv is read.
    const EnvLookup env = [&dos](std::string_view name) -> std::optional<std::string> {
      if (!dos.HasEnv(name)) return std::nullopt;
      return dos.GetEnv(name);
    };
    s.state.log_mode =
        dos.GetEnv("MXSCREEN") == "log" && StandardErrorIsFree(env, rs.PortDigit, RealHostProbe());
  }

  // 1-2: the shaded background on rows 1 to 24; row 25 stays black.
  crt.SetCursorShape(platform::CursorShape::kHidden);
  crt.Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  Colours(crt, kWhite, kBlack);
  crt.ClrScr();
  crt.ClrScr();
  Colours(crt, kLightBlue, kLightGrey);
  crt.GotoXY(1, 1);
  // Each of the 24 rows gets exactly 80 characters.
  const std::string pattern = "\xB2" + std::string(78, '\xB1') + "\xB2";
  for (int row = 1; row <= 24; ++row) crt.Write(pattern);

  // 3: the top line.
  crt.GotoXY(1, 1);
  Colours(crt, kBlack, kLightGrey);
  std::string top(kTitleText);
  top += kBar;
  top += " Connect : " + rs.ConnectText;
  // Padded to 79 characters, so a short top line still covers the shaded row.
  if (top.size() < 79) top.resize(79, ' ');
  crt.Write(top);

  // 4: the bottom line, exactly 80 characters, so row 24 fills without a
  // scroll. The multitasker name is 12 characters; it is held to that.
  std::string multitasker = rs.MultitaskerName;
  multitasker.resize(12, ' ');
  std::string bottom = "   Morvex Version ";
  bottom += kVersionText;
  bottom += kBar;
  bottom += " Press \"ESC\" to Abort ";
  bottom += kBar;
  bottom += " Multitasker : " + multitasker + "  ";
  crt.GotoXY(1, 24);
  crt.Write(bottom);
  crt.Write(" ");

  // 5: the mode line; the transfer log starts afresh here.
  const std::string mode_line = ModeLine(rs);
  common::LogLine(s.platform.dos, "", true, rs.DosVerify == 1);

  // 6: the extra-information window.
  FrameWindow(crt, 4, 3, 76, 6, 15, 14, "  Extra Information  ");
  Colours(crt, kLightGrey, kBlue);
  std::string row4 = mode_line;
  row4.resize(71, ' ');
  PutAt(crt, 5, 4, row4);
  PutAt(crt, 5, 5, std::string(71, ' '));

  // 7: the status window and its frame.
  Colours(crt, kBlack, kBlue);
  // ClrScr inside this window fills only the status area with the blue background.
  crt.Window(kStatusWindowLeft, kStatusWindowTop, kStatusWindowRight, kStatusWindowBottom);
  crt.ClrScr();
  FrameWindow(crt, 4, 8, 76, 22, 15, 14, " Transfer Status ");

  // 8: labels, start texts, indicator panel, bar box, empty bar.
  DrawLabels(s);
  DrawIndicatorPanel(crt);
  DrawBarBox(crt);
  ClearBar(crt);
}

void FileCallback(const StatusScreen& s) {
  platform::Crt& crt = s.platform.crt;
  protocol::TransferStatus& st = s.status;
  // Copied before WriteMessage clears st.Message, because LogFileStart needs the text afterwards.
  const std::string message = LogMode(s) ? st.Message : std::string();

  crt.HighVideo();
  crt.TextColor(kYellow);
  PutAt(crt, 6, 2, s.settings.SendMode ? "Sending......:" : "Getting......:");
  crt.TextColor(kWhite);
  PutAt(crt, 20, 2, std::string(33, ' '));
  PutAt(crt, 20, 2, st.DisplayName);
  crt.TextColor(kYellow);
  crt.Write("   (");
  crt.TextColor(kWhite);
  switch (st.FileMode) {
    case protocol::kFileNew:
      crt.Write(" New File ");
      break;
    case protocol::kFileResumed:
      crt.Write(" Recover File ");
      break;
    case protocol::kFileSkipped:
      crt.Write(" Next File ");
      break;
    default:
      break;
  }
  crt.TextColor(kYellow);
  crt.Write(")");
  crt.TextColor(kWhite);

  // Clamping must come before position and the bar use the offsets.
  ClampOffsets(st);
  PutAt(crt, 20, 3, st.CheckName);
  if (st.FileMode == protocol::kFileSkipped) {
    PutAt(crt, 20, 4, "00:00  ");
  } else {
    PutAt(crt, 20, 4, MinutesSeconds(st.EstimatedSeconds));
  }
  PutAt(crt, 20, 5, "00:00");
  crt.GotoXY(20, 6);
  crt.WriteNumber(st.ErrorCount);
  crt.GotoXY(40, 7);
  crt.WriteNumber(st.TotalSize, 7);
  const std::int32_t position = Sum32(std::int64_t{st.StartOffset} + st.BytesMoved);
  crt.GotoXY(40, 8);
  crt.WriteNumber(position, 7);
  ShowBar(crt, st.TotalSize, position, kBarHeight, false);
  ShowPercent(crt, st.TotalSize, position);
  WriteMessage(crt, st, false);
  crt.LowVideo();

  // The log line comes after the screen update, using the message copied earlier.
  if (LogMode(s)) LogFileStart(s, message);
}

void ProgressCallback(const StatusScreen& s) {
  platform::Crt& crt = s.platform.crt;
  protocol::TransferStatus& st = s.status;
  ThroughputState& flags = s.state.throughput;
  const std::string message = LogMode(s) ? st.Message : std::string();

  ReadThroughputChoice(s.platform.dos, s.settings.ControlFilePath, flags);
  std::int32_t rate_bps = common::ConvertNumber(common::ConnectParam(s.platform.dos));
  // The rate comes from the connect parameter, falling back to the line rate when that converts to
  // 0.
  if (rate_bps == 0) rate_bps = s.settings.LineRate;
  const Throughput t = ComputeThroughput(s.platform.Ticks(), st.StartTick, st.BytesMoved, rate_bps);

  crt.HighVideo();
  PutAt(crt, 20, 5, MinutesSeconds(t.ElapsedSeconds));
  crt.GotoXY(20, 6);
  crt.WriteNumber(st.ErrorCount);
  crt.GotoXY(42, 4);
  crt.WriteNumber(st.BlockLength, 5);
  crt.GotoXY(42, 5);
  if (flags.BFlag) {
    crt.WriteNumber(t.Bps, 5);
  } else if (flags.CFlag) {
    crt.WriteNumber(t.Cps, 5);
  } else {
    crt.WriteNumber(t.Efficiency, 5);
  }
  ClampOffsets(st);
  const std::int32_t position = Sum32(std::int64_t{st.StartOffset} + st.BytesMoved);
  crt.GotoXY(40, 8);
  crt.WriteNumber(position, 7);
  crt.GotoXY(40, 9);
  // Remaining bytes: size minus the start offset minus the bytes moved, wrapped to 32 bits.
  crt.WriteNumber(Sum32(std::int64_t{st.TotalSize} - st.StartOffset - st.BytesMoved), 7);
  ShowBar(crt, st.TotalSize, position, kBarHeight, false);
  ShowPercent(crt, st.TotalSize, position);
  WriteMessage(crt, st, true);
  crt.LowVideo();

  if (LogMode(s)) LogProgress(s, t, message);
}

// These Program overloads let the transfer context's lambdas work with nothing but the Program.
void DrawStatusScreen(run::Program& program) {
  DrawStatusScreen(ViewOf(program));
}
void FileCallback(run::Program& program) {
  FileCallback(ViewOf(program));
}
void ProgressCallback(run::Program& program) {
  ProgressCallback(ViewOf(program));
}

namespace {

// The receiver closes each file after its last block without another
// progress call: the position it reached is taken here, so that the next
// file's start, or the run's end, sees whether it reached its end.
void NoteClosedFile(run::Program& program) {
  if (!program.screen.log_mode.value_or(false)) return;
  LogModeState& log = program.screen.log;
  const protocol::TransferStatus& st = program.status;
  // Counts only while the file being closed is still the one followed.
  if (!log.file_active || st.DisplayName != log.file_name) return;
  const std::int32_t position = Sum32(std::int64_t{st.StartOffset} + st.BytesMoved);
  if (position > log.position) log.position = position;
}

}  // namespace

void LogRunEnd(run::Program& program, int level) {
  StatusScreenState& state = program.screen;
  if (!state.log_mode.value_or(false)) return;
  LogModeState& log = state.log;
  // A file still followed at the run's end has had no end line yet.
  if (log.file_active) {
    // Why it stopped: an abort or timeout of the run's end, else the last
    // message the protocol left, else the last one shown while it moved.
    std::string why = log.end_reason;
    if (why.empty()) why = Reason(program.status.Message);
    if (why.empty() || why == kCompletedMessage) why = log.reason;
    LogFileEnd(state, program.settings.PortDigit,
               level == 0 && ReachedEnd(log) ? FileEnd::kComplete : FileEnd::kFailed, why);
  }
  // In log mode, this line is written on every run's end.
  EmitLogLine(state, program.settings.PortDigit,
              "run ended with exit level " + std::to_string(level));
}

// The lambdas hold references to the Program and its Crt, so both must outlive the transfer
// context's use of the callbacks.
void AttachStatusCallbacks(run::Program& program) {
  protocol::TransferContext& ctx = program.transfer;
  platform::Crt& crt = program.platform.crt;
  ctx.FileCallback = [&program] { FileCallback(program); };
  ctx.ProgressCallback = [&program] { ProgressCallback(program); };
  ctx.ClearBarCallback = [&crt] { ClearBar(crt); };
  ctx.FillBarCallback = [&program, &crt] {
    FillBar(crt);
    // FillBar runs at a file's close, so it is also where the receiver's last position is taken
    // for the log.
    NoteClosedFile(program);
  };
  ctx.MarkBarCallback = [&crt](std::int32_t size, std::int32_t position) {
    ShowBar(crt, size, position, kBarHeight, true);
  };
}

}  // namespace mx::screen
