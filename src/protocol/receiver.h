// The receiving side of a session: readiness announced with ZRINIT, file
// headers accepted (created, resumed or skipped), data written to disk with
// repositioning on every error, the file dated, and the closing ZFIN
// exchange.
#pragma once

#include <string>

#include "protocol/transfer.h"

namespace mx::protocol {

// Results of WaitForFile besides ZCAN (16) and LinkNoCarrier.
inline constexpr int kFileOffered = 4;  // a file header and its information arrived
inline constexpr int kSenderDone = 15;  // the sender finished (ZFIN or ZCOMPL)
// Results of AcceptFileHeader and ReceiveFileData.
inline constexpr int kFileOpen = 0;       // the file is open for writing
inline constexpr int kFileSkip = 5;       // the file is skipped; ZSKIP is announced next
inline constexpr int kFileComplete = 11;  // ZEOF at the received length

// Announces readiness until a file is offered or the sender finishes: 4 (a
// file header was taken into RxBuffer), 15 (sender finished), ZCAN or
// LinkNoCarrier (stop), -1 (ten tries without a usable answer, or no carrier).
int WaitForFile(TransferContext& ctx);
// Parses the file information in RxBuffer, checks free space, writes the
// log line and opens, resumes or skips the file: 0 open, 5 skipped, -1 error.
int AcceptFileHeader(TransferContext& ctx);
// The data loop of one file: 11 complete, 5 skipped, -1 failed.
int ReceiveFileData(TransferContext& ctx);
// Every file of the batch until the sender finishes: 0 on success.
int ReceiveFiles(TransferContext& ctx);
// The closing ZFIN exchange.
void ReceiverFinish(TransferContext& ctx);

// The name a received file gets: upper case (a..z), drive, directories and
// forward-slash directories removed. Empty when the name may not be used in
// the receive directory ("", ".", "..", control characters, wildcards).
std::string ConfinedFileName(std::string_view received);

}  // namespace mx::protocol
