// Frame headers: the hex header (16-bit check) and the binary header (32-bit
// check), the escaped byte writer and reader, and the header reader that
// hunts for a header in the incoming stream while it counts garbage and
// cancel bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/transfer.h"
#include "protocol/wire.h"

namespace mx::protocol {

using HeaderData = std::array<std::uint8_t, 4>;

// A frame gathered in memory with an escape table of wire.h, so that it
// reaches the link in one SendBytes instead of a call per byte.
template <std::size_t Capacity>
class FrameWriter {
 public:
  explicit FrameWriter(const EscapeTable& escapes = kEscapeTable) : escapes_(escapes) {}
  void Put(std::uint8_t byte) { bytes_[size_++] = byte; }
  void PutEscaped(std::uint8_t byte) {
    if (escapes_[byte]) {
      bytes_[size_++] = ZDLE;
      bytes_[size_++] = EscapedForm(byte);
    } else {
      bytes_[size_++] = byte;
    }
  }
  // A block with the escape rule. The bytes go through a local pointer: a
  // store of a byte may alias the size, which would be reloaded per byte.
  void PutEscapedBlock(const std::uint8_t* data, std::size_t length) {
    std::uint8_t* out = bytes_.data() + size_;
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t byte = data[i];
      if (escapes_[byte]) {
        *out++ = ZDLE;
        *out++ = EscapedForm(byte);
      } else {
        *out++ = byte;
      }
    }
    size_ = static_cast<std::size_t>(out - bytes_.data());
  }
  void PutHex(std::uint8_t byte) {
    bytes_[size_++] = static_cast<std::uint8_t>(kHexDigits[byte >> 4]);
    bytes_[size_++] = static_cast<std::uint8_t>(kHexDigits[byte & 0x0F]);
  }
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), size_}; }

 private:
  const EscapeTable& escapes_;
  std::array<std::uint8_t, Capacity> bytes_;
  std::size_t size_ = 0;
};

// The longest headers on the wire: pads, ZDLE and format mark, then type,
// data and check as hex digits with CR and XON, or escaped.
inline constexpr std::size_t kMaxHexHeaderWire = 4 + 2 * 7 + 2;
inline constexpr std::size_t kMaxBinHeaderWire = 3 + 2 * 9;

// Puts the session on a dialect: its header marks, hex header trailer and
// escaped set.
void SetDialect(TransferContext& ctx, Dialect dialect);

// TxHeader = value, least significant byte first.
void StorePos(TransferContext& ctx, std::int32_t value);
// The header data bytes as a little-endian 32-bit value.
std::int32_t HeaderValue(const HeaderData& data);

// A byte with the session's escape rule.
void SendEscaped(TransferContext& ctx, std::uint8_t byte);
// ZPAD ZPAD ZDLE ZHEX, type and data as hex digits, the CRC-16, CR and
// (except ZACK and ZFIN) XON. The standard dialect's mark is 'B', and a line
// feed (with the high bit, as ZMODEM sends it) follows the CR.
void SendHexHeader(TransferContext& ctx, std::uint8_t type, const HeaderData& data);
// ZPAD ZDLE ZBIN32 ('C' in the standard dialect), escaped type, data and
// complemented CRC-32; then 500 ms of silence unless the type is ZDATA.
void SendBinHeader(TransferContext& ctx, std::uint8_t type, const HeaderData& data);

// One byte with escapes undone: 0..255, GotCancel, GotCrcE..GotCrcW,
// LinkError, LinkTimeout, LinkNoCarrier.
int ReadEscaped(TransferContext& ctx);
// The rest of an escape after its ZDLE: what ReadEscaped returns for it.
int ReadEscapeTail(TransferContext& ctx);
// Two lower-case hex digits (XON/XOFF skipped): 0..255, LinkError, or a
// negative link result.
int ReadHexPair(TransferContext& ctx);
// The rest of a hex header after ZHEX; swallows the CR/XON trailer.
int ReadHexHeader(TransferContext& ctx);
// The rest of a binary header after ZBIN32.
int ReadBinHeader(TransferContext& ctx);
// The rest of a binary header with a 16-bit check, after the standard
// dialect's 'A'.
int ReadBin16Header(TransferContext& ctx);

// Hunts for and reads the next header, filling RxHeader and RxPos (and, in
// the standard dialect, RxCrc16 from the format mark). Returns
// the frame type, LinkError (bad check or hex digit), LinkTimeout,
// LinkNoCarrier, or a value >= 256 met inside a binary header. Does not
// return on the Escape key, a run of six CANs or more garbage than the line
// rate allows (FatalAbort).
int ReceiveHeader(TransferContext& ctx);

}  // namespace mx::protocol
