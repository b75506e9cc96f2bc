/*
 * Sends one file to a receiver and ends the session: GetReceiverInit reads the receiver's buffer
 * length and check options, OfferFile repeats ZFILE until a ZRPOS names a start offset, and
 * SendFileData streams data subpackets from TxPos. SendFileData is a state machine that sends a
 * ZDATA header, reads blocks from TxFile into TxBuffer and closes each with an end code. It hands
 * every answer from the receiver to SenderSync, which seeks the file on ZRPOS. The TransferContext
 * carries positions, headers, buffers and status between all of them, and EndSession runs only
 * after the last file.
 */
#include "protocol/sender.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/platform.h"
#include "protocol/file_store.h"
#include "protocol/header.h"
#include "protocol/link.h"
#include "protocol/subpacket.h"
#include "serial/com.h"

namespace mx::protocol {
namespace {

// Headers read by GetReceiverInit before it gives up.
constexpr int kInitTries = 10;
// Timeouts SenderSync tolerates; the eighth returns -1, and other frames do not restore the count.
constexpr int kSyncTimeouts = 7;
constexpr std::uint32_t kOfferPauseMs = 500;
// Floor for the block length after a ZRPOS: 128 / 4 = 32 becomes 64.
constexpr std::uint16_t kMinBlock = 64;

// Callbacks are optional; an empty one is skipped.
void Call(const std::function<void()>& callback) {
  if (callback) callback();
}

bool ByteReady(TransferContext& ctx) {
  return ctx.com.ComByteReady(ctx.Port);
}

enum class DataState { kTop, kSync, kDrain, kHeader, kBlock, kEndOfFile };

// What arrived between blocks: nothing of interest, the start of a header
// or a cancel run (the receiver wants to say something), or a lost carrier.
enum class Peek { kQuiet, kInterrupt, kNoCarrier };

// Consumes every byte already waiting, without blocking beyond the peek ticks; bytes other than
// CAN, ZPAD or a lost carrier are discarded.
Peek PeekAtReceiver(TransferContext& ctx) {
  while (ByteReady(ctx)) {
    const int c = ReadByteTimed(ctx, kPeekTicks);
    if (c == CAN || c == ZPAD) return Peek::kInterrupt;
    if (c == LinkNoCarrier) return Peek::kNoCarrier;
  }
  return Peek::kQuiet;
}

}  // namespace

// Rates from 300 give 256 bytes per 300 bps, capped at 2048: 1200 gives 1024, 2400 and above give
// 2048, below 300 gives 128. A nonzero smaller receiver buffer wins: 1200 with 512 gives 512.
std::uint16_t FirstBlockLength(std::int32_t line_rate, std::uint16_t rx_buf_size) {
  std::int64_t block = 128;
  if (line_rate >= 300) block = std::min<std::int64_t>(2048, 256 * (line_rate / 300));
  if (rx_buf_size > 0 && rx_buf_size < block) block = rx_buf_size;
  return static_cast<std::uint16_t>(block);
}

int GetReceiverInit(TransferContext& ctx) {
  for (int i = 0; i < kInitTries; ++i) {
    const int c = ReceiveHeader(ctx);
    if (c == ZRINIT) {
      // Buffer length, low byte first: bytes 0x00, 0x02 give 512.
      const unsigned length = ctx.RxHeader[0] + 256u * ctx.RxHeader[1];
      // A buffer length beyond a signed 16-bit count is taken as no limit.
      ctx.RxBufSize = length >= 32768 ? 0 : static_cast<std::uint16_t>(length);
      ctx.status.CheckName = "PTK";
      // A standard receiver may ask for every control character escaped,
      // and may not check CRC-32.
      if (ctx.dialect == Dialect::kZmodem) {
        ctx.TxEscapes = (ctx.RxHeader[3] & kRinitEscapeControls) != 0 ? &kZmodemControlEscapeTable
                                                                      : &kZmodemEscapeTable;
        // Without the receiver's CRC-32 flag, subpackets go out with CRC-16.
        ctx.TxCrc16 = (ctx.RxHeader[3] & kRinitCrc32) == 0;
      }
      return 0;
    }
    if (c == ZCHALLENGE) {
      SendHexHeader(ctx, ZACK, ctx.TxHeader);
    } else if (c == ZCOMMAND) {
      // Zero position fields, so the ZRQINIT carries no command flags.
      StorePos(ctx, 0);
      SendHexHeader(ctx, ZRQINIT, ctx.TxHeader);
    } else if (c == ZCAN || c == LinkNoCarrier || c == LinkTimeout) {
      // A timeout ends the wait at once, unlike the other unexpected frames, which each use one of
      // the ten tries.
      return -1;
    } else if (c == ZRQINIT && ctx.RxHeader[3] == ZCOMMAND) {
      // Another sender's command request: no answer.
    } else {
      SendHexHeader(ctx, ZNAK, ctx.TxHeader);
    }
  }
  return -1;
}

int OfferFile(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  ShowStatusWord(ctx, "FILE  ");
  status.ErrorCount = 0;
  status.BytesMoved = 0;
  for (;;) {
    if (EscapePressed(ctx)) FatalAbort(ctx, "Escape Key pressed.          ");
    if (!ctx.com.ComCarrier(ctx.Port)) FatalAbort(ctx, "Carrier Lost.                 ");
    // Position fields zero and byte 3 offering resumption.
    ctx.TxHeader = {0, 0, 0, kResumeFlag};
    SendBinHeader(ctx, ZFILE, ctx.TxHeader);
    SendSubpacket(ctx, CrcEndW, ctx.InfoLength, ctx.TxBuffer.data());
    ctx.platform.DelayMs(kOfferPauseMs);
    // Start of the window in which a single ZRINIT is taken as late rather than as a lost offer.
    const std::uint32_t offered_at = ctx.platform.Ticks();
    int readiness_frames = 0;

    bool offer_again = false;
    while (!offer_again) {
      const int c = ReceiveHeader(ctx);
      switch (c) {
        case ZCAN:
        case LinkNoCarrier:
        case LinkTimeout:
        case ZFIN:
        case ZABORT:
          ShowStatusWord(ctx, "ABORT  ");
          FatalAbort(ctx, "");
        case ZRINIT:
          // Right after the offer the receiver may not have seen it yet: wait
          // for its next frame. A second one in a row, or one long after the
          // offer, says the offer was lost (a damaged header): offer again.
          if (++readiness_frames > 1 || ctx.platform.Ticks() - offered_at > ctx.RxTimeout) {
            offer_again = true;
          }
          break;
        case ZFILECRC:
          // The receiver compares this CRC of the whole file with its own copy; the offer is then
          // repeated.
          StorePos(ctx, static_cast<std::int32_t>(FileCrc32(ctx, *ctx.TxFile)));
          SendHexHeader(ctx, ZFILECRC, ctx.TxHeader);
          offer_again = true;
          break;
        case ZSKIP:
          ShowStatusWord(ctx, "SKIP  ");
          status.Message = "Morvex: Remote Rufused File";
          return 5;
        case ZRPOS:
          ShowStatusWord(ctx, "REWIND  ");
          if (!SeekTransferFile(ctx, ctx.TxFile, ctx.RxPos)) {
            status.Message = "Morvex: File positioning error";
            SendHexHeader(ctx, ZFERR, ctx.TxHeader);
            return -1;
          }
          // A nonzero start offset means the receiver keeps what it already has.
          status.FileMode = ctx.RxPos == 0 ? kFileNew : kFileResumed;
          status.StartOffset = ctx.RxPos;
          Call(ctx.FileCallback);
          // TxPos must match the seeked file before SendFileData builds its first ZDATA header.
          ctx.TxPos = ctx.RxPos;
          return SendFileData(ctx);
        default:
          offer_again = true;
          break;
      }
    }
  }
}

int SendFileData(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  const std::uint16_t block_max = FirstBlockLength(ctx.LineRate, ctx.RxBufSize);
  std::uint16_t block_len = block_max;
  // One block more than this at a reduced length doubles it; starting at 1, two blocks suffice.
  std::int32_t grow_after = 1;
  std::int32_t blocks_since_change = 0;
  // Bytes the receiver can still buffer in this frame; unused when RxBufSize is 0 (no limit).
  std::int32_t window = ctx.RxBufSize;
  std::uint8_t end = CrcEndG;
  status.BlockLength = block_len;

  DataState state = DataState::kTop;
  for (;;) {
    switch (state) {
      case DataState::kTop:
        // Input waiting means the receiver spoke first, so its frame is read before any data is
        // sent.
        state = ByteReady(ctx) ? DataState::kSync : DataState::kHeader;
        break;

      case DataState::kSync: {
        const int c = SenderSync(ctx);
        if (c == ZSKIP) {
          ShowStatusWord(ctx, "Z-SKIP  ");
          return 5;
        }
        if (c == ZACK) {
          state = DataState::kDrain;
        } else if (c == ZRPOS) {
          // SenderSync has repositioned the file: shorten the blocks and
          // wait longer before they grow again.
          ShowStatusWord(ctx, "REWIND  ");
          ++status.ErrorCount;
          // 2048 becomes 512, and grow_after goes from 1 to 18, so 19 blocks pass before it
          // doubles to 1024.
          block_len = static_cast<std::uint16_t>(std::max<int>(block_len / 4, kMinBlock));
          blocks_since_change = 0;
          grow_after = NextGrowAfter(grow_after);
          status.BlockLength = block_len;
          state = DataState::kDrain;
        } else if (c == ZRINIT) {
          return 0;
        } else {
          return -1;
        }
        break;
      }

      case DataState::kDrain:
        switch (PeekAtReceiver(ctx)) {
          case Peek::kInterrupt:
            state = DataState::kSync;
            break;
          case Peek::kNoCarrier:
            ShowStatusWord(ctx, "ERROR  ");
            return -1;
          case Peek::kQuiet:
            state = DataState::kHeader;
            break;
        }
        break;

      case DataState::kHeader:
        // Each ZDATA follows the receiver's answer, so its whole buffer is free again.
        window = ctx.RxBufSize;
        // ZDATA carries TxPos so the receiver can check it against what it has stored.
        StorePos(ctx, ctx.TxPos);
        SendBinHeader(ctx, ZDATA, ctx.TxHeader);
        state = DataState::kBlock;
        break;

      case DataState::kBlock: {
        if (EscapePressed(ctx)) FatalAbort(ctx, "Escape Key pressed.          ");
        if (!ctx.com.ComCarrier(ctx.Port)) FatalAbort(ctx, "Carrier Lost                ");
        ShowFlowHold(ctx);
        std::uint16_t n = 0;
        if (!ReadBlock(ctx, ctx.TxFile, ctx.TxBuffer.data(), block_len, n)) {
          status.Message = "Morvex: Error reading disk ";
          return -1;
        }
        ShowFlowOn(ctx);
        // A short read marks the end of the file; a file ending on a block boundary gets a final
        // read of 0 bytes, sent as an empty CrcEndE subpacket.
        if (n < block_len) {
          end = CrcEndE;
        } else if (ctx.RxBufSize != 0) {
          // With RxBufSize 1024 and 512-byte blocks, the first block leaves 512 (CrcEndG) and the
          // second 0, so it goes with CrcEndW and the sender waits for ZACK.
          window -= n;
          end = window <= 0 ? CrcEndW : CrcEndG;
        } else {
          end = CrcEndG;
        }
        SendSubpacket(ctx, end, n, ctx.TxBuffer.data());
        ctx.TxPos += n;
        ++blocks_since_change;
        // Growth only happens below the first length; at block_max the counter keeps rising
        // unused.
        if (block_len < block_max && blocks_since_change > grow_after) {
          block_len = static_cast<std::uint16_t>(std::min<int>(2 * block_len, block_max));
          blocks_since_change = 0;
        }
        status.BlockLength = block_len;
        status.BytesMoved = ctx.TxPos - status.StartOffset;
        Call(ctx.ProgressCallback);
        if (end == CrcEndW) {
          state = DataState::kSync;
          break;
        }
        const Peek peek = PeekAtReceiver(ctx);
        if (peek == Peek::kInterrupt) {
          // Close the frame with an empty subpacket and hear the receiver.
          SendSubpacket(ctx, CrcEndE, 0, ctx.TxBuffer.data());
          state = DataState::kSync;
          break;
        }
        if (peek == Peek::kNoCarrier) {
          ShowStatusWord(ctx, "ERROR  ");
          return -1;
        }
        // CrcEndE left only for the last block, so the ZEOF follows it.
        state = end == CrcEndG ? DataState::kBlock : DataState::kEndOfFile;
        break;
      }

      case DataState::kEndOfFile: {
        // ZEOF carries the length sent, which the receiver compares with what it wrote.
        StorePos(ctx, ctx.TxPos);
        SendBinHeader(ctx, ZEOF, ctx.TxHeader);
        ShowStatusWord(ctx, "DONE  ");
        const int c = SenderSync(ctx);
        if (c == ZACK) {
          Call(ctx.ProgressCallback);
          // State stays kEndOfFile, so the next pass sends ZEOF again.
          break;  // ZEOF again
        }
        if (c == ZRPOS) {
          // SenderSync has already set TxPos and the file position; the block length is kept as it
          // was.
          state = DataState::kTop;
          break;
        }
        int result = -1;
        if (c == ZRINIT) {
          result = 0;
          status.Message = "Morvex: File Transfer completed";
        } else if (c == ZSKIP) {
          ShowStatusWord(ctx, "SKIP   ");
          result = 5;
          status.Message = "Morvex: Remote Refused File    ";
        }
        Call(ctx.ProgressCallback);
        return result;
      }
    }
  }
}

int SenderSync(TransferContext& ctx) {
  TransferStatus& status = ctx.status;
  int tries = kSyncTimeouts;
  for (;;) {
    const int c = ReceiveHeader(ctx);
    // Anything after the header is dropped so stale bytes do not start the next read.
    ctx.com.ComPurge(ctx.Port);
    if (c == LinkTimeout) {
      if (--tries < 0) {
        status.Message = "Morvex: Timeout         ";
        return -1;
      }
      continue;
    }
    if (c == ZCAN || c == ZABORT || c == ZFIN || c == LinkNoCarrier) {
      ShowStatusWord(ctx, "ABORT  ");
      FatalAbort(ctx, "Remote abort request.    ");
    }
    if (c == ZRPOS) {
      ShowStatusWord(ctx, "REWIND  ");
      if (!SeekTransferFile(ctx, ctx.TxFile, ctx.RxPos)) {
        status.Message = "Morvex: File seek error    ";
        return -1;
      }
      status.Message = "Morvex: PTK Error at >" + std::to_string(ctx.RxPos);
      if (ctx.MarkBarCallback) {
        // The bar is marked at the offset reached before rewinding, not at the new RxPos.
        ctx.MarkBarCallback(status.TotalSize, status.StartOffset + status.BytesMoved);
      }
      ctx.TxPos = ctx.RxPos;
      return ZRPOS;
    }
    if (c == ZSKIP || c == ZRINIT || c == ZACK) {
      ShowStatusWord(ctx, "ACK   ");
      status.Message = "Morvex: Wait for file";
      return c;
    }
    ShowStatusWord(ctx, "NACK  ");
    status.Message = "Morvex: Release Flow Counters";
    // Unknown frames are answered with ZNAK and do not use up the timeout count.
    SendBinHeader(ctx, ZNAK, ctx.TxHeader);
  }
}

void EndSession(TransferContext& ctx) {
  for (;;) {
    StorePos(ctx, ctx.TxPos);
    // ZFIN is repeated for every answer other than the ones below.
    SendBinHeader(ctx, ZFIN, ctx.TxHeader);
    const int c = ReceiveHeader(ctx);
    if (c == ZFIN) {
      // A standard receiver waits for "over and out" before it ends.
      if (ctx.dialect == Dialect::kZmodem) SendBytes(ctx, std::array<std::uint8_t, 2>{'O', 'O'});
      ShowStatusWord(ctx, "END   ");
      ctx.platform.DelayMs(500);
      ctx.com.ComPurge(ctx.Port);
      PurgeAndBreak(ctx);
      return;
    }
    // These end the session quietly without the closing exchange.
    if (c == ZCAN || c == LinkNoCarrier || c == ZFERR || c == LinkTimeout) return;
  }
}

}  // namespace mx::protocol
