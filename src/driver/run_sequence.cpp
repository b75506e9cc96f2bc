/*
 * Carries a run from start-up to its end on the shared run::Program. RunProgram starts the serial
 * driver, exit report and multitasker check, and RunSequence then picks setup, help or a transfer.
 * A transfer reads the home directory and control file, the command line, opens the port, prepares
 * the protocol and status screen, sends or receives, and ends in NormalEnd. Every path ends in
 * Dos::Exit, through NormalEnd, FatalEnd, an error box or an exit with level 0 when there is no
 * port.
 */
#include "driver/run_sequence.h"

#include <string>

#include "common/run_params.h"
#include "diagnostics/exit_report.h"
#include "driver/command_line.h"
#include "driver/control_file.h"
#include "ends/fatal.h"
#include "ends/plain.h"
#include "platform/host_line.h"
#include "protocol/entry.h"
#include "protocol/header.h"
#include "run/program.h"
#include "screen/multitasker.h"
#include "screen/status_screen.h"
#include "screen/windows.h"
#include "setup/batch.h"
#include "setup/setup_dialogue.h"

namespace mx::driver {
namespace {

constexpr std::uint32_t kEndPauseMs = 5;
constexpr std::uint32_t kSearchStepMs = 500;
constexpr std::uint32_t kBbsStartPauseMs = 200;
// The inner width of the error box; ends::ErrorBox also pads its text to 71 columns.
constexpr std::size_t kPortErrorWidth = 71;

void WhiteOnBlack(platform::Crt& crt) {
  crt.TextColor(15);
  crt.TextBackground(0);
}

// Hands the run's settings and the status screen's callbacks to the protocol.
void PrepareTransfer(run::Program& program) {
  protocol::TransferContext& transfer = program.transfer;
  const run::RunSettings& settings = program.settings;
  transfer.PortText = settings.PortDigit;
  transfer.ControlFilePath = settings.ControlFilePath;
  transfer.ConnectText = common::ConnectParam(program.platform.dos);
  // Only a DOS_VER of 1 turns verification on; 0 and -1 both leave it off.
  transfer.DosVerify = settings.DosVerify == 1;
  transfer.Port = settings.PortHandle;
  transfer.LineRate = settings.LineRate;
  // The port's line spec says which ZMODEM the session speaks.
  std::string error;
  const auto spec =
      platform::ParseLineSpec(program.platform.dos.GetEnv("MXCOM" + settings.PortDigit), &error);
  // A line spec that fails to parse, or that has no zmodem option, gives the kMorvex dialect.
  protocol::SetDialect(
      transfer, spec && spec->zmodem ? protocol::Dialect::kZmodem : protocol::Dialect::kMorvex);
  screen::AttachStatusCallbacks(program);
  // The callback holds a reference to program, which also owns the transfer context that stores
  // it.
  transfer.PlainEndCallback = [&program](std::string_view title, std::string_view text) {
    ends::PlainEnd(program, title, text);
  };
}

[[noreturn]] void TransferRun(run::Program& program) {
  platform::Platform& platform = program.platform;
  platform::Crt& crt = platform.crt;
  run::RunSettings& settings = program.settings;

  WhiteOnBlack(crt);
  crt.ClrScr();
  // HomeDirectoryOrBox and ErrorBox never return on failure, so a missing home directory or
  // MORVEX.EXE stops the run here with level 1.
  settings.HomeDir = HomeDirectoryOrBox(program);
  if (!common::FileExists(platform.dos, settings.HomeDir + "MORVEX.EXE")) {
    ends::ErrorBox(program, "  -) MORVEX.EXE (- NOT found in the MSE Environment!  ", "");
  }
  settings.ControlFilePath = common::ControlFilePath(settings.HomeDir, settings.PortDigit);
  // A port without a control file is set up before it is used.
  if (!common::FileExists(platform.dos, settings.ControlFilePath)) {
    // SetupRun never returns, so a port without a control file never reaches ReadControlFile.
    settings.SetupMode = true;
    SetupRun(program);
  }

  // PortSetUp uses the RingSize and overrides from the control file, so it must come after both
  // reads.
  ReadControlFile(program);
  crt.ClrScr();
  ParseCommandLine(program);
  PortSetUp(program);
  VersionCheck(program);

  // The transfer context and status screen are filled only after the port handle and line rate are
  // final.
  PrepareTransfer(program);
  screen::DrawStatusScreen(program);

  if (settings.SendMode) {
    crt.TextColor(14);
    crt.TextBackground(1);
    if (BbsStartWanted(settings.BbsStartMode)) BbsStart(program, settings.BbsStartMode);
    // More than four parameters means more files after the fourth position, as the usage text
    // allows for a send.
    if (platform.dos.ParamCount() > 4) {
      setup::SendArgumentList(program, 4, settings.HeaderRetries, settings.DropDtr);
    }
    if (!settings.TransferArg.empty() && settings.TransferArg[0] == '@') {
      setup::SendControlFile(program, settings.TransferArg, settings.DropDtr);
    }
    setup::SendSingleArgument(program, settings.TransferArg, settings.HeaderRetries);
  } else {
    // An empty receive directory stands for the current one. DownloadDirectory resolves it only
    // after the start bytes have gone out.
    if (settings.ReceiveDir.empty()) settings.ReceiveDir = ".";
    if (BbsStartWanted(settings.BbsStartMode)) BbsStart(program, settings.BbsStartMode);
    settings.ReceiveDir = DownloadDirectory(program, settings.ReceiveDir);
    settings.DownloadPath = settings.ReceiveDir;
    settings.TransferOk = protocol::ReceiveBatch(program.transfer, settings.ReceiveDir,
                                                 settings.LineRate, settings.PortHandle);
  }
  // NormalEnd reads TransferOk to choose between the level-0 box and the fatal end.
  NormalEnd(program);
}

// The port and why it failed, whole: the box cuts it to its 71 columns, the
// plain line and standard error keep all of it, since the end of a reason
// ("in use by another program", a lock file's name) is often what matters.
std::string PortOpenFailure(run::Program& program, std::uint16_t base, std::uint16_t irq) {
  std::string reason = program.com.LastOpenError();
  if (reason.empty()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string address = "$";
    // Takes four hex digits, from the top nibble down. A base of 0x3F8 reads $03F8, which gives
    // "no UART answers at $03F8, IRQ 4" when irq is 4.
    for (int shift = 12; shift >= 0; shift -= 4) address += kHex[(base >> shift) & 0xF];
    reason = "no UART answers at " + address + ", IRQ " + std::to_string(irq);
  }
  return " COM" + program.settings.PortDigit + " not opened: " + reason + " ";
}

std::string PortErrorBoxText(const std::string& failure) {
  if (failure.size() <= kPortErrorWidth) return failure;
  // A 90-character failure becomes its first 70 characters and a space, exactly 71 in all. Shorter
  // failures are left for ErrorBox to pad.
  return failure.substr(0, kPortErrorWidth - 1) + " ";
}

}  // namespace

std::string HomeDirectoryOrBox(run::Program& program) {
  const auto home = common::HomeDirectory(program.platform.dos);
  // ErrorBox never returns, so *home is read only when a home directory was found.
  if (!home) {
    ends::ErrorBox(program, " SET MSE=<PATH> Not found, Read the Documentation for details! ", "");
  }
  return *home;
}

void PreSetupCheck(run::Program& program) {
  platform::Platform& platform = program.platform;
  platform::Crt& crt = platform.crt;
  run::RunSettings& settings = program.settings;

  crt.ClrScr();
  screen::SetupHeader(crt, false, true);
  crt.GotoXY(1, 23);
  // The caption is 56 columns wide, so the ten bar cells start at column 57. The loop below
  // overwrites one cell of columns 57 to 66 every 500 ms, 5 s in all.
  crt.Write(kSearchCaption);
  crt.TextColor(14);
  crt.Write(std::string(10, '\xB0'));
  crt.TextColor(7);
  for (int i = 1; i <= 10; ++i) {
    platform.DelayMs(kSearchStepMs);
    crt.GotoXY(56 + i, 23);
    crt.WriteChar('\xB2');
  }

  crt.ClrScr();
  settings.HomeDir = HomeDirectoryOrBox(program);
  settings.ControlFilePath = common::ControlFilePath(settings.HomeDir, settings.PortDigit);

  screen::SetupHeader(crt, true, true);
  crt.TextBackground(1);
  screen::FrameWindow(crt, 3, 6, 72, 18, 11, 15, " Result from search ");
  // Blanks columns 4 to 71 of rows 7 to 17, the inside of the frame drawn from column 3 to column
  // 72.
  for (int row = 7; row <= 17; ++row) {
    crt.GotoXY(4, row);
    crt.Write(std::string(68, ' '));
  }
  crt.TextColor(15);
  crt.GotoXY(4, 8);
  crt.Write("  MSE Environment Found, MSE=" + settings.HomeDir);
  crt.GotoXY(4, 11);
  if (common::FileExists(platform.dos, settings.ControlFilePath)) {
    crt.Write("  MORVEX" + settings.PortDigit + ".CTL .... OK ..... Found, EXIST!");
  } else {
    crt.Write("  MORVEX" + settings.PortDigit + ".CTL .... NOT .... Found!");
  }
  crt.GotoXY(4, 12);
  if (common::FileExists(platform.dos, settings.HomeDir + "MORVEX.EXE")) {
    crt.Write("  MORVEX.EXE ..... OK ..... Found, EXIST!");
  } else {
    crt.Write("  MORVEX.EXE ..... NOT .... Found!");
  }
  crt.GotoXY(4, 16);
  crt.Write("  Based on the results above, do you want proceed <Y/n) >");
  const std::string answer = crt.ReadLine();
  // Only N or n stops the setup; an empty answer or any other text goes on.
  if (answer == "N" || answer == "n") {
    ends::ErrorBox(program, "                     Setup Aborted on Users Request ",
                   " Morvex Setup ");
  }
  crt.TextBackground(0);
}

void SetupRun(run::Program& program) {
  PreSetupCheck(program);
  setup::SetupDialogue(program, program.settings.ControlFilePath, program.settings.PortDigit);
}

void HelpRun(run::Program& program) {
  screen::HelpWindows(program.platform);
  program.platform.crt.SetCursorShape(platform::CursorShape::kNormal);
  program.platform.crt.ClrScr();
  ends::FatalEnd(program);
}

void PortSetUp(run::Program& program) {
  run::RunSettings& settings = program.settings;
  serial::ComDriver& com = program.com;
  settings.PortHandle = 0;
  // A ComPort outside 1 to 8 leaves the handle at 0, and the run then exits with level 0 below
  // without using any line.
  if (settings.ComPort >= 1 && settings.ComPort <= 8) {
    const auto& port = serial::DefaultPorts[settings.ComPort];
    const std::uint16_t base = ApplyOverride(settings.BaseOverride, port.base);
    const std::uint16_t irq = ApplyOverride(settings.IrqOverride, port.irq);
    // The chosen base and IRQ are stored before the open, so they stay known even when it fails.
    settings.PortBase = base;
    settings.PortIrq = irq;
    settings.PortHandle = com.ComOpen(base, irq, settings.RingSize);
    // A port the user named that cannot be opened is a failed transfer, not
    // the silent success of a local run without a port.
    if (settings.PortHandle == 0) {
      const std::string failure = PortOpenFailure(program, base, irq);
      ends::ErrorBox(program, PortErrorBoxText(failure), " Communication Port Error ", failure);
    }
  }
  if (settings.PortHandle == 0) program.platform.dos.Exit(0);
  // A rate under 75, such as -B0 gives, is replaced by the rate the port already has.
  if (settings.LineRate < 75) settings.LineRate = com.ComGetRate(settings.PortHandle);
  const std::uint16_t handle = settings.PortHandle;
  com.ComSetLine(handle, settings.LineRate, 0, 1, 8);
  com.ComDropDtr(handle, false);
  com.ComDropRts(handle, false);
  com.ComSetFlowMask(handle, 2);
  com.ComSetTxMask(handle, 16);
}

bool BbsStartWanted(std::string_view mode) {
  // The test is case-sensitive, so Off or oFF still ask for the start bytes.
  return mode != "off" && mode != "OFF" && !mode.empty();
}

void BbsStart(run::Program& program, std::string_view mode) {
  const std::uint16_t handle = program.settings.PortHandle;
  // Without carrier nothing is sent; PlainEnd records the reason, then FatalEnd exits with level
  // 1.
  if (!program.com.ComCarrier(handle)) {
    platform::Crt& crt = program.platform.crt;
    crt.TextColor(15);
    crt.GotoXY(20, 11);
    crt.Write("Morvex: Lost carrier             ");
    ends::PlainEnd(program, "BBS start", "Lost carrier");
    ends::FatalEnd(program);
  }
  if (mode == "SE") program.com.ComPutByte(handle, 0x53);
  program.com.ComPutByte(handle, 0x0A);
  program.com.ComPutByte(handle, 0x0D);
  program.platform.DelayMs(kBbsStartPauseMs);
}

void NormalEnd(run::Program& program) {
  platform::Platform& platform = program.platform;
  platform::Crt& crt = platform.crt;
  run::RunSettings& settings = program.settings;
  const std::uint16_t handle = settings.PortHandle;

  // The line is purged and sent a break before the screen is reset, for a good transfer and a
  // failed one alike.
  platform.DelayMs(kEndPauseMs);
  program.com.ComPurge(handle);
  program.com.ComSendBreak(handle);
  crt.ClrScr();
  WhiteOnBlack(crt);
  crt.Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  crt.GotoXY(1, 25);
  // FatalEnd never returns, so the steps below run only after a successful transfer. KeepLog lets
  // a send batch keep the log lines of files that went out.
  if (!settings.TransferOk) ends::FatalEnd(program, settings.KeepLog);
  WhiteOnBlack(crt);
  if (settings.DropDtr) program.com.ComDropDtr(handle, true);
  crt.SetCursorShape(platform::CursorShape::kNormal);
  crt.ClrScr();
  program.com.ComClose(handle);
  // The handle is zeroed after closing, so nothing later sees the port as still open.
  settings.PortHandle = 0;
  ends::LevelBox(program, 0);
  WhiteOnBlack(crt);
  platform.dos.Exit(0);
}

void RunSequence(run::Program& program) {
  platform::Platform& platform = program.platform;
  run::RunSettings& settings = program.settings;
  WhiteOnBlack(platform.crt);

  // SetupRun never returns, so only kNone goes on to the port parameter.
  switch (DetectSetup(platform.dos, settings.PortDigit)) {
    case SetupRequest::kMissingPort:
      SetupWithoutPort(program);
    case SetupRequest::kSetup:
      settings.SetupMode = true;
      SetupRun(program);
    case SetupRequest::kNone:
      break;
  }
  settings.PortDigit = PortParam(program);
  // An empty port parameter shows the help pages, and HelpRun never returns.
  if (settings.PortDigit.empty()) HelpRun(program);
  TransferRun(program);
}

void RunProgram(run::Program& program) {
  // The serial driver registers its own exit step first, so the exit report
  // runs before the port is shut down.
  program.com.ComInit();
  diagnostics::RegisterExitReport(program);
  program.settings.MultitaskerName = screen::MultitaskerStartup(program.platform.bios);
  RunSequence(program);
}

}  // namespace mx::driver
