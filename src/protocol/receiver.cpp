#include "protocol/receiver.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/platform.h"
#include "protocol/entry.h"
#include "protocol/file_store.h"
#include "protocol/header.h"
#include "protocol/link.h"
#include "protocol/subpacket.h"
#include "serial/com.h"

namespace mx::protocol {
namespace {

constexpr int kTries = 10;
constexpr std::int64_t kSpaceMargin = 10240;  // bytes kept free beyond the file

void Call(const std::function<void()>& callback) {
  if (callback) callback();
}

// Bytes of RxBuffer as the last subpacket delivered them: anything at or
// beyond RxCount is left over from an earlier subpacket and reads as zero,
// so a stale digit can never lengthen the length or the date.
std::uint8_t InfoByte(const TransferContext& ctx, std::size_t index) {
  return index < ctx.RxCount ? ctx.RxBuffer[index] : 0;
}

// Deletes everything up to and including the last `separator`.
void StripThrough(std::string& name, char separator) {
  const auto at = name.rfind(separator);
  if (at != std::string::npos) name.erase(0, at + 1);
}

// The received name for messages: control characters shown as "?".
std::string PrintableName(std::string_view name) {
  std::string shown(name);
  for (char& ch : shown) {
    const auto byte = static_cast<std::uint8_t>(ch);
    if (byte < 0x20 || byte == 0x7F) ch = '?';
  }
  return shown;
}

// A new received file: created exclusively, never through a symbolic link,
// so an entry that appeared since the lookup is never overwritten.
bool CreateReceivedFile(TransferContext& ctx, const std::string& path) {
  if (ctx.ClearBarCallback) ctx.ClearBarCallback();
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Make   ", IndicatorLook::kActive);
  ctx.RxFile = ctx.platform.dos.CreateNew(path);
  ctx.DiskBufferCount = 0;
  return ctx.RxFile != nullptr;
}

int LowSpace(TransferContext& ctx) {
  ShowStatusWord(ctx, "DSKLOW  ");
  SendByte(ctx, 5);
  ctx.status.Message = "Morvex: Low at Diskspace        ";
  ctx.status.FileMode = kFileSkipped;
  return kFileSkip;
}

bool EnoughSpace(TransferContext& ctx) {
  ShowStatusWord(ctx, "FREE  ");
  // The whole count, not the wire's 32-bit one: that stops at 2^31 - 1 and
  // would call the disk full for the largest files the protocol carries.
  return FreeBytes(ctx) >= static_cast<std::int64_t>(ctx.status.TotalSize) + kSpaceMargin;
}

// The position a received file may reach: its announced length and one
// block more (a file that grew a little while it was sent), and never past
// what a signed 32-bit position on the wire can say.
std::int64_t ReceiveLimit(std::int32_t announced) {
  return std::min<std::int64_t>(std::int64_t{static_cast<std::uint32_t>(announced)} + kMaxSubpacket,
                                std::numeric_limits<std::int32_t>::max());
}

// The longest data subpacket taken: Morvex's 2048 bytes, or the 8 KiB a
// standard sender may send.
std::uint16_t MaxDataSubpacket(const TransferContext& ctx) {
  return static_cast<std::uint16_t>(ctx.dialect == Dialect::kZmodem ? kMaxZmodemSubpacket
                                                                    : kMaxSubpacket);
}

enum class DataState { kAsk, kHeader, kData, kNext, kFail };

// The data loop of ReceiveFileData after the file was opened.
int ReceiveData(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  int tries = kTries;
  // Counted in 64 bits and held below ReceiveLimit, so no sender can make
  // it wrap.
  std::int64_t pos = ctx.RxStartPos;
  const std::int64_t limit = ReceiveLimit(ctx.FileSize);
  ctx.RxPos = ctx.RxStartPos;
  status.StartOffset = ctx.RxStartPos;
  status.BytesMoved = 0;
  status.EstimatedSeconds = EstimateSeconds(
      static_cast<std::int64_t>(status.TotalSize) - ctx.RxStartPos, ReportedRate(ctx));
  status.Message = "Morvex: Receive Data/" + ctx.PortText + std::string(12, ' ');
  Call(ctx.FileCallback);

  // Takes a good subpacket to disk; false when the write failed, or when
  // the file would run past its announced length by more than one block or
  // past the largest position (the bytes so far stay on disk).
  auto store = [&]() {
    if (pos + ctx.RxCount > limit) {
      status.Message = pos + ctx.RxCount > std::numeric_limits<std::int32_t>::max()
                           ? "Morvex: File too large for the protocol"
                           : "Morvex: File longer than announced";
      ShowStatusWord(ctx, "ERROR  ");
      return false;
    }
    tries = kTries;
    ShowFlowHold(ctx);
    const bool ok = WriteBlock(ctx, ctx.RxFile, ctx.RxBuffer.data(), ctx.RxCount);
    if (!ok) {
      status.Message = "Morvex: Disk write error   ";
      ShowStatusWord(ctx, "ERROR  ");
    }
    ShowFlowOn(ctx);
    pos += ctx.RxCount;
    status.BytesMoved = static_cast<std::int32_t>(pos - status.StartOffset);
    return ok;
  };
  auto progress_position = [&]() {
    return std::to_string(static_cast<std::int64_t>(status.StartOffset) + status.BytesMoved);
  };

  DataState state = DataState::kAsk;
  for (;;) {
    switch (state) {
      case DataState::kAsk:
        StorePos(ctx, static_cast<std::int32_t>(pos));
        SendHexHeader(ctx, ZRPOS, ctx.TxHeader);
        state = DataState::kHeader;
        break;

      case DataState::kHeader: {
        const int c = ReceiveHeader(ctx);
        if (c == ZDATA && ctx.RxPos != pos) {
          --tries;
          ++status.ErrorCount;
          if (tries < 0) {
            state = DataState::kFail;
            break;
          }
          status.Message = "Morvex: Bad Position in file  ";
          SendAttention(ctx, ctx.AttnBuffer);
          state = DataState::kNext;
        } else if (c == ZDATA) {
          state = DataState::kData;
        } else if (c == ZNAK || c == LinkTimeout) {
          ShowStatusWord(ctx, "TIMEOUT ");
          --tries;
          if (tries < 0) {
            state = DataState::kFail;
            break;
          }
          status.BytesMoved = static_cast<std::int32_t>(pos - status.StartOffset);
          state = DataState::kNext;
        } else if (c == ZFILE) {
          // The sender did not see our ZRPOS and offers the file again.
          ctx.DataPhase = 0;
          ReceiveSubpacket(ctx, ctx.RxBuffer.data(), kMaxSubpacket);
          state = DataState::kNext;
        } else if (c == ZEOF) {
          if (ctx.RxPos == pos) return kFileComplete;
          // An end of file at another position: wait for the next header.
        } else if (c == LinkError) {
          ShowStatusWord(ctx, "ERROR ");
          --tries;
          if (tries < 0) {
            state = DataState::kFail;
            break;
          }
          status.BytesMoved = static_cast<std::int32_t>(pos - status.StartOffset);
          SendAttention(ctx, ctx.AttnBuffer);
          state = DataState::kNext;
        } else {
          state = DataState::kFail;
        }
        break;
      }

      case DataState::kData: {
        Call(ctx.ProgressCallback);
        const int r = ReceiveSubpacket(ctx, ctx.RxBuffer.data(), MaxDataSubpacket(ctx));
        status.BlockLength = ctx.RxCount;
        if (r == ZCAN || r == LinkNoCarrier) {
          state = DataState::kFail;
        } else if (r == LinkError) {
          ShowStatusWord(ctx, "ERROR ");
          --tries;
          ++status.ErrorCount;
          status.Message = "Morvex: PTK Error at >" + progress_position();
          if (ctx.MarkBarCallback) {
            ctx.MarkBarCallback(status.TotalSize, status.StartOffset + status.BytesMoved);
          }
          PurgeAndBreak(ctx);
          state = tries < 0 ? DataState::kFail : DataState::kNext;
        } else if (r == LinkTimeout) {
          ShowStatusWord(ctx, "TIMEOUT ");
          --tries;
          ++status.ErrorCount;
          status.Message = "Morvex: Timeout >" + progress_position();
          state = tries < 0 ? DataState::kFail : DataState::kNext;
        } else if (r == GotCrcW || r == GotCrcQ) {
          if (!store()) return -1;
          StorePos(ctx, static_cast<std::int32_t>(pos));
          SendHexHeader(ctx, ZACK, ctx.TxHeader);
          state = r == GotCrcW ? DataState::kHeader : DataState::kData;
        } else if (r == GotCrcG) {
          if (!store()) return -1;
        } else if (r == GotCrcE) {
          if (!store()) return -1;
          state = DataState::kHeader;
        } else {
          state = DataState::kNext;
        }
        break;
      }

      case DataState::kNext:
        Call(ctx.ProgressCallback);
        state = DataState::kAsk;
        break;

      case DataState::kFail:
        Call(ctx.ProgressCallback);
        return -1;
    }
  }
}

// ReceiveFileData; `opened` tells whether AcceptFileHeader opened a file.
int ReceiveOneFile(TransferContext& ctx, bool& opened) {
  const int r = AcceptFileHeader(ctx);
  opened = r == kFileOpen;
  if (r != kFileOpen) {
    if (r == kFileSkip) ctx.RinitType = ZSKIP;
    Call(ctx.FileCallback);
    return r;
  }
  return ReceiveData(ctx);
}

}  // namespace

std::string ConfinedFileName(std::string_view received) {
  std::string name(received);
  for (char& ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  StripThrough(name, ':');
  StripThrough(name, '\\');
  StripThrough(name, '/');
  if (name.empty() || name == "." || name == "..") return {};
  for (char ch : name) {
    const auto byte = static_cast<std::uint8_t>(ch);
    if (byte < 0x20 || byte == 0x7F || ch == '*' || ch == '?') return {};
  }
  return name;
}

int WaitForFile(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  ctx.AttnBuffer.fill(0);
  for (int tries = kTries; tries > 0; --tries) {
    if (!ctx.com.ComCarrier(ctx.Port)) {
      status.Message = "Morvex: Lost carrier          ";
      return -1;
    }
    StorePos(ctx, 0);
    ctx.TxHeader[3] = kRinitFlags;
    SendHexHeader(ctx, ctx.RinitType, ctx.TxHeader);
    if (ctx.RinitType == ZSKIP) ctx.RinitType = ZRINIT;

    // Control frames are answered and the next header read without a new
    // readiness frame; anything unusable costs one try.
    for (bool read_again = true; read_again;) {
      read_again = false;
      const int c = ReceiveHeader(ctx);
      switch (c) {
        case ZFILE: {
          ctx.DataPhase = 0;
          ShowStatusWord(ctx, "FILE   ");
          ctx.ResumeAllowed = ctx.RxHeader[3];
          ctx.RinitType = ZRINIT;
          const int r = ReceiveSubpacket(ctx, ctx.RxBuffer.data(), kMaxSubpacket);
          if (r == GotCrcW) return kFileOffered;
          SendHexHeader(ctx, ZNAK, ctx.TxHeader);
          read_again = true;
          break;
        }
        case ZSINIT: {
          ctx.AttnBuffer.fill(0);
          const int r = ReceiveSubpacket(ctx, ctx.AttnBuffer.data(), kMaxSubpacket);
          SendHexHeader(ctx, r == GotCrcW ? ZACK : ZNAK, ctx.TxHeader);
          read_again = true;
          break;
        }
        case ZCHALLENGE:
          // A standard sender checks the line by asking for its number back.
          if (ctx.dialect != Dialect::kZmodem) break;
          ctx.TxHeader = ctx.RxHeader;
          SendHexHeader(ctx, ZACK, ctx.TxHeader);
          read_again = true;
          break;
        case ZFREECNT:
          ShowStatusWord(ctx, "FREE  ");
          StorePos(ctx, FreeSpace(ctx));
          SendHexHeader(ctx, ZACK, ctx.TxHeader);
          read_again = true;
          break;
        case ZCOMMAND: {
          const int r = ReceiveSubpacket(ctx, ctx.RxBuffer.data(), kMaxSubpacket);
          if (r != GotCrcW) {
            SendHexHeader(ctx, ZNAK, ctx.TxHeader);
            read_again = true;
            break;
          }
          // The command is acknowledged, never carried out.
          StorePos(ctx, 0);
          for (int i = 0; i < 10; ++i) {
            SendHexHeader(ctx, ZCOMPL, ctx.TxHeader);
            if (ReceiveHeader(ctx) == ZFIN) break;
          }
          SendHexHeader(ctx, ZCOMPL, ctx.TxHeader);
          ReceiverFinish(ctx);
          return kSenderDone;
        }
        case ZCOMPL:
        case ZFIN:
          ShowStatusWord(ctx, "CMPL  ");
          return kSenderDone;
        case ZCAN:
        case LinkNoCarrier:
          ShowStatusWord(ctx, "STOP  ");
          return c;
        default:
          break;
      }
    }
  }
  status.Message = "Morvex: Timeout                 ";
  return -1;
}

int AcceptFileHeader(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  ShowHoldCount(ctx, "0     ");
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Wait   ", IndicatorLook::kActive);
  ShowIndicator(ctx, IndicatorCell::kDisk, "  Write  ", IndicatorLook::kIdle);
  ShowIndicator(ctx, IndicatorCell::kFlow, "  Flow   ", IndicatorLook::kIdle);

  // Name, up to the zero byte (255 characters at most).
  std::size_t index = 0;
  std::string received;
  while (index < kMaxSubpacket && InfoByte(ctx, index) != 0 && received.size() < 255) {
    received.push_back(static_cast<char>(InfoByte(ctx, index++)));
  }
  ++index;
  const std::string name = ConfinedFileName(received);
  ctx.FileName = name;
  status.DisplayName = name.empty() ? PrintableName(received) : name;

  // Length, in decimal up to a blank or zero byte. Alongside, the value of
  // an all-digit length without wrapping, to see one that no 32-bit
  // position can carry.
  std::uint32_t length = 0;
  std::uint64_t whole_length = 0;
  bool all_digits = true;
  while (index < kMaxSubpacket && InfoByte(ctx, index) != ' ' && InfoByte(ctx, index) != 0) {
    const std::uint8_t byte = InfoByte(ctx, index++);
    length = length * 10u + static_cast<std::uint32_t>(byte - '0');
    all_digits = all_digits && byte >= '0' && byte <= '9';
    whole_length = std::min<std::uint64_t>(whole_length * 10 + (byte - '0'), kMaxTransferLength);
  }
  ++index;
  ctx.FileSize = static_cast<std::int32_t>(length);
  status.TotalSize = ctx.FileSize;

  // A name that would leave the receive directory, or that no file can
  // carry, is refused like a skipped file: the batch goes on.
  if (name.empty()) {
    status.Message = "Morvex: Unable to create " + PrintableName(received);
    ShowStatusWord(ctx, "ERROR  ");
    status.FileMode = kFileSkipped;
    return kFileSkip;
  }

  // A file of 2^31 bytes or more cannot be carried: it is refused before
  // any data moves, rather than taken under a wrapped length.
  if (all_digits && whole_length >= kMaxTransferLength) {
    status.Message = "Morvex: File too large for the protocol";
    ShowStatusWord(ctx, "ERROR  ");
    return -1;
  }

  if (!EnoughSpace(ctx)) return LowSpace(ctx);
  LogFile(ctx, false, ctx.FileSize, ctx.FileName);
  if (!EnoughSpace(ctx)) return LowSpace(ctx);

  // Date: octal digits.
  std::string date;
  while (index < kMaxSubpacket && InfoByte(ctx, index) >= '0' && InfoByte(ctx, index) <= '7') {
    date.push_back(static_cast<char>(InfoByte(ctx, index++)));
  }
  ++index;
  ctx.FileTime = OctalToDosTime(date);

  // Whether the file exists, and its length, come from the very entry the
  // open or the exclusive create below resolves the name to. An entry that
  // is not a plain regular file (a directory, a device, a symbolic link) is
  // never opened, resumed or replaced; a name that matches several entries
  // differing only in case names none of them.
  const std::string path = ctx.RxDir + ctx.FileName;
  const auto entry = ctx.platform.dos.Entry(path, /*follow_links=*/false);
  if (entry && ((entry->exists && !entry->regular) || entry->ambiguous)) {
    status.Message = "Morvex: Unable to create " + ctx.FileName;
    ShowStatusWord(ctx, "ERROR  ");
    status.FileMode = kFileSkipped;
    return kFileSkip;
  }
  if (entry && entry->exists) {
    const auto have = entry->size;
    if (ctx.ResumeAllowed == kResumeFlag && ctx.FileSize >= 0 &&
        static_cast<std::uint64_t>(ctx.FileSize) > have) {
      ctx.RxStartPos = static_cast<std::int32_t>(have);
      status.StartOffset = ctx.RxStartPos;
      if (!OpenExisting(ctx, ctx.RxFile, path, FileAccess::kReadWrite)) {
        status.Message = "Morvex: Error opening " + ctx.FileName;
        return -1;
      }
      if (!SeekTransferFile(ctx, ctx.RxFile, ctx.RxStartPos)) {
        status.Message = "Morvex: Error Positioning File          ";
        return -1;
      }
      status.FileMode = kFileResumed;
      ShowStatusWord(ctx, "APP   ");
      return kFileOpen;
    }
    // An existing file is never overwritten.
    status.StartOffset = 0;
    status.BytesMoved = 0;
    status.Message = "Morvex: File is already complete ";
    status.FileMode = kFileSkipped;
    ShowStatusWord(ctx, "NEXT   ");
    return kFileSkip;
  }
  // The lookup found nothing: shown as the file store's lookup shows it.
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Stop   ", IndicatorLook::kStopped);

  ShowStatusWord(ctx, "NEW    ");
  ctx.RxStartPos = 0;
  status.StartOffset = 0;
  if (!CreateReceivedFile(ctx, path)) {
    status.Message = "Morvex: Unable to create " + ctx.FileName;
    ShowStatusWord(ctx, "ERROR  ");
    return -1;
  }
  status.FileMode = kFileNew;
  return kFileOpen;
}

int ReceiveFileData(TransferContext& ctx) {
  bool opened = false;
  return ReceiveOneFile(ctx, opened);
}

int ReceiveFiles(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  while (ctx.com.ComCarrier(ctx.Port)) {
    bool opened = false;
    int r = ReceiveOneFile(ctx, opened);
    ShowIndicator(ctx, IndicatorCell::kFileOp, "  Wait   ", IndicatorLook::kActive);
    ShowIndicator(ctx, IndicatorCell::kRead, "  Read   ", IndicatorLook::kIdle);
    ShowIndicator(ctx, IndicatorCell::kDisk, "  Write  ", IndicatorLook::kIdle);
    ShowIndicator(ctx, IndicatorCell::kFlow, "  Flow   ", IndicatorLook::kIdle);
    const bool closed = CloseTransferFile(ctx, ctx.RxFile);
    Call(ctx.FillBarCallback);
    if (opened) {
      SetFileTime(ctx, ctx.RxDir + ctx.FileName, ctx.FileTime);
      // A file whose last bytes did not reach the disk is not complete: the
      // sender and the exit level must learn it. The partial file stays for
      // a later resume.
      if (!closed && r == kFileComplete) {
        status.Message = "Morvex: Disk write error   ";
        ShowStatusWord(ctx, "ERROR  ");
        r = -1;
      }
    }
    if (r != kFileComplete && r != kFileSkip) return r;

    const int c = WaitForFile(ctx);
    if (c == kFileOffered) {
      ShowStatusWord(ctx, "FILE  ");
      ctx.DataPhase = 0;
      status.StartOffset = 0;
      status.BytesMoved = 0;
      status.ErrorCount = 0;
      status.CheckName.clear();
      status.Message.clear();
      status.StartTick = ctx.platform.Ticks();
      status.FileMode = kFileNew;
      Call(ctx.ProgressCallback);
      continue;
    }
    if (c == kSenderDone) {
      ShowStatusWord(ctx, "DONE  ");
      ReceiverFinish(ctx);
      status.Message = "Morvex: File Transfer completed";
      PurgeAndBreak(ctx);
      return 0;
    }
    return -1;
  }
  return -1;
}

void ReceiverFinish(TransferContext& ctx) {
  StorePos(ctx, ctx.RxPos);
  ctx.com.ComPurge(ctx.Port);
  for (int i = 0; i < 4; ++i) {
    SendHexHeader(ctx, ZFIN, ctx.TxHeader);
    const int c = ReadByteTimed(ctx, kPeekTicks);
    if (c == ZCAN || c == LinkTimeout || c == LinkNoCarrier) return;
    ctx.com.ComPurge(ctx.Port);
    if (c == 'O') return;
  }
}

}  // namespace mx::protocol
