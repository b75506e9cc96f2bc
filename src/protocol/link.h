// The bottom layer of the protocol: byte reads under a tick deadline, sends
// with a bounded wait for CTS, the cancel sequence, the attention string, the
// status word and indicator panel, and the fatal abort of a transfer. Every
// operation acts on TransferContext::Port through the serial driver; every
// wait passes through the platform's idle step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/transfer.h"

namespace mx::protocol {

// A deadline has passed when the tick count is strictly greater than it,
// compared as a signed 32-bit difference.
constexpr bool DeadlinePassed(std::uint32_t now_ticks, std::uint32_t deadline_ticks) {
  return static_cast<std::int32_t>(now_ticks - deadline_ticks) > 0;
}

// One byte within `ticks` ticks: 0..255, LinkTimeout or LinkNoCarrier. A byte
// already in the ring is returned without a carrier test.
int ReadByteTimed(TransferContext& ctx, std::uint16_t ticks);
// One byte within RxTimeout ticks; every byte value is data.
int ReadByte(TransferContext& ctx);
// As ReadByte, but XON and XOFF (17, 19) are dropped without extending the
// deadline.
int ReadByteSkipFlow(TransferContext& ctx);

// Sends one byte after waiting at most 180 ticks for the transmitter and CTS;
// after that it sends anyway.
void SendByte(TransferContext& ctx, std::uint8_t byte);
// The bytes in order, each with SendByte's wait: a frame built in memory
// goes out in one call.
void SendBytes(TransferContext& ctx, std::span<const std::uint8_t> bytes);
// The byte as two lower-case hex digits.
void SendHexByte(TransferContext& ctx, std::uint8_t byte);
// Purges input and sends CAN x10, BS x12, NUL (23 bytes).
void SendCancel(TransferContext& ctx);
// Sends a zero-terminated attention string (at most 2048 bytes are looked
// at): 221 sends a line break, 222 pauses 2000 ms, other bytes go out as
// they are.
void SendAttention(TransferContext& ctx, std::span<const std::uint8_t> buffer);

// A key is waiting and it is Escape; the key is consumed either way.
bool EscapePressed(TransferContext& ctx);

// The one-word protocol status: white, one blank and the word at window
// position (41, 6).
void ShowStatusWord(TransferContext& ctx, std::string_view word);

// The four cells of the status screen's indicator panel (window x 54) and
// their looks.
enum class IndicatorCell : int { kFlow = 3, kDisk = 5, kRead = 7, kFileOp = 9 };
enum class IndicatorLook { kActive, kIdle, kStopped };
// Writes a nine-character word into a cell, then restores white on blue.
void ShowIndicator(TransferContext& ctx, IndicatorCell cell, std::string_view word,
                   IndicatorLook look);

// RTS raised (the peer may send) and "  Flow   " shown.
void ShowFlowOn(TransferContext& ctx);
// "  Buffer " shown and RTS dropped (the peer must pause).
void ShowFlowHold(TransferContext& ctx);

// Purges input, then sends a line break.
void PurgeAndBreak(TransferContext& ctx);

// Tells the peer (BEL, then the cancel sequence), shows the message at the
// message row and ends the run with exit level 1. An empty message shows
// "Morvex: InterAction Abort - IPD            ".
[[noreturn]] void FatalAbort(TransferContext& ctx, std::string_view message);
// The closing screen of a fatal abort, the port closed, exit level 1.
[[noreturn]] void AbortRun(TransferContext& ctx);

}  // namespace mx::protocol
