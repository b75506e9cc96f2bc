/*
 * Builds and parses the frame headers of the link in two dialects. Headers come in a hex form of
 * printable digits and in binary forms escaped through the dialect's table, each carrying a type
 * byte, four data bytes and a CRC. SetDialect picks the transmit escape table and clears both
 * CRC-16 flags. ReceiveHeader sets RxCrc16 from the format byte it sees, while SendBinHeader reads
 * TxCrc16 to choose between CRC-16 and CRC-32. ReceiveHeader hunts through line noise with a state
 * machine, hands the frame to the matching reader, which fills RxHeader, and then derives RxPos
 * from those four bytes.
 */
#include "protocol/header.h"

#include "platform/platform.h"
#include "protocol/crc.h"
#include "protocol/link.h"

namespace mx::protocol {

void SetDialect(TransferContext& ctx, Dialect dialect) {
  ctx.dialect = dialect;
  ctx.TxEscapes = dialect == Dialect::kZmodem ? &kZmodemEscapeTable : &kEscapeTable;
  ctx.RxCrc16 = false;
  ctx.TxCrc16 = false;
}

// Little-endian: 0x01020304 stores 04, 03, 02, 01 in TxHeader[0..3]. Negative positions keep their
// two's-complement bits.
void StorePos(TransferContext& ctx, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) ctx.TxHeader[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The inverse of StorePos, reading byte 3 first: 04 03 02 01 gives 0x01020304.
std::int32_t HeaderValue(const HeaderData& data) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | data[i];
  return static_cast<std::int32_t>(v);
}

void SendEscaped(TransferContext& ctx, std::uint8_t byte) {
  // Bytes the table marks go out as ZDLE followed by their escaped form; all others go out
  // unchanged.
  if ((*ctx.TxEscapes)[byte]) {
    SendByte(ctx, ZDLE);
    SendByte(ctx, EscapedForm(byte));
  } else {
    SendByte(ctx, byte);
  }
}

void SendHexHeader(TransferContext& ctx, std::uint8_t type, const HeaderData& data) {
  const bool standard = ctx.dialect == Dialect::kZmodem;
  FrameWriter<kMaxHexHeaderWire> frame;
  frame.Put(ZPAD);
  frame.Put(ZPAD);
  frame.Put(ZDLE);
  frame.Put(standard ? kZmodemHex : ZHEX);
  frame.PutHex(type);
  for (std::uint8_t b : data) frame.PutHex(b);
  // The CRC runs over the type and the four data bytes, then two zero bytes, and goes out high
  // byte first. Like every field here, each byte is written as two hex digits.
  std::uint16_t crc = Crc16Update(type, 0);
  crc = Crc16Block(data.data(), data.size(), crc);
  crc = Crc16Update(0, Crc16Update(0, crc));
  frame.PutHex(static_cast<std::uint8_t>(crc >> 8));
  frame.PutHex(static_cast<std::uint8_t>(crc & 0xFF));
  frame.Put(CR);
  // Only the standard dialect adds LF with the high bit set after CR. The XON follows only for the
  // types that HexHeaderSendsXon selects.
  if (standard) frame.Put(LF | 0x80);
  if (HexHeaderSendsXon(type)) frame.Put(XON);
  SendBytes(ctx, frame.Bytes());
}

void SendBinHeader(TransferContext& ctx, std::uint8_t type, const HeaderData& data) {
  FrameWriter<kMaxBinHeaderWire> frame(*ctx.TxEscapes);
  // CRC-16 is used only in the standard dialect with TxCrc16 set; the other dialect always sends
  // ZBIN32 with CRC-32.
  const bool crc16 = ctx.dialect == Dialect::kZmodem && ctx.TxCrc16;
  frame.Put(ZPAD);
  frame.Put(ZDLE);
  frame.Put(ctx.dialect != Dialect::kZmodem ? ZBIN32 : crc16 ? kZmodemBin16 : kZmodemBin32);
  frame.PutEscaped(type);
  for (std::uint8_t b : data) frame.PutEscaped(b);
  if (crc16) {
    // CRC-16 over type and data, then the two zero bytes of the byte-in
    // form; high byte first.
    std::uint16_t crc = Crc16Block(data.data(), data.size(), Crc16Update(type, 0));
    crc = Crc16Update(0, Crc16Update(0, crc));
    frame.PutEscaped(static_cast<std::uint8_t>(crc >> 8));
    frame.PutEscaped(static_cast<std::uint8_t>(crc & 0xFF));
  } else {
    // CRC-32 starts from kCrc32Init, runs over type and data, is complemented and goes out low
    // byte first, each byte escaped.
    const std::uint32_t crc = ~Crc32Block(data.data(), data.size(), Crc32Update(type, kCrc32Init));
    for (int i = 0; i < 4; ++i) frame.PutEscaped(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  SendBytes(ctx, frame.Bytes());
  // Some types are followed by a fixed pause of kBinHeaderPauseMs after their bytes are sent.
  if (BinHeaderPauses(type)) ctx.platform.DelayMs(kBinHeaderPauseMs);
}

int ReadEscaped(TransferContext& ctx) {
  const int c = ReadByte(ctx);
  // A CAN introduces an escape sequence; any other byte or negative link result returns as read.
  if (c != CAN) return c;
  return ReadEscapeTail(ctx);
}

int ReadEscapeTail(TransferContext& ctx) {
  // Up to four more bytes: a CAN run of five is a cancel; a shorter run
  // before another byte is one escape with the extra CANs dropped.
  int c = ReadByte(ctx);
  for (int more = 0; more < 3 && c == CAN; ++more) c = ReadByte(ctx);
  return DecodeEscape(c);
}

int ReadHexPair(TransferContext& ctx) {
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    const int c = ReadByteSkipFlow(ctx);
    // Negative link results pass through unchanged, and a non-hex byte gives LinkError. Example:
    // digits worth 1 and 15 give 1 * 16 + 15 = 31.
    if (c < 0) return c;
    const int digit = HexDigitValue(c);
    if (digit < 0) return LinkError;
    value = value * 16 + digit;
  }
  return value;
}

int ReadHexHeader(TransferContext& ctx) {
  const int type = ReadHexPair(ctx);
  if (type < 0) return type;
  std::uint16_t crc = Crc16Update(static_cast<std::uint8_t>(type), 0);
  for (int i = 0; i < 4; ++i) {
    const int v = ReadHexPair(ctx);
    if (v < 0) return v;
    ctx.RxHeader[i] = static_cast<std::uint8_t>(v);
    crc = Crc16Update(static_cast<std::uint8_t>(v), crc);
  }
  for (int i = 0; i < 2; ++i) {
    const int v = ReadHexPair(ctx);
    if (v < 0) return v;
    // The two check bytes are fed into the register too, so a correct frame leaves it at 0.
    crc = Crc16Update(static_cast<std::uint8_t>(v), crc);
  }
  if (crc != 0) {
    ++ctx.status.ErrorCount;
    return LinkError;
  }
  // The trailer: CR and XON from this program's sender, CR LF (and what
  // follows) from others.
  const int c = ReadByteTimed(ctx, kPeekTicks);
  if (ctx.dialect == Dialect::kZmodem) {
    // CR, LF (usually with the high bit) and, except after ZACK and ZFIN,
    // XON: a sender that tests for a waiting byte before its data would
    // take a left-over XON for a receiver that wants to speak.
    if ((c & 0x7F) == CR && (ReadByteTimed(ctx, kPeekTicks) & 0x7F) == LF &&
        HexHeaderSendsXon(static_cast<std::uint8_t>(type))) {
      ReadByteTimed(ctx, kPeekTicks);
    }
    return type;
  }
  // In the other dialect, one more byte is dropped after a CR; otherwise, when the next byte is
  // LF, one byte beyond it is dropped. These bytes are only consumed, never checked, each waited
  // for at most kPeekTicks.
  if (c == CR) {
    ReadByteTimed(ctx, kPeekTicks);
  } else if (ReadByteTimed(ctx, kPeekTicks) == LF) {
    ReadByteTimed(ctx, kPeekTicks);
  }
  return type;
}

int ReadBinHeader(TransferContext& ctx) {
  const int type = ReadEscaped(ctx);
  // A value that is not a data byte, such as a link error, returns at once and leaves RxHeader
  // partly filled.
  if (!IsDataByte(type)) return type;
  std::uint32_t crc = Crc32Update(static_cast<std::uint8_t>(type), kCrc32Init);
  for (int i = 0; i < 4; ++i) {
    const int v = ReadEscaped(ctx);
    if (!IsDataByte(v)) return v;
    ctx.RxHeader[i] = static_cast<std::uint8_t>(v);
    crc = Crc32Update(static_cast<std::uint8_t>(v), crc);
  }
  for (int i = 0; i < 4; ++i) {
    const int v = ReadEscaped(ctx);
    if (!IsDataByte(v)) return v;
    crc = Crc32Update(static_cast<std::uint8_t>(v), crc);
  }
  // Fed with data and the four check bytes, a correct CRC-32 leaves the register at kCrc32Residue.
  if (crc != kCrc32Residue) {
    ++ctx.status.ErrorCount;
    return LinkError;
  }
  return type;
}

int ReadBin16Header(TransferContext& ctx) {
  const int type = ReadEscaped(ctx);
  if (!IsDataByte(type)) return type;
  std::uint16_t crc = Crc16Update(static_cast<std::uint8_t>(type), 0);
  for (int i = 0; i < 4; ++i) {
    const int v = ReadEscaped(ctx);
    if (!IsDataByte(v)) return v;
    ctx.RxHeader[i] = static_cast<std::uint8_t>(v);
    crc = Crc16Update(static_cast<std::uint8_t>(v), crc);
  }
  for (int i = 0; i < 2; ++i) {
    const int v = ReadEscaped(ctx);
    if (!IsDataByte(v)) return v;
    crc = Crc16Update(static_cast<std::uint8_t>(v), crc);
  }
  if (crc != 0) {
    ++ctx.status.ErrorCount;
    return LinkError;
  }
  return type;
}

namespace {

enum class HeaderState { kHunt, kCancel, kGarbage, kPad, kFormat, kStore, kEnd };

constexpr int kCancelCount = 5;

int GarbageBudget(std::int32_t line_rate) {
  // Twice the line rate, capped at 32767: 9600 tolerates 19200 bytes of noise, and any rate above
  // 16383 hits the cap.
  return line_rate > 16383 ? 32767 : static_cast<int>(2 * line_rate);
}

}  // namespace

int ReceiveHeader(TransferContext& ctx) {
  ShowStatusWord(ctx, "START  ");
  int garbage = GarbageBudget(ctx.LineRate);
  int cancels = kCancelCount;
  int result = LinkError;
  HeaderState state = HeaderState::kHunt;
  for (;;) {
    switch (state) {
      case HeaderState::kHunt: {
        // The Escape key is checked once per hunted byte; it cancels the remote side and then ends
        // the run.
        if (EscapePressed(ctx)) {
          SendCancel(ctx);
          FatalAbort(ctx, "Escape Key pressed.          ");
        }
        const int c = ReadByteSkipFlow(ctx);
        if (c == ZPAD) {
          state = HeaderState::kPad;
        } else if (c == CAN) {
          state = HeaderState::kCancel;
        } else if (c == LinkTimeout || c == LinkNoCarrier) {
          return c;
        } else {
          state = HeaderState::kGarbage;
        }
        break;
      }
      case HeaderState::kCancel: {
        // Each CAN spends one of five, and garbage or a pad resets the count. Six CANs in a row
        // spend it: the first takes it to 4 on entry here, the second to 3 in the check below, the
        // third to 2, the fourth to 1, the fifth to 0, and the sixth to -1, giving ZCAN.
        if (--cancels < 0) {
          result = ZCAN;
          state = HeaderState::kEnd;
          break;
        }
        const int c = ReadByteTimed(ctx, kPeekTicks);
        // A quiet line after a CAN goes back to hunting without resetting the count.
        if (c == LinkTimeout) {
          state = HeaderState::kHunt;
        } else if (c == CrcEndW) {  // a stray end of a subpacket
          result = LinkError;
          state = HeaderState::kEnd;
        } else if (c == LinkNoCarrier) {
          result = LinkNoCarrier;
          state = HeaderState::kEnd;
        } else if (c == CAN) {
          if (--cancels < 0) {
            result = ZCAN;
            state = HeaderState::kEnd;
          } else {
            state = HeaderState::kHunt;
          }
        } else {
          state = HeaderState::kPad;  // the byte is taken as if it were a pad
        }
        break;
      }
      case HeaderState::kGarbage:
        // Each non-pad byte spends one unit of the budget. When the budget is spent, one error is
        // counted, and after a half-second pause the run ends through FatalAbort.
        if (--garbage < 0) {
          ++ctx.status.ErrorCount;
          ctx.platform.DelayMs(500);
          FatalAbort(ctx, "");
        }
        cancels = kCancelCount;
        state = HeaderState::kHunt;
        break;
      case HeaderState::kPad: {
        cancels = kCancelCount;
        // Any run of pads is skipped; the frame must then continue with CAN before its format
        // byte.
        int c = ReadByteSkipFlow(ctx);
        while (c == ZPAD) c = ReadByteSkipFlow(ctx);
        if (c == CAN) {
          state = HeaderState::kFormat;
        } else if (c == LinkTimeout || c == LinkNoCarrier) {
          return c;
        } else {
          state = HeaderState::kGarbage;
        }
        break;
      }
      case HeaderState::kFormat: {
        const int c = ReadByteSkipFlow(ctx);
        const bool standard = ctx.dialect == Dialect::kZmodem;
        // The format byte picks the reader and sets RxCrc16 for the subpacket that follows: a
        // CRC-32 binary frame clears it, a 16-bit binary frame sets it.
        if (c == (standard ? kZmodemBin32 : ZBIN32)) {
          ctx.RxCrc16 = false;
          result = ReadBinHeader(ctx);
          state = HeaderState::kStore;
        } else if (c == (standard ? kZmodemHex : ZHEX)) {
          // A standard sender follows a hex header (ZSINIT, say) with a
          // subpacket of 16-bit check.
          if (standard) ctx.RxCrc16 = true;
          result = ReadHexHeader(ctx);
          state = HeaderState::kStore;
        } else if (standard && c == kZmodemBin16) {
          ctx.RxCrc16 = true;
          result = ReadBin16Header(ctx);
          state = HeaderState::kStore;
        } else if (c == CAN) {
          state = HeaderState::kCancel;
        } else if (c == LinkTimeout || c == LinkNoCarrier) {
          return c;
        } else {
          state = HeaderState::kGarbage;
        }
        break;
      }
      case HeaderState::kStore:
        // Runs after each reader, whatever it returned, so RxPos follows the bytes in RxHeader
        // even for a failed frame.
        ctx.RxPos = HeaderValue(ctx.RxHeader);
        state = HeaderState::kEnd;
        break;
      case HeaderState::kEnd:
        // A spent cancel count never returns ZCAN to the caller; the run ends through FatalAbort
        // here.
        if (cancels < 0) FatalAbort(ctx, "");
        return result;
    }
  }
}

}  // namespace mx::protocol
