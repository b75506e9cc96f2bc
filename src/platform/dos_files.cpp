// Binary and text files, free space and heap figures.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace mx::platform {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr char kCtrlZ = 0x1A;

// Opens a regular file (created when flags ask for it). O_NONBLOCK keeps a FIFO from blocking the
// open; the flag is cleared again once the file is known to be regular.
int OpenRegular(const std::string& host, int flags) {
  const int fd = ::open(host.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// True when the host path names a regular file with no write bit: the DOS
// read-only attribute, which refuses writing, truncating and erasing.
bool IsReadOnlyFile(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & kWriteBits) == 0;
}

bool WriteAll(int fd, const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// ---- DosFile ----

DosFile::~DosFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool DosFile::Read(void* buffer, std::size_t size, std::size_t& done) {
  done = 0;
  if (fd_ < 0) return false;
  auto* bytes = static_cast<char*>(buffer);
  while (done < size) {
    const ssize_t n = ::read(fd_, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool DosFile::Write(const void* buffer, std::size_t size, std::size_t& done) {
  done = 0;
  if (fd_ < 0) return false;
  return WriteAll(fd_, static_cast<const char*>(buffer), size, done);
}

bool DosFile::Seek(std::uint64_t position) {
  if (fd_ < 0 || position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return false;
  return ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
}

std::optional<std::uint64_t> DosFile::Size() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint64_t> DosFile::Position() {
  if (fd_ < 0) return std::nullopt;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::optional<DosDateTime> DosFile::GetDate() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return DosDateTimeFromUnix(st.st_mtime);
}

bool DosFile::SetDate(DosDateTime packed) {
  if (fd_ < 0) return false;
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = UnixFromDosDateTime(packed);
  times[1].tv_nsec = 0;
  return ::futimens(fd_, times) == 0;
}

std::string DosFile::Name() const {
  const auto slash = host_path_.find_last_of('/');
  return slash == std::string::npos ? host_path_ : host_path_.substr(slash + 1);
}

bool DosFile::Sync() {
  return fd_ >= 0 && ::fsync(fd_) == 0;
}

bool DosFile::Close() {
  if (fd_ < 0) return false;
  const int result = ::close(fd_);
  fd_ = -1;
  return result == 0;
}

// ---- DosTextReader ----

DosTextReader::~DosTextReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool DosTextReader::Fill() {
  if (at_end_) return false;
  buffer_.resize(65536);
  position_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the file, or a read error: either way no more lines.
      buffer_.clear();
      at_end_ = true;
      return false;
    }
    buffer_.resize(static_cast<std::size_t>(n));
    return true;
  }
}

bool DosTextReader::Eof() {
  if (position_ >= buffer_.size() && !Fill()) return true;
  return buffer_[position_] == kCtrlZ;
}

std::optional<std::string> DosTextReader::ReadLine(std::size_t max_length) {
  LineEnd end = LineEnd::kNone;
  return ReadLine(max_length, end);
}

std::optional<std::string> DosTextReader::ReadLine(std::size_t max_length, LineEnd& end) {
  end = LineEnd::kNone;
  std::string line;
  bool any = false;  // whether this line has begun at all
  for (;;) {
    if (position_ >= buffer_.size() && !Fill()) break;
    const char c = buffer_[position_];
    if (c == kCtrlZ) {
      // Ctrl-Z ends the file; nothing after it is read.
      buffer_.clear();
      position_ = 0;
      at_end_ = true;
      break;
    }
    ++position_;
    any = true;
    if (c == '\n') {
      end = LineEnd::kLf;
      return line;
    }
    if (c == '\r') {
      // CR LF, or a lone CR, ends the line.
      end = LineEnd::kCr;
      if (position_ >= buffer_.size()) Fill();
      if (position_ < buffer_.size() && buffer_[position_] == '\n') {
        ++position_;
        end = LineEnd::kCrLf;
      }
      return line;
    }
    if (line.size() < max_length) line.push_back(c);
  }
  if (!any) return std::nullopt;
  return line;
}

// ---- Dos file operations ----

std::unique_ptr<DosFile> Dos::OpenRead(std::string_view dos_path) {
  const auto host = HostPath(dos_path);
  if (!host) return nullptr;
  const int fd = OpenRegular(*host, O_RDONLY);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DosFile>(new DosFile(fd, *host));
}

std::unique_ptr<DosFile> Dos::OpenReadWrite(std::string_view dos_path, bool follow_links) {
  const auto host = HostPath(dos_path);
  if (!host || !CanOpenReadWrite(dos_path)) return nullptr;
  const int links = follow_links ? 0 : O_NOFOLLOW;
  // As much of read and write as the user is given; the missing half then
  // fails as an I/O error when it is used.
  int fd = OpenRegular(*host, O_RDWR | links);
  if (fd < 0) fd = OpenRegular(*host, O_RDONLY | links);
  if (fd < 0) fd = OpenRegular(*host, O_WRONLY | links);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DosFile>(new DosFile(fd, *host));
}

std::unique_ptr<DosFile> Dos::Create(std::string_view dos_path) {
  const auto host = HostPath(dos_path);
  if (!host || IsReadOnlyFile(*host)) return nullptr;
  const int fd = OpenRegular(*host, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DosFile>(new DosFile(fd, *host));
}

std::unique_ptr<DosFile> Dos::CreateNew(std::string_view dos_path) {
  const auto host = HostPath(dos_path);
  if (!host) return nullptr;
  const int fd =
      ::open(host->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DosFile>(new DosFile(fd, *host));
}

bool Dos::Erase(std::string_view dos_path) {
  const auto host = HostPath(dos_path);
  if (!host) return false;
  struct stat st {};
  // Files and links to them; directories, devices, FIFOs and sockets are not
  // DOS files and are left alone.
  if (::lstat(host->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return false;
  if (IsReadOnlyFile(*host)) return false;
  return ::unlink(host->c_str()) == 0;
}

bool Dos::Rename(std::string_view from_dos_path, std::string_view to_dos_path) {
  const auto from = HostPath(from_dos_path);
  const auto to = HostPath(to_dos_path);
  if (!from || !to || IsReadOnlyFile(*to)) return false;
  return ::rename(from->c_str(), to->c_str()) == 0;
}

std::unique_ptr<DosTextReader> Dos::OpenText(std::string_view dos_path) {
  const auto host = HostPath(dos_path);
  if (!host) return nullptr;
  const int fd = OpenRegular(*host, O_RDONLY);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DosTextReader>(new DosTextReader(fd));
}

bool Dos::WriteTextLines(std::string_view dos_path, const std::vector<std::string>& lines,
                         bool create, bool sync) {
  const auto host = HostPath(dos_path);
  if (!host || IsReadOnlyFile(*host)) return false;
  // A log may also go to a device such as /dev/null or a FIFO; O_NONBLOCK
  // makes a FIFO without a reader fail instead of stalling the run. Appending
  // to a regular file reads its last byte as well (Ctrl-Z, below).
  // Appends go to the end the file has when they are written (O_APPEND):
  // programs on several ports may share a home and end at the same moment,
  // and a block written at an end another has just moved would overwrite
  // that one's block.
  const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  const int append = create ? 0 : O_APPEND;
  struct stat st {};
  const bool regular = ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  bool readable = !create && regular;
  int fd = ::open(
      host->c_str(),
      (create ? O_WRONLY | O_CREAT | O_TRUNC : (readable ? O_RDWR : O_WRONLY)) | append | common,
      0666);
  if (fd < 0 && readable) {
    readable = false;
    fd = ::open(host->c_str(), O_WRONLY | append | common);
  }
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  if (readable && S_ISREG(st.st_mode)) {
    // A DOS text file may end in Ctrl-Z; appended lines go in its place.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = 0;
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last == kCtrlZ &&
        ::ftruncate(fd, end - 1) != 0) {
      ::close(fd);
      return false;
    }
    ::lseek(fd, 0, SEEK_END);
  }
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  std::size_t done = 0;
  bool ok = WriteAll(fd, text.data(), text.size(), done);
  if (sync && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

namespace dos_internal {

std::optional<std::uint64_t> FreeBytes(const std::string& host_path) {
  // A path that does not exist yet (a file about to be received) counts on
  // the file system of its nearest existing directory.
  std::string path = host_path;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      path = ".";
      break;
    }
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

Heap HeapFigures() {
  // The free memory this process could still allocate: what the system has
  // free, cut to the headroom under the address-space limit, plus the free
  // bytes already held in malloc's own pool. The largest block is the
  // larger of the two sources, since one allocation comes from one of them.
  std::uint64_t system_free = 0;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    system_free = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * info.mem_unit;
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::uint64_t used = 0;
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
      if (key == "VmSize:") {
        status >> used;
        used *= 1024;
        break;
      }
      status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const std::uint64_t cap = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    system_free = std::min(system_free, cap);
  }
  // A memory limit of the process's control group caps it as well.
  std::uint64_t cgroup_limit = 0;
  std::uint64_t cgroup_used = 0;
  std::ifstream max_file("/sys/fs/cgroup/memory.max");
  std::ifstream current_file("/sys/fs/cgroup/memory.current");
  if (max_file >> cgroup_limit && current_file >> cgroup_used) {
    system_free =
        std::min(system_free, cgroup_limit > cgroup_used ? cgroup_limit - cgroup_used : 0);
  }
  const struct mallinfo2 pool = ::mallinfo2();
  const std::uint64_t pool_free = pool.fordblks;
  return Heap{system_free + pool_free, std::max(system_free, pool_free)};
}

}  // namespace dos_internal

}  // namespace mx::platform
