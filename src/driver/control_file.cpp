#include "driver/control_file.h"

#include "common/run_params.h"
#include "ends/fatal.h"
#include "run/program.h"

namespace mx::driver {
namespace {

constexpr std::string_view kDownloadPathKey = "DOWNLOAD_PATH=";
constexpr std::size_t kDownloadPathWidth = 80;
// Far beyond any host path: how much of a line is read to see whether it fits.
constexpr std::size_t kLongestLineRead = 65536;

}  // namespace

void ReadControlFile(run::Program& program) {
  run::RunSettings& settings = program.settings;
  settings.ShowCps = false;
  settings.ShowBps = false;
  settings.BiosScreen = false;
  settings.Locked = false;
  const auto lines = common::ReadControlLines(program.platform.dos, settings.ControlFilePath);
  ApplyControlLines(lines.value_or(std::vector<std::string>{}), settings);
  program.platform.crt.SetDirectVideo(!settings.BiosScreen);
  program.transfer.DosVerify = settings.DosVerify == 1;
}

std::string DownloadDirectory(run::Program& program, const std::string& receive_dir) {
  // The line that gives the path, read beyond the file's line length: a
  // path cut to fit it would name another directory.
  const auto whole = common::ReadControlLines(program.platform.dos,
                                              program.settings.ControlFilePath, kLongestLineRead);
  const auto line =
      whole ? common::ControlValue(*whole, kDownloadPathKey, kLongestLineRead) : std::nullopt;
  if (line && kDownloadPathKey.size() + line->size() > common::kControlLineLength) {
    ends::ErrorBox(program, " DOWNLOAD_PATH= is longer than its 80-character line ",
                   " Control File Error ");
  }
  const auto value = common::ReadControlValue(
      program.platform.dos, program.settings.ControlFilePath, kDownloadPathKey, kDownloadPathWidth);
  if (!value || value->empty()) return ".";
  if (*value == "non" || *value == "NON") return receive_dir;
  return *value;
}

void SendRemoteLine(run::Program& program, std::string_view text) {
  const std::uint16_t handle = program.settings.PortHandle;
  if (!program.com.ComCarrier(handle)) return;
  for (const char ch : text) program.com.ComPutByte(handle, static_cast<std::uint8_t>(ch));
  program.platform.DelayMs(220);
  program.com.ComPutByte(handle, 0x0A);
  program.com.ComPutByte(handle, 0x0D);
}

void VersionCheck(run::Program& program) {
  if (program.settings.CtlVersion == kCtlVersion) return;
  platform::Crt& crt = program.platform.crt;
  crt.TextColor(15);
  crt.TextBackground(0);
  crt.GotoXY(1, 1);
  const std::vector<std::string> lines = VersionWarningLines();
  for (const std::string& line : lines) crt.WriteLn(line);
  // Thirteen CAN and a NUL stop the transfer the remote side may have begun.
  SendRemoteLine(program, std::string(13, '\x18') + std::string(1, '\0'));
  program.platform.DelayMs(8000);
  for (const std::string& line : lines) SendRemoteLine(program, line);
  program.com.ComClose(program.settings.PortHandle);
  program.settings.PortHandle = 0;
  program.platform.DelayMs(5000);
  ends::ErrorBox(program, "              Wrong \"MORVEXX.CTL\" File, Use \"MORVEX SETUP\"  ",
                 " Old Morvexx.ctl Version ");
}

}  // namespace mx::driver
