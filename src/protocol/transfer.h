// The two records the protocol layers share for a whole run:
// TransferContext (link settings and per-run protocol state) and
// TransferStatus (the counters and texts the status display reads).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "protocol/wire.h"

namespace mx::platform {
class Platform;
}
namespace mx::serial {
class ComDriver;
}

namespace mx::protocol {

// Written by the protocol, read by the status callbacks, which redraw from it.
struct TransferStatus {
  std::string DisplayName;             // up to 255
  std::int32_t TotalSize = 0;          // file length in bytes
  std::int32_t StartOffset = 0;        // position this transfer started from
  std::int32_t BytesMoved = 0;         // current position - StartOffset
  std::uint32_t StartTick = 0;         // tick count when the data phase began
  std::uint16_t EstimatedSeconds = 0;  // expected transfer time
  std::uint16_t BlockLength = 0;       // current (sender) or last (receiver) block
  std::uint16_t ErrorCount = 0;        // errors of the current file
  std::uint8_t FileMode = 0;           // 0 new, 1 resumed, 2 skipped
  std::string CheckName;               // "PTK" during a transfer
  std::string Message;                 // latest message; the callback empties it
};

// File modes of TransferStatus::FileMode.
inline constexpr std::uint8_t kFileNew = 0;
inline constexpr std::uint8_t kFileResumed = 1;
inline constexpr std::uint8_t kFileSkipped = 2;

inline constexpr std::size_t kDiskBufferSize = 32768;

// One per run. The entry operations set Port, LineRate and RxTimeout; the
// sessions and the file store keep the rest.
struct TransferContext {
  TransferContext(platform::Platform& platform_in, serial::ComDriver& com_in,
                  TransferStatus& status_in)
      : platform(platform_in), com(com_in), status(status_in), DiskBuffer(kDiskBufferSize) {}
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  platform::Platform& platform;
  serial::ComDriver& com;
  TransferStatus& status;

  // Upper-layer actions; each is called only when set.
  std::function<void()> FileCallback;
  std::function<void()> ProgressCallback;
  std::function<void()> ClearBarCallback;  // empty progress bar (file opened or created)
  std::function<void()> FillBarCallback;   // full progress bar (received file closed)
  // The red error mark at position/size of the progress bar.
  std::function<void(std::int32_t size, std::int32_t position)> MarkBarCallback;
  // The abort's message and its level box as one plain line each, for a
  // screen that nobody sees (title and text as the screen words them).
  std::function<void(std::string_view title, std::string_view text)> PlainEndCallback;

  std::string PortText;         // the port character of the command line
  std::string ControlFilePath;  // home directory + "MORVEX" + port + ".CTL"
  std::string ConnectText;      // the -C value ("0" when absent)
  bool DosVerify = false;       // flush received files to stable storage before closing

  // --- link ---
  Dialect dialect = Dialect::kMorvex;
  // What the senders escape: the dialect's set (for the standard dialect,
  // the receiver's ZRINIT may ask for control characters as well).
  const EscapeTable* TxEscapes = &kEscapeTable;
  // The receiver cannot check CRC-32 (a standard ZRINIT without its flag):
  // binary headers go out as 'A' and subpackets with a 16-bit check.
  bool TxCrc16 = false;
  std::uint16_t Port = 0;                            // driver handle 1..8
  std::int32_t LineRate = 0;                         // bits per second
  std::uint16_t RxTimeout = kDefaultRxTimeoutTicks;  // ticks
  std::int16_t DataPhase = 0;  // 10 while data flows; <= 0: next subpacket starts the clock

  // --- headers ---
  std::array<std::uint8_t, 4> RxHeader{};
  std::int32_t RxPos = 0;
  std::array<std::uint8_t, 4> TxHeader{};
  // The last header had a 16-bit check (a standard 'A' binary header or a
  // hex header): the subpackets that follow carry one too. Only the
  // standard dialect reads subpackets so.
  bool RxCrc16 = false;

  // --- subpackets ---
  std::uint16_t RxCount = 0;  // data bytes stored by the last ReceiveSubpacket

  // --- receiver ---
  std::array<std::uint8_t, kMaxZmodemSubpacket> RxBuffer{};
  std::array<std::uint8_t, kAttnSize> AttnBuffer{};
  std::uint8_t RinitType = ZRINIT;
  std::uint8_t ResumeAllowed = 0;
  std::string RxDir;     // empty or ending with a backslash
  std::string FileName;  // offered file, upper case, no drive or directory
  std::int32_t FileSize = 0;
  platform::DosDateTime FileTime = 0;
  std::int32_t RxStartPos = 0;

  // --- sender ---
  std::int32_t TxPos = 0;
  std::array<std::uint8_t, kMaxSubpacket> TxBuffer{};
  std::uint16_t InfoLength = 0;
  std::uint16_t RxBufSize = 0;  // receiver's buffer length from ZRINIT (0: no limit)

  // --- file store ---
  std::unique_ptr<platform::DosFile> RxFile;
  std::unique_ptr<platform::DosFile> TxFile;
  std::vector<std::uint8_t> DiskBuffer;  // kDiskBufferSize bytes, allocated once
  std::uint16_t DiskBufferCount = 0;     // 0..32767
  std::string DiskBufferOn;              // the "MBDSK=" character; "1" turns it on
  std::uint16_t StoreSettingsRead = 0;   // 0 until the first WriteBlock read the setting
};

}  // namespace mx::protocol
