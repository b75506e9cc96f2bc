// The sending side of a session for one file: the receiver's readiness, the
// file offer, the data stream with its adaptive block length and
// repositioning, the end of file, and the ZFIN exchange after the last file.
#pragma once

#include <algorithm>
#include <cstdint>

#include "protocol/transfer.h"

namespace mx::protocol {

// Waits for ZRINIT after ZRQINIT: 0 ready, -1 failed.
int GetReceiverInit(TransferContext& ctx);
// ZFILE and the information block in TxBuffer, answered until the receiver
// asks for data (then the data loop runs): 0 sent, 5 skipped, -1 failed.
int OfferFile(TransferContext& ctx);
// The data loop from TxPos, end of file included: 0 sent, 5 skipped, -1 failed.
int SendFileData(TransferContext& ctx);
// The receiver's answer; repositions the file on ZRPOS. The frame type that
// ended the wait, or -1.
int SenderSync(TransferContext& ctx);
// The ZFIN exchange after the last file.
void EndSession(TransferContext& ctx);

// The largest data block for a line rate and a receiver buffer length.
std::uint16_t FirstBlockLength(std::int32_t line_rate, std::uint16_t rx_buf_size);
// The longest wait before a block length doubles again.
inline constexpr std::int32_t kMaxGrowAfter = 32767;
// The wait before a block length doubles again, after one more ZRPOS. It
// stops growing at kMaxGrowAfter, so any number of repositionings of one
// file leaves it a positive count.
constexpr std::int32_t NextGrowAfter(std::int32_t grow_after) {
  return std::min(grow_after * 2, kMaxGrowAfter) | 16;
}

}  // namespace mx::protocol
