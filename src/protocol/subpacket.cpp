#include "protocol/subpacket.h"

#include "platform/platform.h"
#include "protocol/crc.h"
#include "protocol/header.h"
#include "protocol/link.h"
#include "serial/com.h"

namespace mx::protocol {
namespace {

constexpr std::int16_t kDataFlowing = 10;

// The first subpacket of a file, sent or received, starts its clock for the
// throughput display.
void StartDataPhase(TransferContext& ctx) {
  if (ctx.DataPhase < 1) ctx.status.StartTick = ctx.platform.Ticks();
  ctx.DataPhase = kDataFlowing;
}

}  // namespace

void SendSubpacket(TransferContext& ctx, std::uint8_t end_code, std::uint16_t length,
                   const std::uint8_t* buffer) {
  if (!ctx.com.ComCarrier(ctx.Port)) FatalAbort(ctx, "Carrier Lost             ");
  ShowStatusWord(ctx, " DATA ");
  StartDataPhase(ctx);
  std::uint32_t crc = kCrc32Init;
  for (std::uint16_t i = 0; i < length; ++i) {
    const std::uint8_t b = buffer[i];
    if (NeedsEscape(b)) {
      SendByte(ctx, ZDLE);
      SendByte(ctx, EscapedForm(b));
    } else {
      SendByte(ctx, b);
    }
    crc = Crc32Update(b, crc);
  }
  crc = ~Crc32Update(end_code, crc);
  SendByte(ctx, ZDLE);
  SendByte(ctx, end_code);
  for (int i = 0; i < 4; ++i) SendEscaped(ctx, static_cast<std::uint8_t>(crc >> (8 * i)));
}

int ReceiveSubpacket(TransferContext& ctx, std::uint8_t* buffer, std::uint16_t max_length) {
  StartDataPhase(ctx);
  ShowStatusWord(ctx, " DATA  ");
  std::uint32_t crc = kCrc32Init;
  ctx.status.CheckName = "PTK";
  ctx.RxCount = 0;
  int room = max_length;
  for (;;) {
    int c = ReadEscaped(ctx);
    if (IsDataByte(c)) {
      if (--room < 0) {
        ctx.status.Message = "Morvex: Unknow Subpacket     ";
        return LinkError;
      }
      buffer[ctx.RxCount++] = static_cast<std::uint8_t>(c);
      crc = Crc32Update(static_cast<std::uint8_t>(c), crc);
      continue;
    }
    // A value other than a data byte; a check byte that is not a data byte
    // comes back here as if it had arrived in place of a data byte.
    for (;;) {
      if (EscapePressed(ctx)) {
        SendCancel(ctx);
        FatalAbort(ctx, "Escape Key pressed.          ");
      }
      if (IsEndValue(c)) {
        const int end_value = c;
        crc = Crc32Update(static_cast<std::uint8_t>(c & 0xFF), crc);
        int check_bytes = 0;
        for (; check_bytes < 4; ++check_bytes) {
          c = ReadEscaped(ctx);
          if (!IsDataByte(c)) break;
          crc = Crc32Update(static_cast<std::uint8_t>(c), crc);
        }
        if (check_bytes < 4) continue;
        if (crc == kCrc32Residue) return end_value;
        ++ctx.status.ErrorCount;
        return LinkError;
      }
      switch (c) {
        case GotCancel:
          ctx.status.Message = "Morvex: Remote abort request.";
          return ZCAN;
        case LinkTimeout:
          ctx.status.Message = "Morvex: Timeout              ";
          return LinkTimeout;
        case LinkNoCarrier:
          ctx.status.Message = "Morvex: Lost carrier         ";
          return LinkNoCarrier;
        default:
          // A bad escape: the rest of the damaged stream is thrown away.
          ctx.status.Message = "Morvex: Wait for clear line. ";
          ctx.com.ComPurge(ctx.Port);
          return c;
      }
    }
  }
}

}  // namespace mx::protocol
