// The transfer file store: opening, creating, positioning, reading and
// writing the files a transfer moves, with the status screen's operation
// indicators, the optional 32 KB disk write buffer ("MBDSK=1" in the port's
// control file), the lookup of a file's name, length and date, the octal
// date text of the file information block, the whole-file check and the
// receiver's free space. No operation stops the run: each reports success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dos.h"
#include "protocol/transfer.h"

namespace mx::protocol {

using TransferFile = std::unique_ptr<platform::DosFile>;

// Positions on the wire are 32-bit and compared as signed numbers, so a file
// of this length or more cannot be carried.
inline constexpr std::uint64_t kMaxTransferLength = 0x80000000ull;

enum class FileAccess {
  kReadWrite,  // DOS open mode 2: a received file being resumed
  kReadOnly,   // a file being sent; read-only files can be sent
};

// Opens an existing file; resets the progress bar, shows "  Open   ".
bool OpenExisting(TransferContext& ctx, TransferFile& file, std::string_view name,
                  FileAccess access);
// The same for a file opened earlier (by LookUpSendFile): the screen shows
// the open, the file becomes `file`. False when `opened` is empty.
bool OpenExisting(TransferContext& ctx, TransferFile& file, TransferFile&& opened);
// Creates the file or truncates it; resets the progress bar, shows "  Make   ".
bool CreateNew(TransferContext& ctx, TransferFile& file, std::string_view name);
// Writes what the disk buffer still holds, flushes to stable storage when
// DosVerify is set, and closes. True when everything reached the file (a
// file that is not open closes harmlessly with true).
bool CloseTransferFile(TransferContext& ctx, TransferFile& file);
bool SeekTransferFile(TransferContext& ctx, TransferFile& file, std::int32_t position);
// Writes length bytes, directly or through the disk buffer.
bool WriteBlock(TransferContext& ctx, TransferFile& file, const std::uint8_t* buffer,
                std::uint16_t length);
// Reads up to length bytes; bytes_read below length means end of file.
bool ReadBlock(TransferContext& ctx, TransferFile& file, std::uint8_t* buffer, std::uint16_t length,
               std::uint16_t& bytes_read);

struct FileInfo {
  std::string Name;  // as the directory gives it, no path
  std::uint64_t Length = 0;
  platform::DosDateTime Time = 0;
  // False for a file of 2^31 bytes or more, which the protocol cannot carry.
  bool FitsTransfer() const { return Length < kMaxTransferLength; }
};
// The first regular file matching name (wildcards allowed). Shows "  Stop   "
// and returns false when there is none.
bool FindFileInfo(TransferContext& ctx, std::string_view name, FileInfo& info);

// The file to send, its name resolved once: it is opened for reading and its
// name (as the directory spells it), length and date are taken from the
// open file, so the file announced is the file streamed. A regular file
// that cannot be opened still gives its entry (and an empty `opened`); no
// regular file at all shows "  Stop   " and gives false. No wildcards.
bool LookUpSendFile(TransferContext& ctx, std::string_view name, FileInfo& info,
                    TransferFile& opened);

// Seconds since 1970-01-01 of the packed local date and time, as "0" and
// octal digits.
std::string DosTimeToOctal(platform::DosDateTime time);
// The packed date of an octal seconds text; dates before 1980 (and an empty
// text) give 1980-01-01 00:00:00, dates after 2107 give 2107-12-31 23:59:58.
platform::DosDateTime OctalToDosTime(std::string_view text);

// The CRC-32 register (not complemented) over the whole open file; the file
// is left at position 0.
std::uint32_t FileCrc32(TransferContext& ctx, platform::DosFile& file);

// Free bytes on the file system holding the receive directory (RxDir, or the
// current directory when it is empty); -1 when unknown.
std::int64_t FreeBytes(TransferContext& ctx);

// FreeBytes as a position on the wire says it (ZFREECNT): at most 2^31 - 1.
std::int32_t FreeSpace(TransferContext& ctx);

// Opens the named file again, sets its packed date and time, closes it.
bool SetFileTime(TransferContext& ctx, std::string_view name, platform::DosDateTime time);

// The hold-buffer field of the status screen (window position (20, 7)).
void ShowHoldCount(TransferContext& ctx, std::string_view text);

}  // namespace mx::protocol
