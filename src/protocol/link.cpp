/*
 * Implements the link layer by polling the serial driver: reads and sends wait against deadlines
 * built from the platform tick count, with the platform's idle step between polls, while the
 * status and indicator writers set colours and then put white on blue back. A fatal abort runs in
 * a fixed order: FatalAbort sounds BEL, shows its message, reports through PlainEndCallback and
 * sends the cancel sequence. It then hands over to AbortRun, which purges, breaks, draws the
 * closing screen, closes the port and exits with level 1.
 */
#include "protocol/link.h"

#include <algorithm>

#include "platform/platform.h"
#include "serial/com.h"

namespace mx::protocol {
namespace {

using namespace platform::colour;

// Window positions: the status word at column 41 row 6, indicator cells at column 54 on the rows
// of IndicatorCell, and FatalAbort's message at column 20 row 12.
constexpr int kStatusWordX = 41;
constexpr int kStatusWordY = 6;
constexpr int kIndicatorX = 54;
constexpr int kMessageX = 20;
constexpr int kMessageY = 12;

std::uint32_t Now(TransferContext& ctx) {
  return ctx.platform.Ticks();
}

bool Passed(TransferContext& ctx, std::uint32_t deadline) {
  return DeadlinePassed(Now(ctx), deadline);
}

// The wait loop of ReadByte and ReadByteSkipFlow: byte taken, deadline,
// carrier, in that order in each pass. A flow byte taken when skip_flow is
// set is dropped and the wait goes on under the same deadline.
int WaitForByte(TransferContext& ctx, std::uint32_t deadline, bool skip_flow) {
  for (;;) {
    bool took_byte = false;
    int byte = 0;
    if (ctx.com.ComByteReady(ctx.Port)) {
      byte = ctx.com.ComGetByte(ctx.Port);
      // A flow byte dropped under skip_flow leaves took_byte false, so the loop keeps waiting
      // under the original deadline.
      took_byte = !(skip_flow && (byte == XON || byte == XOFF));
    }
    const bool passed = Passed(ctx, deadline);
    // The pass ends on a byte, a passed deadline or a lost carrier. A byte still counts when the
    // deadline passed in the same pass, but only if the carrier is up. A byte taken while the
    // carrier is down is not returned.
    if (took_byte || passed || !ctx.com.ComCarrier(ctx.Port)) {
      if (took_byte && ctx.com.ComCarrier(ctx.Port)) return byte;
      // The deadline is tested again here, so a pass that ends with no carrier and also past the
      // deadline reports LinkTimeout rather than LinkNoCarrier.
      return Passed(ctx, deadline) ? LinkTimeout : LinkNoCarrier;
    }
    ctx.platform.Idle();
  }
}

void RestoreColours(platform::Crt& crt) {
  crt.TextColor(kWhite);
  crt.TextBackground(kBlue);
}

}  // namespace

int ReadByteTimed(TransferContext& ctx, std::uint16_t ticks) {
  auto& com = ctx.com;
  // A byte already waiting is returned before any carrier or deadline test.
  if (com.ComByteReady(ctx.Port)) return com.ComGetByte(ctx.Port);
  const std::uint32_t deadline = Now(ctx) + ticks;
  for (;;) {
    if (!com.ComCarrier(ctx.Port)) return LinkNoCarrier;
    if (com.ComByteReady(ctx.Port)) return com.ComGetByte(ctx.Port);
    if (Passed(ctx, deadline)) return LinkTimeout;
    ctx.platform.Idle();
  }
}

int ReadByte(TransferContext& ctx) {
  // A negative result from ComTakeByte falls through to the timed wait. ReadByteSkipFlow has no
  // such shortcut, so every byte it returns has passed the flow filter.
  if (const int byte = ctx.com.ComTakeByte(ctx.Port); byte >= 0) return byte;
  return WaitForByte(ctx, Now(ctx) + ctx.RxTimeout, false);
}

int ReadByteSkipFlow(TransferContext& ctx) {
  return WaitForByte(ctx, Now(ctx) + ctx.RxTimeout, true);
}

void SendByte(TransferContext& ctx, std::uint8_t byte) {
  auto& com = ctx.com;
  // The byte goes out at once when the driver can take it. Otherwise the loop waits up to
  // kSendWaitTicks and then sends the byte whether or not the transmitter is ready.
  if (com.ComPutByteIfReady(ctx.Port, byte)) return;
  const std::uint32_t deadline = Now(ctx) + kSendWaitTicks;
  while (!com.ComTxReady(ctx.Port) && !Passed(ctx, deadline)) ctx.platform.Idle();
  com.ComPutByte(ctx.Port, byte);
}

void SendBytes(TransferContext& ctx, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) SendByte(ctx, byte);
}

void SendHexByte(TransferContext& ctx, std::uint8_t byte) {
  SendByte(ctx, static_cast<std::uint8_t>(kHexDigits[byte >> 4]));
  SendByte(ctx, static_cast<std::uint8_t>(kHexDigits[byte & 0x0F]));
}

void SendCancel(TransferContext& ctx) {
  ShowStatusWord(ctx, "CANCEL  ");
  // Input is purged before the cancel bytes go out.
  ctx.com.ComPurge(ctx.Port);
  for (int i = 0; i < 10; ++i) SendByte(ctx, CAN);
  for (int i = 0; i < 12; ++i) SendByte(ctx, BS);
  SendByte(ctx, 0);
}

// The most that all pauses and breaks of one attention string may take, and
// the step in which a pause looks at the Escape key.
constexpr std::uint64_t kAttnWaitBudgetMs = 5000;
constexpr std::uint32_t kAttnPauseStepMs = 50;

void SendAttention(TransferContext& ctx, std::span<const std::uint8_t> buffer) {
  ShowStatusWord(ctx, "WAIT  ");
  // The peer writes this string: its pauses and breaks together may hold
  // the line for a few seconds at most, and the Escape key is read while
  // they last.
  const std::uint64_t started_ms = ctx.platform.clock.NowMs();
  auto spent_ms = [&] { return ctx.platform.clock.NowMs() - started_ms; };
  // The scan stops at the first zero byte, the end of the span or kMaxSubpacket bytes, whichever
  // comes first.
  for (std::size_t i = 0; i < buffer.size() && i < kMaxSubpacket && buffer[i] != 0; ++i) {
    if (buffer[i] == kAttnBreak || buffer[i] == kAttnPause) {
      // Once the budget is spent, breaks and pauses are skipped but ordinary bytes are still sent.
      if (spent_ms() >= kAttnWaitBudgetMs) continue;
      if (EscapePressed(ctx)) FatalAbort(ctx, "Escape Key pressed.          ");
      if (buffer[i] == kAttnBreak) {
        ctx.com.ComSendBreak(ctx.Port);
        continue;
      }
      // Each pause is clipped to the budget. For example, a pause that starts 4000 ms in gets
      // pause_end 6000, and min(6000, 5000) ends it at 5000 ms.
      const std::uint64_t pause_end = spent_ms() + kAttnPauseMs;
      while (spent_ms() < std::min<std::uint64_t>(pause_end, kAttnWaitBudgetMs)) {
        ctx.platform.DelayMs(kAttnPauseStepMs);
        if (EscapePressed(ctx)) FatalAbort(ctx, "Escape Key pressed.          ");
      }
    } else {
      SendByte(ctx, buffer[i]);
    }
  }
}

bool EscapePressed(TransferContext& ctx) {
  auto& crt = ctx.platform.crt;
  if (!crt.KeyPressed()) return false;
  // The key is read, and so consumed, even when it is not Escape.
  return crt.ReadKey() == 27;
}

void ShowStatusWord(TransferContext& ctx, std::string_view word) {
  auto& crt = ctx.platform.crt;
  crt.TextColor(kWhite);
  crt.GotoXY(kStatusWordX, kStatusWordY);
  crt.WriteChar(' ');
  crt.Write(word);
}

void ShowIndicator(TransferContext& ctx, IndicatorCell cell, std::string_view word,
                   IndicatorLook look) {
  auto& crt = ctx.platform.crt;
  switch (look) {
    case IndicatorLook::kActive:
      crt.TextColor(kBlack);
      crt.TextBackground(kCyan);
      break;
    case IndicatorLook::kIdle:
      crt.TextColor(kBlue);
      crt.TextBackground(kLightGrey);
      break;
    case IndicatorLook::kStopped:
      crt.TextColor(kWhite);
      crt.TextBackground(kRed);
      break;
  }
  crt.GotoXY(kIndicatorX, static_cast<int>(cell));
  crt.Write(word);
  RestoreColours(crt);
}

void ShowFlowOn(TransferContext& ctx) {
  auto& crt = ctx.platform.crt;
  crt.TextColor(kBlack);
  crt.TextBackground(kCyan);
  // RTS is raised before the word is drawn. ShowFlowHold does the reverse and drops RTS only after
  // drawing its word.
  ctx.com.ComDropRts(ctx.Port, false);
  crt.GotoXY(kIndicatorX, static_cast<int>(IndicatorCell::kFlow));
  crt.Write("  Flow   ");
  RestoreColours(crt);
}

void ShowFlowHold(TransferContext& ctx) {
  auto& crt = ctx.platform.crt;
  crt.TextColor(kBlack);
  crt.TextBackground(kCyan);
  crt.GotoXY(kIndicatorX, static_cast<int>(IndicatorCell::kFlow));
  crt.Write("  Buffer ");
  ctx.com.ComDropRts(ctx.Port, true);
  RestoreColours(crt);
}

void PurgeAndBreak(TransferContext& ctx) {
  ctx.com.ComPurge(ctx.Port);
  ctx.com.ComSendBreak(ctx.Port);
}

void FatalAbort(TransferContext& ctx, std::string_view message) {
  SendByte(ctx, BEL);
  auto& crt = ctx.platform.crt;
  crt.TextColor(kWhite);
  crt.GotoXY(kMessageX, kMessageY);
  // A message of exactly two characters writes nothing at the message row. One of zero or one
  // character writes the fixed abort text, and the callback gets that text only in that case.
  if (message.size() > 2) {
    crt.Write("Morvex: ");
    crt.Write(message);
    crt.Write("   ");
  } else if (message.size() < 2) {
    crt.Write("Morvex: InterAction Abort - IPD            ");
  }
  if (ctx.PlainEndCallback) {
    ctx.PlainEndCallback("Transfer aborted", message.size() < 2
                                                 ? std::string_view("InterAction Abort - IPD")
                                                 : message);
  }
  SendCancel(ctx);
  // The 2000 ms pause comes before AbortRun, which waits 5 ms more and then purges and sends a
  // break.
  ctx.platform.DelayMs(2000);
  AbortRun(ctx);
}

void AbortRun(TransferContext& ctx) {
  ctx.platform.DelayMs(5);
  PurgeAndBreak(ctx);
  auto& crt = ctx.platform.crt;
  crt.Window(1, 1, platform::kScreenColumns, platform::kScreenRows);
  crt.GotoXY(1, platform::kScreenRows);
  crt.WriteChar(static_cast<char>(BEL));
  crt.TextColor(kWhite);
  crt.TextBackground(kBlack);
  crt.ClrScr();
  crt.WriteLn();
  crt.WriteLn();
  crt.TextColor(kYellow);
  crt.TextBackground(kBlue);
  // Code page 437 double-line box, 31 characters wide.
  const std::string bar(29, '\xCD');
  crt.WriteLn("\xC9" + bar + "\xBB");
  crt.WriteLn("\xBA Morvex: DOS Error Level = 1 \xBA");
  crt.WriteLn("\xC8" + bar + "\xBC");
  crt.TextColor(kWhite);
  crt.TextBackground(kBlack);
  crt.SetCursorShape(platform::CursorShape::kNormal);
  // The port is closed before the final callback and the exit.
  ctx.com.ComClose(ctx.Port);
  if (ctx.PlainEndCallback) ctx.PlainEndCallback("DOS Error Level", "1");
  ctx.platform.dos.Exit(1);
}

}  // namespace mx::protocol
