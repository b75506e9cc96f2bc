/*
 * Stores and fetches the bytes of a transfer through the DOS file layer while updating the status
 * screen's indicator cells. Every open or create resets DiskBufferCount. WriteBlock either writes
 * straight through or collects blocks in ctx.DiskBuffer, and CloseTransferFile writes what is
 * left, so buffered data reaches a file only once it is closed through CloseTransferFile. The
 * buffering choice is read from the control file on the first write and then kept for the run. The
 * rest converts between packed DOS dates and octal seconds via a day count from 1970, checks a
 * whole file with CRC-32 and reports free space.
 */
#include "protocol/file_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/platform.h"
#include "protocol/crc.h"
#include "protocol/link.h"

namespace mx::protocol {
namespace {

using namespace platform::colour;
// Window positions (column, row) of the hold-buffer field and of the status word.
constexpr int kHoldX = 20;
constexpr int kHoldY = 7;
constexpr int kStatusWordX = 41;
constexpr int kStatusWordY = 6;
// The buffer never holds more than this: one byte less than its size.
constexpr std::size_t kDiskBufferLimit = kDiskBufferSize - 1;
constexpr std::size_t kControlLineLength = 80;
// Key of the control-file line whose next character switches the disk buffer; "MBDSK=1" turns it
// on.
constexpr std::string_view kDiskBufferKey = "MBDSK=";

void ResetBar(TransferContext& ctx) {
  if (ctx.ClearBarCallback) ctx.ClearBarCallback();
}

void WriteWhite(TransferContext& ctx, int x, int y, std::string_view text) {
  auto& crt = ctx.platform.crt;
  crt.TextColor(kWhite);
  crt.GotoXY(x, y);
  crt.Write(text);
}

// A write that reports success but moves fewer bytes than asked still counts as a failure.
bool WriteAll(platform::DosFile& file, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  return file.Write(data, length, done) && done == length;
}

// The disk buffer setting, read from the port's control file on the first
// write of the run.
void ReadStoreSettings(TransferContext& ctx) {
  // Marked as read before the file is opened, so a missing or unreadable control file is not tried
  // again on later writes.
  ctx.StoreSettingsRead = 1;
  WriteWhite(ctx, kStatusWordX, kStatusWordY, "  SYNC 1");
  auto reader = ctx.platform.dos.OpenText(ctx.ControlFilePath);
  if (!reader) return;
  // Lines are read up to kControlLineLength characters, and lines starting with '#' are skipped. A
  // later MBDSK= line overrides an earlier one. Only the one character after the key is kept, so
  // "MBDSK=10" also reads as "1".
  while (auto line = reader->ReadLine(kControlLineLength)) {
    if (!line->empty() && (*line)[0] == '#') continue;
    if (line->starts_with(kDiskBufferKey))
      ctx.DiskBufferOn = line->substr(kDiskBufferKey.size(), 1);
  }
  WriteWhite(ctx, kStatusWordX, kStatusWordY, "  DATA      ");
}

bool FlushDiskBuffer(TransferContext& ctx, platform::DosFile& file) {
  // DiskBufferCount is reset whether or not the write succeeded, so bytes of a failed write are
  // dropped, never written again.
  const bool ok = WriteAll(file, ctx.DiskBuffer.data(), ctx.DiskBufferCount);
  ctx.DiskBufferCount = 0;
  return ok;
}

// Days from 1970-01-01 of a proleptic Gregorian date (the Julian day number
// minus 2440588).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March so a leap day falls at the end of the year. Worked example,
  // 1970-01-01: year becomes 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and
  // 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

platform::DateTimeParts CivilFromDays(std::int64_t days) {
  // The inverse of DaysFromCivil. Day 0 gives era 4, day_of_era 135080, year_of_era 369,
  // day_of_year 306 and mp 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  platform::DateTimeParts parts;
  parts.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  parts.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  parts.year =
      static_cast<int>(static_cast<std::int64_t>(year_of_era) + era * 400 + (parts.month <= 2));
  return parts;
}

constexpr std::int64_t kSecondsPerDay = 86400;

// Seconds of the wall-clock parts counted as if they were UTC: no time zone is applied.
std::int64_t SecondsOf(const platform::DateTimeParts& p) {
  return DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) *
             kSecondsPerDay +
         p.hour * 3600 + p.minute * 60 + p.second;
}

}  // namespace

void ShowHoldCount(TransferContext& ctx, std::string_view text) {
  WriteWhite(ctx, kHoldX, kHoldY, text);
}

bool OpenExisting(TransferContext& ctx, TransferFile& file, std::string_view name,
                  FileAccess access) {
  ResetBar(ctx);
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Open   ", IndicatorLook::kActive);
  auto& dos = ctx.platform.dos;
  // A received file is checked for being a regular file before it is
  // resumed; not following a link here closes the gap between that check
  // and this open.
  file = access == FileAccess::kReadOnly ? dos.OpenRead(name)
                                         : dos.OpenReadWrite(name, /*follow_links=*/false);
  // The count is reset so a new file never starts with bytes buffered for a previous one.
  ctx.DiskBufferCount = 0;
  return file != nullptr;
}

bool OpenExisting(TransferContext& ctx, TransferFile& file, TransferFile&& opened) {
  ResetBar(ctx);
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Open   ", IndicatorLook::kActive);
  file = std::move(opened);
  ctx.DiskBufferCount = 0;
  return file != nullptr;
}

bool CreateNew(TransferContext& ctx, TransferFile& file, std::string_view name) {
  ResetBar(ctx);
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Make   ", IndicatorLook::kActive);
  file = ctx.platform.dos.Create(name);
  ctx.DiskBufferCount = 0;
  return file != nullptr;
}

bool CloseTransferFile(TransferContext& ctx, TransferFile& file) {
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Close  ", IndicatorLook::kActive);
  // With no open file there is nothing to flush, but the buffer count is still cleared.
  if (!file) {
    ctx.DiskBufferCount = 0;
    return true;
  }
  bool ok = true;
  if (ctx.DiskBufferCount > 0) ok = FlushDiskBuffer(ctx, *file);
  // The buffered bytes of a failed flush are gone: the close reports it so
  // the receiver does not count the file as complete.
  if (ctx.DosVerify && !file->Sync()) ok = false;
  if (!file->Close()) ok = false;
  // The handle is released even when flush, sync or close failed, so a later close finds no file
  // and returns true.
  file.reset();
  return ok;
}

bool SeekTransferFile(TransferContext& ctx, TransferFile& file, std::int32_t position) {
  ShowIndicator(ctx, IndicatorCell::kRead, "  Read   ", IndicatorLook::kIdle);
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Seek   ", IndicatorLook::kActive);
  // Negative positions are refused before the cast, which would otherwise turn them into huge
  // unsigned offsets.
  if (!file || position < 0) return false;
  return file->Seek(static_cast<std::uint64_t>(position));
}

bool WriteBlock(TransferContext& ctx, TransferFile& file, const std::uint8_t* buffer,
                std::uint16_t length) {
  // The control file is consulted once, on the first write of the run.
  if (ctx.StoreSettingsRead == 0) ReadStoreSettings(ctx);
  // Any value other than exactly "1", an empty one included, writes each block straight to the
  // file.
  if (ctx.DiskBufferOn != "1") {
    ShowHoldCount(ctx, std::to_string(length));
    ShowIndicator(ctx, IndicatorCell::kDisk, "  Write  ", IndicatorLook::kActive);
    return file && WriteAll(*file, buffer, length);
  }
  bool ok = file != nullptr;
  // Flushes first when the new block would push the buffer past kDiskBufferLimit; the sum is
  // widened, so it cannot wrap the 16-bit count. A failed flush makes the result false, but the
  // block is still buffered.
  if (std::size_t{ctx.DiskBufferCount} + length > kDiskBufferLimit) {
    ShowHoldCount(ctx, "0     ");
    ShowIndicator(ctx, IndicatorCell::kDisk, "  Write  ", IndicatorLook::kActive);
    if (!(file && FlushDiskBuffer(ctx, *file))) ok = false;
    ctx.DiskBufferCount = 0;
  }
  std::memcpy(ctx.DiskBuffer.data() + ctx.DiskBufferCount, buffer, length);
  ctx.DiskBufferCount = static_cast<std::uint16_t>(ctx.DiskBufferCount + length);
  ShowIndicator(ctx, IndicatorCell::kDisk, " Buffer  ", IndicatorLook::kActive);
  ShowHoldCount(ctx, std::to_string(ctx.DiskBufferCount));
  return ok;
}

bool ReadBlock(TransferContext& ctx, TransferFile& file, std::uint8_t* buffer, std::uint16_t length,
               std::uint16_t& bytes_read) {
  ShowIndicator(ctx, IndicatorCell::kFileOp, "  Seek   ", IndicatorLook::kIdle);
  ShowIndicator(ctx, IndicatorCell::kRead, "  Read   ", IndicatorLook::kActive);
  bytes_read = 0;
  bool ok = file != nullptr;
  // Short reads are repeated until length bytes arrive, and a read of 0 bytes ends the loop as end
  // of file. Example: asking for 1024 with 300 left gives a read of 300, then one of 0, so
  // bytes_read is 300.
  while (ok && bytes_read < length) {
    std::size_t done = 0;
    ok = file->Read(buffer + bytes_read, length - bytes_read, done);
    bytes_read = static_cast<std::uint16_t>(bytes_read + done);
    if (done == 0) break;
  }
  ShowIndicator(ctx, IndicatorCell::kFlow, "  Flow   ", IndicatorLook::kActive);
  return ok;
}

bool FindFileInfo(TransferContext& ctx, std::string_view name, FileInfo& info) {
  // Only the first match of the archive-attribute search is used.
  auto search = ctx.platform.dos.FindFirst(name, platform::kAttrArchive);
  auto found = search.Next();
  if (!found) {
    ShowIndicator(ctx, IndicatorCell::kFileOp, "  Stop   ", IndicatorLook::kStopped);
    return false;
  }
  info.Name = found->name;
  info.Length = found->size;
  info.Time = found->time;
  return true;
}

bool LookUpSendFile(TransferContext& ctx, std::string_view name, FileInfo& info,
                    TransferFile& opened) {
  auto& dos = ctx.platform.dos;
  opened = dos.OpenRead(name);
  if (opened) {
    // Size and date come from the open handle, so they describe the very file later streamed. If
    // either is unavailable, the handle is dropped and the directory entry is used instead.
    const auto size = opened->Size();
    const auto date = opened->GetDate();
    if (size && date) {
      info.Name = opened->Name();
      info.Length = *size;
      info.Time = *date;
      return true;
    }
    opened.reset();
  }
  // The fallback follows links and accepts only a regular file. The name is the last '/'-separated
  // part of the host path, so "dir/sub/file.bin" gives "file.bin".
  const auto entry = dos.Entry(name, /*follow_links=*/true);
  if (!entry || !entry->regular) {
    ShowIndicator(ctx, IndicatorCell::kFileOp, "  Stop   ", IndicatorLook::kStopped);
    return false;
  }
  const auto slash = entry->host.find_last_of('/');
  info.Name = slash == std::string::npos ? entry->host : entry->host.substr(slash + 1);
  info.Length = entry->size;
  info.Time = entry->time;
  return true;
}

std::string DosTimeToOctal(platform::DosDateTime time) {
  // Counted in 64 bits: a 32-bit signed count would wrap for dates after
  // 2038, which DOS dates reach.
  platform::DateTimeParts parts = platform::UnpackDateTime(time);
  parts.month = std::clamp(parts.month, 1, 12);  // an invalid packed date counts
  parts.day = std::max(parts.day, 1);            // from the first valid one
  // Dates before 1970 clamp to 0 seconds. The loop prepends octal digits, so 64 seconds give
  // "100", returned as "0100", and 0 seconds give just "0".
  auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(SecondsOf(parts), 0));
  std::string digits;
  for (; seconds != 0; seconds >>= 3)
    digits.insert(digits.begin(), static_cast<char>('0' + (seconds & 7)));
  return "0" + digits;
}

platform::DosDateTime OctalToDosTime(std::string_view text) {
  // Bounds computed once, on the first call, as seconds on the same scale as the octal text.
  static const std::int64_t kFirst = SecondsOf({1980, 1, 1, 0, 0, 0});
  static const std::int64_t kLast = SecondsOf({2107, 12, 31, 23, 59, 58});
  std::int64_t value = 0;
  for (char c : text) {
    // Each character counts as an octal digit by its distance from '0'. Example: "0100" reads as
    // 64, which the clamp below raises to the first 1980 date.
    value = value * 8 + (c - '0');
    if (value > kLast) break;  // later digits only make it larger
  }
  value = std::clamp(value, kFirst, kLast);
  platform::DateTimeParts parts = CivilFromDays(value / kSecondsPerDay);
  // After the clamp the value is never negative, so the remainder splits cleanly into hours,
  // minutes and seconds.
  const std::int64_t rest = value % kSecondsPerDay;
  parts.hour = static_cast<int>(rest / 3600);
  parts.minute = static_cast<int>(rest % 3600 / 60);
  parts.second = static_cast<int>(rest % 60);
  return platform::PackDateTime(parts);
}

std::uint32_t FileCrc32(TransferContext& ctx, platform::DosFile& file) {
  (void)ctx;
  // Reads from position 0 in kMaxSubpacket blocks. A short or failed read ends the loop after its
  // bytes are fed, and the file is put back at position 0.
  file.Seek(0);
  std::uint32_t crc = kCrc32Init;
  std::uint8_t block[kMaxSubpacket];
  for (;;) {
    std::size_t done = 0;
    const bool ok = file.Read(block, sizeof block, done);
    crc = Crc32Block(block, done, crc);
    if (!ok || done < sizeof block) break;
  }
  file.Seek(0);
  return crc;
}

std::int64_t FreeBytes(TransferContext& ctx) {
  // An empty RxDir asks about the current directory ".". The count is capped at the int64 maximum
  // so the cast cannot turn a huge value negative.
  const auto free_bytes = ctx.platform.dos.DiskFree(ctx.RxDir.empty() ? "." : ctx.RxDir);
  if (!free_bytes) return -1;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(*free_bytes, std::numeric_limits<std::int64_t>::max()));
}

std::int32_t FreeSpace(TransferContext& ctx) {
  // A -1 from FreeBytes passes through unchanged; larger counts stop at 2^31 - 1.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(FreeBytes(ctx), std::numeric_limits<std::int32_t>::max()));
}

bool SetFileTime(TransferContext& ctx, std::string_view name, platform::DosDateTime time) {
  // Links are not followed, as in the read-write open of OpenExisting. The result is true only
  // when both setting the date and closing succeed.
  auto file = ctx.platform.dos.OpenReadWrite(name, /*follow_links=*/false);
  if (!file) return false;
  const bool set = file->SetDate(time);
  return file->Close() && set;
}

}  // namespace mx::protocol
