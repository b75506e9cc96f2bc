/*
 * Runs the two entry points of a transfer session. ReceiveBatch sets up the context for receiving
 * and hands control to WaitForFile and ReceiveFiles. SendFile resolves and opens one file, sends a
 * wake string and ZRQINIT, waits for the receiver's init and then streams the file through
 * OfferFile. Both clear the TransferStatus fields they report and store the port and line rate in
 * the context. Both call ctx.ProgressCallback once on every path that returns. Helpers here build
 * the file information block, derive the sender's receive timeout, and format and log the per-file
 * transfer line.
 */
#include "protocol/entry.h"

#include <algorithm>
#include <string>

#include "common/run_params.h"
#include "platform/platform.h"
#include "protocol/file_store.h"
#include "protocol/header.h"
#include "protocol/link.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "serial/com.h"

namespace mx::protocol {
namespace {

// Invokes the callback only when one is set, so an empty std::function, which would throw
// std::bad_function_call, is never called.
void Call(const std::function<void()>& callback) {
  if (callback) callback();
}

// The receive timeout of a sender: slow lines wait longer for an answer.
std::uint16_t SenderTimeoutTicks(std::int32_t line_rate) {
  // A rate of zero or below keeps the default, which also keeps the division below from dividing
  // by zero.
  if (line_rate <= 0) return kDefaultRxTimeoutTicks;
  // Worked example: 2400 gives 614400 / 2400 = 256, times 10 is 2560, divided by 18 is 142 ticks.
  // The clamp then raises the result to at least kDefaultRxTimeoutTicks and caps it at what a
  // uint16_t holds.
  const std::int64_t ticks = static_cast<std::int64_t>(614400 / line_rate) * 10 / 18;
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(ticks, kDefaultRxTimeoutTicks, 65535));
}

// The file information block: name, zero byte, decimal length, blank, octal
// date; letters in lower case.
void BuildFileInfo(TransferContext& ctx) {
  // For a file README.TXT of 1234 bytes the block reads "readme.txt", a zero byte, "1234", a blank
  // and the octal date from DosTimeToOctal. Only A to Z are lowered; digits and other bytes pass
  // unchanged.
  std::string block = ctx.FileName;
  block.push_back('\0');
  block += std::to_string(ctx.FileSize);
  block.push_back(' ');
  block += DosTimeToOctal(ctx.FileTime);
  for (char& ch : block) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // A block longer than kMaxSubpacket is cut. The zero fill before the copy leaves every byte
  // after the block zero, and InfoLength counts only the copied bytes, the name's terminating zero
  // included.
  const std::size_t length = std::min(block.size(), kMaxSubpacket);
  ctx.TxBuffer.fill(0);
  std::copy_n(block.begin(), length, ctx.TxBuffer.begin());
  ctx.InfoLength = static_cast<std::uint16_t>(length);
}

}  // namespace

std::int32_t ReportedRate(const TransferContext& ctx) {
  const std::int32_t connect = common::ConvertNumber(ctx.ConnectText);
  return connect != 0 ? connect : ctx.LineRate;
}

std::uint16_t EstimateSeconds(std::int64_t bytes, std::int32_t rate) {
  // A rate below 10 would make rate / 10 zero and the division fault, so it yields 0. Example:
  // 100000 bytes at 2400 give 100000 / 240 = 416 seconds.
  if (rate < 10 || bytes <= 0) return 0;
  return static_cast<std::uint16_t>(std::min<std::int64_t>(bytes / (rate / 10), 65535));
}

std::string FileLogText(bool sending, std::int64_t size, std::int32_t rate, std::string_view name) {
  // Example: sending 1024 bytes at 2400 named a.txt gives "S  1024 2400 bps    64 2048 a.txt -1 ".
  std::string line = sending ? "S  " : "R  ";
  line += std::to_string(size);
  line += ' ';
  line += std::to_string(rate);
  line += " bps    64 2048 ";
  line += name;
  line += " -1 ";
  return line;
}

void LogFile(TransferContext& ctx, bool sending, std::int64_t size, std::string_view name) {
  common::LogLine(ctx.platform.dos, FileLogText(sending, size, ReportedRate(ctx), name), false,
                  ctx.DosVerify);
}

bool ReceiveBatch(TransferContext& ctx, std::string receive_dir, std::int32_t line_rate,
                  std::uint16_t port) {
  TransferStatus& status = ctx.status;
  status.StartOffset = 0;
  status.ErrorCount = 0;
  status.BlockLength = 0;
  status.CheckName.clear();
  status.Message.clear();
  bool ok = false;
  if (port == 0) {
    status.Message = "Morvex: Communication Port NOT found !";
  } else {
    // A line_rate of 0 asks the UART for the rate; ReceiveHeader's garbage budget is later derived
    // from this LineRate.
    ctx.LineRate = line_rate != 0 ? line_rate : ctx.com.ComGetRate(port);
    ctx.Port = port;
    if (!receive_dir.empty() && receive_dir.back() != '\\') receive_dir.push_back('\\');
    ctx.RxDir = std::move(receive_dir);
    ctx.RxTimeout = kDefaultRxTimeoutTicks;
    ctx.RinitType = ZRINIT;
    const int c = WaitForFile(ctx);
    // StartTick is taken only after WaitForFile returns, so it marks the end of the wait for the
    // sender, not the start of this call.
    status.StartTick = ctx.platform.Ticks();
    // Success means either a sender that finishes at once (kSenderDone) or an offered file whose
    // ReceiveFiles returns 0. Anything else cancels the session on the line.
    ok = c == kSenderDone || (c == kFileOffered && ReceiveFiles(ctx) == 0);
    if (!ok) SendCancel(ctx);
  }
  Call(ctx.ProgressCallback);
  return ok;
}

int SendFile(TransferContext& ctx, const std::string& name, std::int32_t line_rate, bool last_file,
             std::uint16_t port) {
  TransferStatus& status = ctx.status;
  status.ErrorCount = 0;
  status.StartTick = 0;
  status.StartOffset = 0;
  status.BytesMoved = 0;
  status.TotalSize = 0;
  status.BlockLength = 0;
  status.FileMode = kFileNew;
  status.DisplayName.clear();
  status.CheckName.clear();
  status.Message.clear();

  int result = kSendOk;
  if (port == 0) {
    ShowStatusWord(ctx, "NULL  ");
    status.Message = "Morvex: Communication Port NOT found !";
    Call(ctx.ProgressCallback);
    return kSendNoPort;
  }
  ctx.LineRate = line_rate != 0 ? line_rate : ctx.com.ComGetRate(port);
  ctx.Port = port;
  status.StartTick = ctx.platform.Ticks();
  status.Message = "Morvex: Sending Data/" + ctx.PortText + std::string(12, ' ');
  // Without carrier the call returns before any file is looked up, opened or logged.
  if (!ctx.com.ComCarrier(port)) {
    status.Message = "Morvex: Lost carrier";
    Call(ctx.ProgressCallback);
    return kSendNoCarrier;
  }

  // The name is resolved once, by opening it: the file announced is the file
  // streamed, with its own name, length and date.
  FileInfo info;
  TransferFile opened;
  if (!LookUpSendFile(ctx, name, info, opened)) {
    Call(ctx.ProgressCallback);
    FatalAbort(ctx, "Unable to find/open file    ");
  }
  // A failed lookup above ends the run inside FatalAbort, so here info describes a found file.
  // opened may still be empty when a regular file exists but could not be opened.
  ctx.FileName = info.Name;
  status.DisplayName = info.Name;
  if (!info.FitsTransfer()) {
    // A position on the wire is a signed 32-bit number: such a file is
    // never offered with a wrapped length. The session is still closed
    // after the last file, so the receiver ends cleanly.
    status.Message = "Morvex: File too large for the protocol";
    if (last_file) {
      ctx.TxPos = 0;
      EndSession(ctx);
    }
    Call(ctx.ProgressCallback);
    return kSendCannotOpen;
  }
  // The narrowing cast is exact because FitsTransfer has already rejected lengths of 2^31 or more.
  ctx.FileSize = static_cast<std::int32_t>(info.Length);
  ctx.FileTime = info.Time;
  status.TotalSize = ctx.FileSize;

  LogFile(ctx, true, ctx.FileSize, ctx.FileName);
  status.EstimatedSeconds = EstimateSeconds(ctx.FileSize, ReportedRate(ctx));
  // BuildFileInfo reads FileName, FileSize and FileTime, so it must run after they are set above.
  BuildFileInfo(ctx);
  ctx.RxTimeout = SenderTimeoutTicks(ctx.LineRate);

  // The wake string ahead of ZRQINIT: "Z1" and a carriage return; in the
  // standard dialect "rz" and a carriage return, which starts a caller's
  // download by itself.
  const bool standard = ctx.dialect == Dialect::kZmodem;
  // The buffer is zeroed before the three bytes are set and again after sending, so it holds
  // nothing once the wake string is out.
  ctx.AttnBuffer.fill(0);
  ctx.AttnBuffer[0] = standard ? 'r' : 'Z';
  ctx.AttnBuffer[1] = standard ? 'z' : '1';
  ctx.AttnBuffer[2] = CR;
  SendAttention(ctx, ctx.AttnBuffer);
  ctx.AttnBuffer.fill(0);
  // ZRQINIT carries position 0 in its four header bytes.
  StorePos(ctx, 0);
  SendHexHeader(ctx, ZRQINIT, ctx.TxHeader);

  if (GetReceiverInit(ctx) == -1) {
    result = kSendNoAnswer;
  } else if (!OpenExisting(ctx, ctx.TxFile, std::move(opened))) {
    status.Message = "Morvex: Failure to open file";
    SendCancel(ctx);
    result = kSendCannotOpen;
  } else {
    const int r = OfferFile(ctx);
    CloseTransferFile(ctx, ctx.TxFile);
    // OfferFile's 5 maps to kSendSkipped and 0 to kSendOk; every other value, -1 included, becomes
    // kSendFailed.
    result = r == 5 ? kSendSkipped : r == 0 ? kSendOk : kSendFailed;
    ShowIndicator(ctx, IndicatorCell::kFileOp, "  Wait   ", IndicatorLook::kActive);
    ShowIndicator(ctx, IndicatorCell::kRead, "  Read   ", IndicatorLook::kIdle);
    ShowIndicator(ctx, IndicatorCell::kDisk, "  Write  ", IndicatorLook::kIdle);
    ShowIndicator(ctx, IndicatorCell::kFlow, "  Flow   ", IndicatorLook::kIdle);
    ShowStatusWord(ctx, last_file ? "DONE  " : "NEXT  ");
    ctx.DataPhase = 0;
    // Only -1 cancels. On any other result, failures included, the last file still ends the
    // session.
    if (r == -1) {
      SendCancel(ctx);
    } else if (last_file) {
      EndSession(ctx);
    }
  }
  Call(ctx.ProgressCallback);
  return result;
}

}  // namespace mx::protocol
