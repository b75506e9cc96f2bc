// The two ways into the protocol: ReceiveBatch receives every file a sender
// offers, SendFile sends one file of a batch. Each prepares TransferContext
// and TransferStatus, runs the session, writes the transfer log line of each
// file and reports the outcome that the run turns into its exit level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/transfer.h"

namespace mx::protocol {

// SendFile's result codes.
inline constexpr int kSendOk = 0;            // sent and confirmed
inline constexpr int kSendSkipped = 9;       // the receiver already has it
inline constexpr int kSendNotFound = 10;     // (the run stops through FatalAbort)
inline constexpr int kSendCannotOpen = 101;  // cannot be opened, or too large
inline constexpr int kSendNoAnswer = 102;    // no ZRINIT: the batch tries again
inline constexpr int kSendNoCarrier = 103;   // no carrier at the start
inline constexpr int kSendFailed = 104;      // failed after the file was opened
inline constexpr int kSendNoPort = 105;      // port handle 0

// Receives every file the sender offers into receive_dir (a backslash is
// appended when missing). line_rate 0 reads the rate from the UART. True
// when the batch ended properly. The callbacks are taken from ctx.
bool ReceiveBatch(TransferContext& ctx, std::string receive_dir, std::int32_t line_rate,
                  std::uint16_t port);

// Sends one file found under `name`; last_file closes the session after it.
// Returns one of the result codes above. Does not return when the file is
// not found, on the Escape key or a remote abort (FatalAbort).
int SendFile(TransferContext& ctx, const std::string& name, std::int32_t line_rate, bool last_file,
             std::uint16_t port);

// The rate the log line and the time estimate use: the -C connect rate when
// it reads as a number other than 0, else LineRate.
std::int32_t ReportedRate(const TransferContext& ctx);
// bytes div (rate div 10), 65535 at most; 0 for a rate below 10.
std::uint16_t EstimateSeconds(std::int64_t bytes, std::int32_t rate);
// The transfer log line of one file: "S  " or "R  ", size, rate, the fixed
// text and the name.
std::string FileLogText(bool sending, std::int64_t size, std::int32_t rate, std::string_view name);
// Appends that line to the transfer log (MXLOG).
void LogFile(TransferContext& ctx, bool sending, std::int64_t size, std::string_view name);

}  // namespace mx::protocol
