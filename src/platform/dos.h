// DOS services on Linux: parameters, environment, paths, text and binary
// files, directory search, packed file dates, free space, exit steps and the
// program's exit, heap figures.
//
// Paths are DOS paths: "\" and "/" both separate, a drive prefix "X:" maps to
// the directory in MXDRIVE_X, and a name that does not exist exactly is found
// without regard to case when one entry of its directory matches. Texts are
// code page 437 bytes held in std::string.
//
// Every failure is a result value (false, std::nullopt, an empty text);
// nothing here throws except Exit, whose ProgramExit only main catches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mx::platform {

class Platform;

struct DosConfig {
  // ParamStr(1) ... ParamStr(ParamCount()); ParamStr(0) is the program.
  std::vector<std::string> params;
  std::string program = "MORVEX.EXE";
  // The environment; std::nullopt reads the process environment.
  std::optional<std::map<std::string, std::string>> env;
};

// Thrown by Dos::Exit; only main (and tests) catch it. Control flow, not an
// error: main runs the exit steps and returns the level.
struct ProgramExit {
  int level;
};

// DOS file attributes.
inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

// A packed DOS date and time: date in the high 16 bits
// (year-1980 << 9 | month << 5 | day), time in the low 16 bits
// (hour << 11 | minute << 5 | second / 2).
using DosDateTime = std::uint32_t;

struct DateTimeParts {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
DosDateTime PackDateTime(const DateTimeParts& parts);
DateTimeParts UnpackDateTime(DosDateTime packed);
// Local time conversions; a time outside 1980..2107 is clamped to the range.
DosDateTime DosDateTimeFromUnix(time_t t);
time_t UnixFromDosDateTime(DosDateTime packed);

// DOS wildcard match of one name (no directory) without regard to case:
// "*" and "*.*" match every name; otherwise name and extension (split at the
// last dot) are matched apart, "?" matching one character or none at the end
// of its part and "*" any run, so "*.ZIP", "A?.*" and "README" (no extension)
// work as in DOS.
bool DosNameMatches(std::string_view pattern, std::string_view name);

// An open binary file. Counts are bytes; every operation reports success.
class DosFile {
 public:
  ~DosFile();
  DosFile(const DosFile&) = delete;
  DosFile& operator=(const DosFile&) = delete;

  // Reads up to size bytes; done is what was read (0 at the end of file).
  bool Read(void* buffer, std::size_t size, std::size_t& done);
  // Writes size bytes; done is what was written (less on a full disk).
  bool Write(const void* buffer, std::size_t size, std::size_t& done);
  bool Seek(std::uint64_t position);
  std::optional<std::uint64_t> Size();
  std::optional<std::uint64_t> Position();
  std::optional<DosDateTime> GetDate();
  bool SetDate(DosDateTime packed);
  // Flushes to stable storage (the DOS_VER switch).
  bool Sync();
  // Closes the file; false when a pending write or the close failed.
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }
  // The directory entry this file was opened by, as the directory spells it.
  std::string Name() const;

 private:
  friend class Dos;
  explicit DosFile(int fd, std::string host_path) : fd_(fd), host_path_(std::move(host_path)) {}
  int fd_ = -1;
  std::string host_path_;
};

// A text file read line by line. A line longer than the reader's limit is cut
// to it and the rest of that line is dropped; CR LF, LF, a lone CR and the
// end of the file all end a line; a Ctrl-Z ends the file.
class DosTextReader {
 public:
  ~DosTextReader();
  DosTextReader(const DosTextReader&) = delete;
  DosTextReader& operator=(const DosTextReader&) = delete;

  // How the last line read ended.
  enum class LineEnd { kCrLf, kCr, kLf, kNone };
  // The next line cut to max_length, or std::nullopt at the end of the file
  // or on an error.
  std::optional<std::string> ReadLine(std::size_t max_length);
  // The same, telling how the line ended (kNone: at the end of the file).
  std::optional<std::string> ReadLine(std::size_t max_length, LineEnd& end);
  bool Eof();

 private:
  friend class Dos;
  explicit DosTextReader(int fd) : fd_(fd) {}
  bool Fill();
  int fd_ = -1;
  std::string buffer_;
  std::size_t position_ = 0;
  bool at_end_ = false;
};

// What a DOS path names, resolved once as HostPath resolves it.
struct PathEntry {
  std::string host;        // the host path, as HostPath gives it
  bool exists = false;     // an entry of any kind is there
  bool regular = false;    // ... and it is a regular file
  bool ambiguous = false;  // no exact entry, and several that differ only in case
  std::uint64_t size = 0;  // regular files only
  DosDateTime time = 0;
};

struct SearchRec {
  std::string name;  // as found in the directory
  std::uint8_t attr = 0;
  DosDateTime time = 0;
  std::uint64_t size = 0;
};

// A directory search in progress (FindFirst/FindNext).
class DosSearch {
 public:
  // The next match, or std::nullopt when there is none.
  std::optional<SearchRec> Next();

 private:
  friend class Dos;
  std::vector<SearchRec> matches_;
  std::size_t position_ = 0;
};

class Dos {
 public:
  Dos(Platform& platform, DosConfig config);
  ~Dos();

  // Command line: a missing parameter reads as empty.
  int ParamCount() const;
  std::string ParamStr(int index) const;

  // Environment: "" when unset.
  std::string GetEnv(std::string_view name) const;
  bool HasEnv(std::string_view name) const;
  void SetEnv(const std::string& name, const std::string& value);  // tests, setup

  // The host path of a DOS path: separators mapped, drive mapped through
  // MXDRIVE_X (an unmapped or empty drive, or an empty path, gives
  // std::nullopt), and each existing component found without regard to case
  // (the exact name first, else the single entry matching it; when none or
  // several match, the name stays as given). "X:NAME" is NAME in the drive's
  // directory; a path without a drive stays relative to the current
  // directory, and one beginning with a separator is a host absolute path.
  std::optional<std::string> HostPath(std::string_view dos_path) const;

  // True when a regular file exists and carries at least one write bit (DOS
  // open mode 2 judged by the read-only attribute).
  bool CanOpenReadWrite(std::string_view dos_path) const;
  bool IsRegularFile(std::string_view dos_path) const;
  // The entry HostPath resolves the path to, looked at without following a
  // symbolic link (follow_links false) or through one, as opening goes.
  // std::nullopt where HostPath gives none.
  std::optional<PathEntry> Entry(std::string_view dos_path, bool follow_links) const;

  // Binary files.
  std::unique_ptr<DosFile> OpenRead(std::string_view dos_path);
  // Open mode 2: by the DOS attribute; the descriptor is read-write where the
  // user may read and write, else read-only (writes then fail), else
  // write-only (reads then fail). Without follow_links a symbolic link is
  // not opened (a file the program itself received).
  std::unique_ptr<DosFile> OpenReadWrite(std::string_view dos_path, bool follow_links = true);
  // Creates or truncates a regular file; a read-only one (no write bit) is
  // refused as DOS refuses it.
  std::unique_ptr<DosFile> Create(std::string_view dos_path);
  // Creates a new file only (O_EXCL, never through a symbolic link).
  std::unique_ptr<DosFile> CreateNew(std::string_view dos_path);
  // Removes a file; directories and read-only files are refused.
  bool Erase(std::string_view dos_path);
  // Gives a file a new name in one step, replacing a file of that name; a
  // read-only one (no write bit) is refused, as Create refuses it.
  bool Rename(std::string_view from_dos_path, std::string_view to_dos_path);

  // Text files.
  std::unique_ptr<DosTextReader> OpenText(std::string_view dos_path);
  // Writes each line followed by CR LF; create truncates, else appends to an
  // existing file (appending to a missing file fails; a Ctrl-Z at its end is
  // replaced). A read-only file is refused. sync: fsync before close.
  bool WriteTextLines(std::string_view dos_path, const std::vector<std::string>& lines, bool create,
                      bool sync = false);

  // Directory search with DOS wildcards (DosNameMatches) and attributes:
  // plain files always match (attr kAttrArchive, plus kAttrReadOnly without a
  // write bit); dotfiles (kAttrHidden), directories (kAttrDirectory, "." and
  // ".." left out) and devices, FIFOs and sockets (kAttrSystem) only when attr
  // asks for them. Matches come sorted by name; the pattern's directory part
  // goes through HostPath.
  DosSearch FindFirst(std::string_view dos_pattern, std::uint8_t attr);

  // Free bytes on the file system holding the path, or holding its nearest
  // existing parent when it does not exist yet (std::nullopt on error).
  std::optional<std::uint64_t> DiskFree(std::string_view dos_path) const;

  // Exit steps run in reverse order of registration at every end.
  void AddExitStep(std::function<void()> step);
  // Ends the program: throws ProgramExit{level}.
  [[noreturn]] void Exit(int level);
  // Runs the registered steps once (main calls it); a step that calls Exit
  // ends that step only, the rest still run and the level becomes the new
  // one. Returns the final level. Any other exception from a step is held
  // until every step has run and then thrown on.
  int RunExitSteps(int level);
  int ExitLevel() const { return exit_level_; }

  // Heap figures the exit report shows and the port's ring is cut to. There
  // is no fixed heap on Linux: MemAvail is the memory this process could
  // still take (the system's free memory, capped by the address-space limit
  // and the control group's memory limit) plus the free bytes in malloc's
  // pool; MaxAvail is the larger of those two parts, the most that one
  // allocation can take.
  std::uint64_t MaxAvail() const;
  std::uint64_t MemAvail() const;

 private:
  Platform& platform_;
  DosConfig config_;
  std::vector<std::function<void()>> exit_steps_;
  int exit_level_ = 0;
};

}  // namespace mx::platform
