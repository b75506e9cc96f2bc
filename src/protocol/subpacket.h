// Data subpackets: escaped data bytes, ZDLE and an end code, and the
// complemented CRC-32 over data and end code, least significant byte first.
// The first subpacket of a file (DataPhase <= 0) starts the file's clock.
#pragma once

#include <cstdint>

#include "protocol/header.h"
#include "protocol/transfer.h"

namespace mx::protocol {

// The longest subpacket on the wire: every data byte and check byte escaped,
// and ZDLE with the end code.
inline constexpr std::size_t kMaxSubpacketWire = 2 * kMaxSubpacket + 2 + 2 * 4;
using SubpacketFrame = FrameWriter<kMaxSubpacketWire>;

// Appends the subpacket as it goes on the wire: length (0..2048) escaped
// bytes of buffer, ZDLE, end_code and the escaped check. The check is
// computed over the whole block at once.
void EncodeSubpacket(SubpacketFrame& frame, std::uint8_t end_code, std::uint16_t length,
                     const std::uint8_t* buffer);
// The same with a 16-bit check (CRC-16 over data and end code, high byte
// first), for a standard receiver without CRC-32.
void EncodeSubpacket16(SubpacketFrame& frame, std::uint8_t end_code, std::uint16_t length,
                       const std::uint8_t* buffer);

// Sends length (0..2048) bytes of buffer closed by end_code (CrcEndE..W),
// built in memory and handed to the link in one piece.
// Does not return when the carrier is gone (FatalAbort "Carrier Lost").
void SendSubpacket(TransferContext& ctx, std::uint8_t end_code, std::uint16_t length,
                   const std::uint8_t* buffer);

// Reads one subpacket into buffer (at most max_length data bytes; RxCount
// tells how many were stored). Returns GotCrcE..GotCrcW on success, ZCAN on a
// cancel run, LinkError (bad check, too long, bad escape), LinkTimeout or
// LinkNoCarrier, with the Message of each failure set.
int ReceiveSubpacket(TransferContext& ctx, std::uint8_t* buffer, std::uint16_t max_length);

}  // namespace mx::protocol
