// The one record of a run's settings and the objects one run owns.
#pragma once

#include <cstdint>
#include <string>

namespace mx::platform {
class Platform;
}
namespace mx::serial {
class ComDriver;
}

namespace mx::run {

// Filled by the command line and the control file; read by every later step.
struct RunSettings {
  bool SetupMode = false;
  std::string PortDigit;  // 1 character
  std::uint16_t ComPort = 0;
  std::uint16_t PortHandle = 0;
  // The base address and IRQ line the port is opened with: the port's
  // defaults after the control file's overrides; 0 while no port is named.
  std::uint16_t PortBase = 0;
  std::uint16_t PortIrq = 0;
  bool SendMode = false;
  char ModeLetter = 0;
  bool Locked = false;
  std::int32_t LineRate = 0;
  std::string ConnectText;  // 6
  std::string TransferArg;  // 255
  std::string ReceiveDir;   // 255
  std::string HomeDir;      // 255, ends in a backslash
  std::string ControlFilePath;

  // Control-file settings.
  std::uint16_t RingSize = 0;
  std::int16_t HeaderRetries = 10;
  bool DropDtr = false;
  bool BiosScreen = false;
  bool FifoShown = false;
  int DosVerify = -1;  // 1 on, 0 off, -1 unset
  std::string BbsStartMode;
  std::string CtlVersion;
  bool ShowCps = false;
  bool ShowBps = false;
  std::string BaseOverride;  // empty: absent
  std::string IrqOverride;   // empty: absent
  std::string DownloadPath;
  std::string LockedRateText;  // the "LCK=" value; absent reads as locked at rate 0

  bool TransferOk = false;
  // A send batch that lost files: its level-1 end keeps the transfer log as
  // written, naming the files that went out.
  bool KeepLog = false;

  // "Non Detected", "DESQview    ", "Top/DESQview", "DoubleDOS   ", "Windows/386 ".
  std::string MultitaskerName = "Non Detected";
};

}  // namespace mx::run
