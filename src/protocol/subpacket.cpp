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

void EncodeSubpacket(SubpacketFrame& frame, std::uint8_t end_code, std::uint16_t length,
                     const std::uint8_t* buffer) {
  frame.PutEscapedBlock(buffer, length);
  const std::uint32_t crc = ~Crc32Update(end_code, Crc32Block(buffer, length, kCrc32Init));
  frame.Put(ZDLE);
  frame.Put(end_code);
  for (int i = 0; i < 4; ++i) frame.PutEscaped(static_cast<std::uint8_t>(crc >> (8 * i)));
}

void EncodeSubpacket16(SubpacketFrame& frame, std::uint8_t end_code, std::uint16_t length,
                       const std::uint8_t* buffer) {
  frame.PutEscapedBlock(buffer, length);
  std::uint16_t crc = Crc16Update(end_code, Crc16Block(buffer, length, 0));
  crc = Crc16Update(0, Crc16Update(0, crc));
  frame.Put(ZDLE);
  frame.Put(end_code);
  frame.PutEscaped(static_cast<std::uint8_t>(crc >> 8));
  frame.PutEscaped(static_cast<std::uint8_t>(crc & 0xFF));
}

void SendSubpacket(TransferContext& ctx, std::uint8_t end_code, std::uint16_t length,
                   const std::uint8_t* buffer) {
  if (!ctx.com.ComCarrier(ctx.Port)) FatalAbort(ctx, "Carrier Lost             ");
  ShowStatusWord(ctx, " DATA ");
  StartDataPhase(ctx);
  SubpacketFrame frame(*ctx.TxEscapes);
  if (ctx.dialect == Dialect::kZmodem && ctx.TxCrc16) {
    EncodeSubpacket16(frame, end_code, length, buffer);
  } else {
    EncodeSubpacket(frame, end_code, length, buffer);
  }
  SendBytes(ctx, frame.Bytes());
}

int ReceiveSubpacket(TransferContext& ctx, std::uint8_t* buffer, std::uint16_t max_length) {
  StartDataPhase(ctx);
  ShowStatusWord(ctx, " DATA  ");
  ctx.status.CheckName = "PTK";
  // Data bytes are stored as they come; the check runs over the stored
  // block once a value other than a data byte ends it.
  std::uint16_t count = 0;
  int c = 0;
  for (;;) {
    c = ReadByte(ctx);
    if (c == CAN) c = ReadEscapeTail(ctx);
    if (!IsDataByte(c)) break;
    if (count == max_length) {
      ctx.RxCount = count;
      ctx.status.Message = "Morvex: Unknow Subpacket     ";
      return LinkError;
    }
    buffer[count++] = static_cast<std::uint8_t>(c);
  }
  ctx.RxCount = count;
  // After a standard binary header with a 16-bit check ('A') the subpacket
  // has one too: CRC-16 over data and end code, two check bytes, residue 0.
  const bool crc16 = ctx.RxCrc16;
  const int check_length = crc16 ? 2 : 4;
  std::uint32_t crc = crc16 ? Crc16Block(buffer, count, 0) : Crc32Block(buffer, count, kCrc32Init);
  const auto update = [crc16](std::uint8_t byte, std::uint32_t reg) -> std::uint32_t {
    return crc16 ? Crc16Update(byte, static_cast<std::uint16_t>(reg)) : Crc32Update(byte, reg);
  };
  // A check byte that is not a data byte comes back here as if it had
  // arrived in place of a data byte.
  for (;;) {
    if (EscapePressed(ctx)) {
      SendCancel(ctx);
      FatalAbort(ctx, "Escape Key pressed.          ");
    }
    if (IsEndValue(c)) {
      const int end_value = c;
      crc = update(static_cast<std::uint8_t>(c & 0xFF), crc);
      int check_bytes = 0;
      for (; check_bytes < check_length; ++check_bytes) {
        c = ReadEscaped(ctx);
        if (!IsDataByte(c)) break;
        crc = update(static_cast<std::uint8_t>(c), crc);
      }
      if (check_bytes < check_length) continue;
      if (crc == (crc16 ? 0u : kCrc32Residue)) return end_value;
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

}  // namespace mx::protocol
