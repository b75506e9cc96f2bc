// The wire rules both directions share: byte constants, frame types, the
// escape rule, the subpacket end codes, the header format marks and the
// special values the readers return. Senders and readers take every rule
// from here, so the two sides cannot drift apart.
//
// The frame types, pad and escape bytes and end codes are ZMODEM's; the two
// header format marks ('I' and 'Y') and the smaller escape set are Morvex's
// own, so a plain ZMODEM peer does not recognise these headers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mx::protocol {

// --- bytes on the wire ---
inline constexpr std::uint8_t ZPAD = 42;    // '*' ahead of a header
inline constexpr std::uint8_t ZDLE = 24;    // CAN: escape lead, starts a header after the pads
inline constexpr std::uint8_t ZHEX = 73;    // 'I': hex header with 16-bit check
inline constexpr std::uint8_t ZBIN32 = 89;  // 'Y': binary header with 32-bit check
// The marks of the standard ZMODEM dialect.
inline constexpr std::uint8_t kZmodemBin16 = 'A';  // binary header, 16-bit check
inline constexpr std::uint8_t kZmodemHex = 'B';    // hex header, 16-bit check
inline constexpr std::uint8_t kZmodemBin32 = 'C';  // binary header, 32-bit check
inline constexpr std::uint8_t CrcEndE = 'h';       // last subpacket of the frame, no ack
inline constexpr std::uint8_t CrcEndG = 'i';       // more follow, no ack
inline constexpr std::uint8_t CrcEndQ = 'j';       // more follow, ack
inline constexpr std::uint8_t CrcEndW = 'k';       // last subpacket of the frame, ack
inline constexpr std::uint8_t ZRUB0 = 'l';         // after ZDLE: 0x7F
inline constexpr std::uint8_t ZRUB1 = 'm';         // after ZDLE: 0xFF

inline constexpr std::uint8_t CAN = 24;
inline constexpr std::uint8_t XON = 17;
inline constexpr std::uint8_t XOFF = 19;
inline constexpr std::uint8_t BEL = 7;
inline constexpr std::uint8_t BS = 8;
inline constexpr std::uint8_t CR = 13;
inline constexpr std::uint8_t LF = 10;

// Attention string commands: a line break, and a two second pause.
inline constexpr std::uint8_t kAttnBreak = 221;
inline constexpr std::uint8_t kAttnPause = 222;
inline constexpr std::uint32_t kAttnPauseMs = 2000;

// Which ZMODEM a line speaks: Morvex's own (its header marks, no line feed
// in hex headers, six escaped values), or the standard one that sz/rz and
// terminal programs speak (the "zmodem" line option).
enum class Dialect : std::uint8_t { kMorvex, kZmodem };

// --- frame types (the type byte of a header) ---
inline constexpr std::uint8_t ZRQINIT = 0;
inline constexpr std::uint8_t ZRINIT = 1;
inline constexpr std::uint8_t ZSINIT = 2;
inline constexpr std::uint8_t ZACK = 3;
inline constexpr std::uint8_t ZFILE = 4;
inline constexpr std::uint8_t ZSKIP = 5;
inline constexpr std::uint8_t ZNAK = 6;
inline constexpr std::uint8_t ZABORT = 7;
inline constexpr std::uint8_t ZFIN = 8;
inline constexpr std::uint8_t ZRPOS = 9;
inline constexpr std::uint8_t ZDATA = 10;
inline constexpr std::uint8_t ZEOF = 11;
inline constexpr std::uint8_t ZFERR = 12;
inline constexpr std::uint8_t ZFILECRC = 13;
inline constexpr std::uint8_t ZCHALLENGE = 14;
inline constexpr std::uint8_t ZCOMPL = 15;
inline constexpr std::uint8_t ZCAN = 16;  // also the result of a run of CAN bytes
inline constexpr std::uint8_t ZFREECNT = 17;
inline constexpr std::uint8_t ZCOMMAND = 18;

// ZRINIT flag byte 3: full duplex, receives during disk I/O, 32-bit check.
inline constexpr std::uint8_t kRinitFlags = 0x23;
// ZRINIT flag byte 3 of a standard receiver: it checks CRC-32; it wants
// every control character escaped.
inline constexpr std::uint8_t kRinitCrc32 = 0x20;
inline constexpr std::uint8_t kRinitEscapeControls = 0x40;
// ZFILE flag byte 3: the receiver may resume a partial copy.
inline constexpr std::uint8_t kResumeFlag = 3;

// --- read results ---
// 0..255 are bytes. Link reads add the two negative link values; the
// escaped reader and the header reader add LinkError and the values >= 256.
inline constexpr int LinkError = -1;             // check or escape error
inline constexpr int LinkTimeout = -2;           // deadline passed
inline constexpr int LinkNoCarrier = -3;         // carrier detect went off
inline constexpr int GotCancel = 0x110;          // five CAN bytes in a row
inline constexpr int GotCrcE = 0x100 | CrcEndE;  // 360
inline constexpr int GotCrcG = 0x100 | CrcEndG;  // 361
inline constexpr int GotCrcQ = 0x100 | CrcEndQ;  // 362
inline constexpr int GotCrcW = 0x100 | CrcEndW;  // 363

constexpr bool IsDataByte(int c) {
  return c >= 0 && c <= 255;
}
constexpr bool IsEndValue(int c) {
  return c >= GotCrcE && c <= GotCrcW;
}

// --- lengths, timing ---
inline constexpr std::size_t kMaxSubpacket = 2048;
// A standard sender may send subpackets of up to 8 KiB (ZMODEM-8K, sz -8);
// the receiver takes them in the standard dialect.
inline constexpr std::size_t kMaxZmodemSubpacket = 8192;
inline constexpr std::size_t kAttnSize = 2049;
inline constexpr std::uint16_t kDefaultRxTimeoutTicks = 180;  // about 9.9 s
inline constexpr std::uint16_t kSendWaitTicks = 180;          // bounded CTS wait
inline constexpr std::uint16_t kPeekTicks = 2;                // short trailers, about 0.11 s
inline constexpr std::uint32_t kBinHeaderPauseMs = 500;
// The receiver checks the residue of CRC-32 over data, end code and the
// four (complemented) check bytes.
inline constexpr std::uint32_t kCrc32Residue = 0xDEBB20E3;
inline constexpr std::uint32_t kCrc32Init = 0xFFFFFFFF;

// --- the escape rule ---
// Exactly six values are escaped: XON, XOFF and CAN with or without the high
// bit. DLE, CR, 0x7F and 0xFF go out plain. The senders look the decision up
// in a table, one load per byte.
using EscapeTable = std::array<bool, 256>;
constexpr EscapeTable MakeEscapeTable() {
  EscapeTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned low = b & 0x7F;
    table[b] = low == XON || low == XOFF || low == CAN;
  }
  return table;
}
inline constexpr EscapeTable kEscapeTable = MakeEscapeTable();

// The standard dialect escapes ZDLE, DLE, XON and XOFF with or without the
// high bit, and, for a receiver that asks for it, every control character
// (0x00-0x1F and 0x80-0x9F).
constexpr EscapeTable MakeZmodemEscapeTable(bool controls) {
  EscapeTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned low = b & 0x7F;
    table[b] = low == 0x10 || low == XON || low == XOFF || low == CAN || (controls && low < 0x20);
  }
  return table;
}
inline constexpr EscapeTable kZmodemEscapeTable = MakeZmodemEscapeTable(false);
inline constexpr EscapeTable kZmodemControlEscapeTable = MakeZmodemEscapeTable(true);

constexpr bool NeedsEscape(std::uint8_t b) {
  return kEscapeTable[b];
}
constexpr std::uint8_t EscapedForm(std::uint8_t b) {
  return b ^ 0x40;
}

namespace wire_detail {
constexpr std::array<std::int16_t, 256> MakeEscapeDecodeTable() {
  std::array<std::int16_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int value = LinkError;
    if (c == CAN) {
      value = GotCancel;
    } else if (c >= CrcEndE && c <= CrcEndW) {
      value = 0x100 | c;
    } else if (c == ZRUB0) {
      value = 0x7F;
    } else if (c == ZRUB1) {
      value = 0xFF;
    } else if ((c & 0x60) == 0x40) {
      value = c ^ 0x40;
    }
    table[c] = static_cast<std::int16_t>(value);
  }
  return table;
}
inline constexpr auto kEscapeDecodeTable = MakeEscapeDecodeTable();
}  // namespace wire_detail

// The meaning of the byte that ends an escape (after ZDLE and any further
// CANs): an end value, a ZRUB, an unescaped byte, a link result passed
// through, GotCancel for another CAN, or LinkError.
constexpr int DecodeEscape(int c) {
  if (c < 0) return c;
  return wire_detail::kEscapeDecodeTable[c & 0xFF];
}

// --- headers ---
inline constexpr std::string_view kHexDigits = "0123456789abcdef";
// A hex digit as the hex header reader takes it: only 0-9 and a-f; -1 else.
// (Reading "c - 48, else c - 87" alone would also let 'W'..'`' through as
// 0..9.)
constexpr int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return LinkError;
}
// A hex header ends with CR and, except after ZACK and ZFIN, an XON.
constexpr bool HexHeaderSendsXon(std::uint8_t type) {
  return type != ZFIN && type != ZACK;
}
// A binary header is followed by 500 ms of silence, except ZDATA, whose
// subpackets follow at once.
constexpr bool BinHeaderPauses(std::uint8_t type) {
  return type != ZDATA;
}

}  // namespace mx::protocol
