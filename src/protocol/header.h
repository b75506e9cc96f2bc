// Frame headers: the hex header (16-bit check) and the binary header (32-bit
// check), the escaped byte writer and reader, and the header reader that
// hunts for a header in the incoming stream while it counts garbage and
// cancel bytes.
#pragma once

#include <array>
#include <cstdint>

#include "protocol/transfer.h"

namespace mx::protocol {

using HeaderData = std::array<std::uint8_t, 4>;

// TxHeader = value, least significant byte first.
void StorePos(TransferContext& ctx, std::int32_t value);
// The header data bytes as a little-endian 32-bit value.
std::int32_t HeaderValue(const HeaderData& data);

// A byte with the escape rule of wire.h.
void SendEscaped(TransferContext& ctx, std::uint8_t byte);
// ZPAD ZPAD ZDLE ZHEX, type and data as hex digits, the CRC-16, CR and
// (except ZACK and ZFIN) XON.
void SendHexHeader(TransferContext& ctx, std::uint8_t type, const HeaderData& data);
// ZPAD ZDLE ZBIN32, escaped type, data and complemented CRC-32; then 500 ms
// of silence unless the type is ZDATA.
void SendBinHeader(TransferContext& ctx, std::uint8_t type, const HeaderData& data);

// One byte with escapes undone: 0..255, GotCancel, GotCrcE..GotCrcW,
// LinkError, LinkTimeout, LinkNoCarrier.
int ReadEscaped(TransferContext& ctx);
// Two lower-case hex digits (XON/XOFF skipped): 0..255, LinkError, or a
// negative link result.
int ReadHexPair(TransferContext& ctx);
// The rest of a hex header after ZHEX; swallows the CR/XON trailer.
int ReadHexHeader(TransferContext& ctx);
// The rest of a binary header after ZBIN32.
int ReadBinHeader(TransferContext& ctx);

// Hunts for and reads the next header, filling RxHeader and RxPos. Returns
// the frame type, LinkError (bad check or hex digit), LinkTimeout,
// LinkNoCarrier, or a value >= 256 met inside a binary header. Does not
// return on the Escape key, a run of six CANs or more garbage than the line
// rate allows (FatalAbort).
int ReceiveHeader(TransferContext& ctx);

}  // namespace mx::protocol
