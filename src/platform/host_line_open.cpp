// Host lines on Linux descriptors: serial devices, TCP, stdio, inherited
// descriptors and pseudo terminals, optionally speaking telnet.
//
// Each line has one I/O thread that blocks in poll(): it reads what the far
// end sends into a small receive queue (and stops reading while the queue is
// full, so the far end is held back) and writes the transmit queue out. The
// card and the program never make a system call per byte: they take from
// and add to the queues, and the thread is woken only when the transmit
// queue stops being empty or the receive queue stops being full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/host_line.h"
#include "platform/telnet.h"

namespace mx::platform {

namespace {

using telnet::kIac;
using telnet::TelnetDecoder;

// Bytes in flight stay small, as on a serial line: a receiver hunting
// through garbage after a damaged block meets kilobytes, not megabytes.
constexpr std::size_t kQueueBytes = 2048;
constexpr int kSocketBufferBytes = 4096;
// How often a serial device's modem lines are read, and how long a closing
// line may take to hand over what it still holds.
constexpr int kModemPollMs = 50;
constexpr auto kLingerTime = std::chrono::seconds(2);

std::string SystemReason(int error) {
  return std::strerror(error);
}

// A UUCP lock file (/var/lock/LCK..name holding the owner's pid in ten
// columns) plus an exclusive flock on the device, as Linux serial programs
// lock a line.
class DeviceLock {
 public:
  ~DeviceLock() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // "" when locked, else why not.
  std::string Take(const std::string& device, int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? "the device is in use by another program (locked)"
                                  : SystemReason(errno);
    }
    std::string base = device.substr(device.rfind('/') + 1);
    // /dev/pts/3 locks as LCK..pts_3, as the usual tools do.
    if (device.starts_with("/dev/") && device.find('/', 5) != std::string::npos) {
      base = device.substr(5);
      for (char& c : base) {
        if (c == '/') c = '_';
      }
    }
    const std::string path = "/var/lock/LCK.." + base;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int lock_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      if (lock_fd >= 0) {
        char text[16];
        const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
        const bool written = write(lock_fd, text, static_cast<std::size_t>(length)) == length;
        close(lock_fd);
        if (!written) {
          unlink(path.c_str());
          return "cannot write the lock file " + path;
        }
        path_ = path;
        return "";
      }
      if (errno != EEXIST) return "";  // no lock directory we may use: the flock stands alone
      // A lock file: its owner may be gone.
      const int old_fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
      if (old_fd < 0) return "";
      char text[32] = {};
      const ssize_t got = read(old_fd, text, sizeof text - 1);
      close(old_fd);
      const long pid = got > 0 ? std::strtol(text, nullptr, 10) : 0;
      if (pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        return "the device is in use by process " + std::to_string(pid) + " (lock file " + path +
               ")";
      }
      unlink(path.c_str());  // stale
    }
    return "";
  }

 private:
  std::string path_;
};

speed_t SpeedFor(std::uint16_t divisor) {
  const long rate = 115200 / (divisor == 0 ? 65536 : divisor);
  struct Entry {
    long rate;
    speed_t speed;
  };
  static constexpr Entry kSpeeds[] = {
      {50, B50},       {75, B75},        {110, B110},   {134, B134},     {150, B150},
      {200, B200},     {300, B300},      {600, B600},   {1200, B1200},   {1800, B1800},
      {2400, B2400},   {4800, B4800},    {9600, B9600}, {19200, B19200}, {38400, B38400},
      {57600, B57600}, {115200, B115200}};
  speed_t best = B9600;
  long best_gap = -1;
  for (const Entry& entry : kSpeeds) {
    const long gap = std::labs(entry.rate - rate);
    if (best_gap < 0 || gap < best_gap) {
      best = entry.speed;
      best_gap = gap;
    }
  }
  return best;
}

// The caller waiting on a listening socket, as a non-blocking socket with
// small buffers; -1 when nobody is there (errno tells why).
int AcceptCaller(int listen_fd) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  }
  return fd;
}

// A TCP line acknowledges what it reads at once. With the small socket
// buffers above, the far end holds its next piece back until the previous
// one is acknowledged (Nagle), and a delayed acknowledgement stalled the
// line for tens of milliseconds at a time. (Sending without Nagle instead
// fills the small receive buffer with small pieces and leaves the line
// waiting on zero-window probes.) The kernel drops quick acknowledgement
// after a while, so it is asked for again after every read. Descriptors
// that are not TCP sockets refuse it.
// True when the descriptor is a TCP socket that took it.
bool KeepSegmentsMoving(int fd) {
  if (fd < 0) return false;
  const int yes = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes) == 0;
}

enum class Endpoint { kStream, kDevice, kListen, kPty };

class HostLine final : public Line {
 public:
  HostLine(Endpoint endpoint, int read_fd, int write_fd, bool owns_fds, bool telnet, bool connected,
           int listen_fd = -1, std::unique_ptr<DeviceLock> lock = nullptr)
      : endpoint_(endpoint),
        read_fd_(read_fd),
        write_fd_(write_fd),
        owns_fds_(owns_fds),
        telnet_(telnet),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        listen_fd_(listen_fd),
        lock_(std::move(lock)) {
    connected_.store(connected);
    modem_.store(connected ? static_cast<std::uint8_t>(kMsrCts | kMsrDsr | kMsrDcd) : kMsrCts);
    if (connected && telnet_) QueueOpening();
    if (endpoint_ == Endpoint::kDevice) {
      ReadModemLines();
      int bits = 0;
      if (ioctl(read_fd_, TIOCMGET, &bits) == 0) {
        found_mcr_ = static_cast<std::uint8_t>(((bits & TIOCM_DTR) ? kMcrDtr : 0) |
                                               ((bits & TIOCM_RTS) ? kMcrRts : 0));
      }
    }
    if (endpoint_ == Endpoint::kPty) {
      // No far end yet: carrier off until somebody opens the other side.
      hung_up_ = true;
      modem_.store(kMsrCts);
    }
    quick_ack_ = KeepSegmentsMoving(read_fd_);
    thread_ = std::thread([this] { Run(); });
  }

  ~HostLine() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
    }
    Wake();
    thread_.join();
    if (owns_fds_) {
      if (read_fd_ >= 0) close(read_fd_);
      if (write_fd_ >= 0 && write_fd_ != read_fd_) close(write_fd_);
    }
    if (listen_fd_ >= 0) close(listen_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void Attach(LineListener* listener) override {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }

  std::size_t Receive(std::uint16_t* units, std::size_t max) override {
    // Like a modem with RTS/CTS flow control, a socket or pipe line holds
    // received data back while the card's RTS is low; the far end is then
    // held back by the socket itself once our small queue is full.
    if ((endpoint_ != Endpoint::kDevice || no_modem_lines_.load(std::memory_order_relaxed)) &&
        rts_held_.load(std::memory_order_relaxed)) {
      return 0;
    }
    std::lock_guard lock(mutex_);
    const bool was_full = rx_.size() >= kQueueBytes;
    const std::size_t n = std::min(max, rx_.size());
    for (std::size_t i = 0; i < n; ++i) {
      units[i] = rx_.front();
      rx_.pop_front();
    }
    if (was_full && n > 0) Wake();
    return n;
  }

  std::size_t Transmit(const std::uint8_t* bytes, std::size_t count) override {
    std::lock_guard lock(mutex_);
    if (!connected_.load()) return count;  // no carrier: nobody hears them
    const bool was_empty = tx_.empty();
    std::size_t taken = 0;
    for (; taken < count; ++taken) {
      const std::size_t need = telnet_ && bytes[taken] == kIac ? 2 : 1;
      if (tx_.size() + need > kQueueBytes) break;
      tx_.push_back(bytes[taken]);
      if (need == 2) tx_.push_back(kIac);  // a data byte 255 goes doubled
    }
    if (taken < count) writer_waiting_ = true;
    if (was_empty && !tx_.empty()) Wake();
    return taken;
  }

  std::uint8_t ModemStatus() const override { return modem_.load(std::memory_order_relaxed); }

  void SetModemControl(std::uint8_t mcr_bits) override {
    if (endpoint_ != Endpoint::kDevice) {
      const bool held = !(mcr_bits & kMcrRts);
      if (rts_held_.exchange(held) && !held) {
        std::lock_guard lock(mutex_);
        NotifyLocked();  // data may be waiting for the card
      }
      return;
    }
    int set = 0;
    int clear = 0;
    ((mcr_bits & kMcrDtr) ? set : clear) |= TIOCM_DTR;
    ((mcr_bits & kMcrRts) ? set : clear) |= TIOCM_RTS;
    bool applied = true;
    if (set && ioctl(read_fd_, TIOCMBIS, &set) != 0) applied = false;
    if (clear && ioctl(read_fd_, TIOCMBIC, &clear) != 0) applied = false;
    // A device without modem lines (a pty's far side) has no RTS to stop
    // the far end: hold its data back here instead, as on a socket.
    if (!applied) no_modem_lines_.store(true);
    const bool held = !(mcr_bits & kMcrRts);
    if (rts_held_.exchange(held) && !held) {
      std::lock_guard lock(mutex_);
      NotifyLocked();
    }
  }

  std::uint8_t FoundModemControl() const override { return found_mcr_; }

  void SetFormat(std::uint16_t divisor, std::uint8_t lcr) override {
    if (endpoint_ != Endpoint::kDevice) return;
    termios tio{};
    if (tcgetattr(read_fd_, &tio) != 0) return;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    static constexpr tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[lcr & 0x03];
    if (lcr & 0x04) tio.c_cflag |= CSTOPB;
    if (lcr & 0x08) {
      tio.c_cflag |= PARENB;
      if (!(lcr & 0x10)) tio.c_cflag |= PARODD;  // LCR bit 4: even parity
      if (lcr & 0x20) tio.c_cflag |= CMSPAR;     // stick parity: mark or space
      tio.c_iflag |= INPCK;
    }
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, SpeedFor(divisor));
    cfsetospeed(&tio, SpeedFor(divisor));
    tcsetattr(read_fd_, TCSANOW, &tio);
  }

  void SetBreak(bool on) override {
    if (endpoint_ != Endpoint::kDevice) return;
    ioctl(read_fd_, on ? TIOCSBRK : TIOCCBRK, 0);
  }

  std::size_t TransmitBatch() const override { return 1024; }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wake_fd_, &one, sizeof one);
  }

  void NotifyLocked() {
    if (listener_ != nullptr) listener_->LineChanged();
  }

  void QueueOpening() {
    const std::vector<std::uint8_t> opening = decoder_.Opening();
    tx_.insert(tx_.end(), opening.begin(), opening.end());
  }

  void SetCarrier(bool on) {
    std::uint8_t status = on ? static_cast<std::uint8_t>(kMsrCts | kMsrDsr | kMsrDcd) : kMsrCts;
    if (modem_.exchange(status) != status) {
      std::lock_guard lock(mutex_);
      NotifyLocked();
    }
  }

  void ReadModemLines() {
    int bits = 0;
    if (ioctl(read_fd_, TIOCMGET, &bits) != 0) return;
    std::uint8_t status = 0;
    if (bits & TIOCM_CTS) status |= kMsrCts;
    if (bits & TIOCM_DSR) status |= kMsrDsr;
    if (bits & TIOCM_RNG) status |= kMsrRi;
    if (bits & TIOCM_CAR) status |= kMsrDcd;
    if (modem_.exchange(status) != status) {
      std::lock_guard lock(mutex_);
      NotifyLocked();
    }
  }

  // The far end went away: a lost carrier, never an error for the program.
  void Disconnect() {
    connected_.store(false);
    std::lock_guard lock(mutex_);
    tx_.clear();
    if (writer_waiting_) writer_waiting_ = false;
    modem_.store(endpoint_ == Endpoint::kDevice ? modem_.load() : kMsrCts);
    NotifyLocked();
  }

  void Run();
  bool ReadSome();
  bool WriteSome();

  const Endpoint endpoint_;
  int read_fd_;
  int write_fd_;
  const bool owns_fds_;
  const bool telnet_;
  const int wake_fd_;
  int listen_fd_ = -1;
  std::unique_ptr<DeviceLock> lock_;
  TelnetDecoder decoder_;  // I/O thread only (and the constructor)

  std::mutex mutex_;
  LineListener* listener_ = nullptr;                    // guarded by mutex_
  std::deque<std::uint16_t> rx_;                        // guarded by mutex_
  std::deque<std::uint8_t> tx_;                         // guarded by mutex_
  bool writer_waiting_ = false;                         // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::chrono::steady_clock::time_point linger_until_;  // guarded by mutex_
  std::atomic<bool> connected_{false};
  std::atomic<bool> rts_held_{true};
  std::atomic<bool> no_modem_lines_{false};
  std::uint8_t found_mcr_ = 0;  // DTR and RTS at open (devices)
  std::atomic<std::uint8_t> modem_{kMsrCts};
  bool quick_ack_ = false;    // a TCP line (constructor, then I/O thread only)
  bool input_ended_ = false;  // I/O thread only
  bool hung_up_ = false;      // pty without a far end; I/O thread only
  std::thread thread_;
};

bool HostLine::ReadSome() {
  std::uint8_t buffer[kQueueBytes];
  std::size_t room;
  {
    std::lock_guard lock(mutex_);
    room = kQueueBytes - std::min(kQueueBytes, rx_.size());
  }
  if (room == 0) return false;
  const ssize_t got = read(read_fd_, buffer, room);
  if (got > 0 && quick_ack_) KeepSegmentsMoving(read_fd_);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (got <= 0) {
    if (endpoint_ == Endpoint::kPty && got < 0 && errno == EIO) {
      hung_up_ = true;  // the far end closed the pty; it may open it again
      SetCarrier(false);
      return false;
    }
    input_ended_ = true;
    if (endpoint_ != Endpoint::kDevice) Disconnect();
    return false;
  }
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> answers;
  if (telnet_) {
    decoder_.Decode(buffer, static_cast<std::size_t>(got), data, answers);
  } else {
    data.assign(buffer, buffer + got);
  }
  std::lock_guard lock(mutex_);
  for (std::uint8_t byte : data) rx_.push_back(byte);
  tx_.insert(tx_.end(), answers.begin(), answers.end());
  if (!data.empty()) NotifyLocked();
  return true;
}

bool HostLine::WriteSome() {
  std::uint8_t buffer[kQueueBytes];
  std::size_t count;
  {
    std::lock_guard lock(mutex_);
    count = std::min(tx_.size(), sizeof buffer);
    std::copy_n(tx_.begin(), count, buffer);
  }
  if (count == 0) return false;
  const ssize_t put = write(write_fd_, buffer, count);
  if (put < 0) {
    if (errno == EAGAIN || errno == EINTR) return false;
    if (endpoint_ != Endpoint::kDevice) Disconnect();
    return false;
  }
  std::lock_guard lock(mutex_);
  tx_.erase(tx_.begin(),
            tx_.begin() + std::min<std::ptrdiff_t>(put, static_cast<std::ptrdiff_t>(tx_.size())));
  // A closing line keeps sending for as long as the far end keeps taking:
  // a slow reader must still get the last bytes, only a stuck one is given
  // up on.
  if (stopping_ && put > 0) linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
  if (writer_waiting_) {
    writer_waiting_ = false;
    NotifyLocked();
  }
  return true;
}

void HostLine::Run() {
  while (true) {
    bool has_tx;
    bool rx_room;
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      has_tx = !tx_.empty();
      rx_room = rx_.size() < kQueueBytes;
      stopping = stopping_;
      if (stopping &&
          (!has_tx || !connected_.load() || std::chrono::steady_clock::now() >= linger_until_)) {
        return;
      }
    }
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {wake_fd_, POLLIN, 0};
    int read_index = -1;
    int write_index = -1;
    int listen_index = -1;
    const bool connected = connected_.load();
    if (listen_fd_ >= 0 && !connected && read_fd_ < 0) {
      listen_index = static_cast<int>(count);
      fds[count++] = {listen_fd_, POLLIN, 0};
    }
    if (read_fd_ >= 0 && !hung_up_) {
      const bool want_read = rx_room && !input_ended_ && !stopping;
      const bool want_write = has_tx && connected && write_fd_ == read_fd_;
      if (want_read || want_write) {
        read_index = static_cast<int>(count);
        fds[count++] = {
            read_fd_, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
      }
    }
    if (has_tx && connected && write_fd_ >= 0 && write_fd_ != read_fd_) {
      write_index = static_cast<int>(count);
      fds[count++] = {write_fd_, POLLOUT, 0};
    }
    int timeout_ms = -1;
    if (endpoint_ == Endpoint::kDevice || hung_up_) timeout_ms = kModemPollMs;
    if (stopping) timeout_ms = 10;
    const int ready = poll(fds, count, timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] const ssize_t ignored = read(wake_fd_, &value, sizeof value);
    }
    if (listen_index >= 0 && (fds[listen_index].revents & POLLIN)) {
      const int fd = AcceptCaller(listen_fd_);
      if (fd >= 0) {
        // One caller only: the listening socket closes.
        close(listen_fd_);
        listen_fd_ = -1;
        read_fd_ = write_fd_ = fd;
        quick_ack_ = KeepSegmentsMoving(fd);
        {
          std::lock_guard lock(mutex_);
          if (telnet_) QueueOpening();
        }
        connected_.store(true);
        SetCarrier(true);
      }
      continue;
    }
    if (read_index >= 0) {
      const short events = fds[read_index].revents;
      if (events & (POLLIN | POLLHUP | POLLERR)) ReadSome();
      if ((events & POLLOUT) && connected_.load()) WriteSome();
    }
    if (write_index >= 0 && (fds[write_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
      WriteSome();
    }
    if (endpoint_ == Endpoint::kDevice) ReadModemLines();
    if (hung_up_) {
      // Someone may have opened the far end again.
      pollfd check{read_fd_, POLLIN, 0};
      if (poll(&check, 1, 0) >= 0 && !(check.revents & POLLHUP)) {
        hung_up_ = false;
        SetCarrier(true);
      }
    }
  }
}

int ConnectTcp(const LineSpec& spec, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(spec.host.c_str(), spec.port.c_str(), &hints, &found);
  if (status != 0) {
    *error = gai_strerror(status);
    return -1;
  }
  int fd = -1;
  int last_error = ECONNREFUSED;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    if (connect(fd, at->ai_addr, at->ai_addrlen) == 0) break;
    last_error = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = SystemReason(last_error);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

int ListenTcp(const LineSpec& spec, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(spec.host.c_str(), spec.port.c_str(), &hints, &found);
  if (status != 0) {
    *error = gai_strerror(status);
    return -1;
  }
  int fd = -1;
  int last_error = EADDRNOTAVAIL;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    if (bind(fd, at->ai_addr, at->ai_addrlen) == 0 && listen(fd, 1) == 0) break;
    last_error = errno;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) *error = SystemReason(last_error);
  return fd;
}

// "127.0.0.1:7000" or "[::1]:7000": where a listening socket is bound.
std::string ListeningAddress(int listen_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    port = ntohs(v6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  port = ntohs(v4.sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// Waits for the one caller of a listening socket: its socket, or -1 with
// *error set when the wait was given up or the socket failed. The wait
// polls with a short timeout, so a termination signal noted by its
// handler (which interrupts poll as well) ends it promptly.
int AwaitCaller(int listen_fd, const CallerWait& wait, std::string* error) {
  constexpr int kGiveUpCheckMs = 100;
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  if (wait.announce) wait.announce(ListeningAddress(listen_fd));
  while (true) {
    if (wait.give_up && wait.give_up()) {
      *error = "interrupted while waiting for a caller";
      return -1;
    }
    pollfd listening{listen_fd, POLLIN, 0};
    const int ready = poll(&listening, 1, kGiveUpCheckMs);
    if (ready < 0 && errno != EINTR) {
      *error = SystemReason(errno);
      return -1;
    }
    if (ready <= 0) continue;
    const int fd = AcceptCaller(listen_fd);
    if (fd >= 0) return fd;
    // A caller that gave up before we took it, or a passing signal: wait on.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
        errno == EPROTO) {
      continue;
    }
    *error = SystemReason(errno);
    return -1;
  }
}

}  // namespace

std::shared_ptr<Line> OpenHostLine(const LineSpec& spec, std::string* error, std::string* pty_name,
                                   const CallerWait* caller_wait) {
  switch (spec.kind) {
    case LineKind::kTcp: {
      const int fd = ConnectTcp(spec, error);
      if (fd < 0) return nullptr;
      return std::make_shared<HostLine>(Endpoint::kStream, fd, fd, true, spec.telnet, true);
    }
    case LineKind::kListen: {
      const int listen_fd = ListenTcp(spec, error);
      if (listen_fd < 0) return nullptr;
      if (caller_wait == nullptr) {
        return std::make_shared<HostLine>(Endpoint::kListen, -1, -1, true, spec.telnet, false,
                                          listen_fd);
      }
      // One caller only: nobody else may reach the port once it has come.
      const int fd = AwaitCaller(listen_fd, *caller_wait, error);
      close(listen_fd);
      if (fd < 0) return nullptr;
      return std::make_shared<HostLine>(Endpoint::kStream, fd, fd, true, spec.telnet, true);
    }
    case LineKind::kStdio:
      return std::make_shared<HostLine>(Endpoint::kStream, 0, 1, false, spec.telnet, true);
    case LineKind::kFd: {
      if (fcntl(spec.fd, F_GETFD) < 0) {
        *error = SystemReason(errno);
        return nullptr;
      }
      return std::make_shared<HostLine>(Endpoint::kStream, spec.fd, spec.fd, false, spec.telnet,
                                        true);
    }
    case LineKind::kPty: {
      const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        *error = SystemReason(errno);
        if (fd >= 0) close(fd);
        return nullptr;
      }
      char name[128] = {};
      if (ptsname_r(fd, name, sizeof name) != 0) name[0] = 0;
      // Opening and closing the far side once puts it in raw mode for whoever
      // opens it next, and makes the pty report a hang-up until then (a
      // fresh pty does not), which is how its carrier is seen.
      const int far = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (far >= 0) {
        termios tio{};
        if (tcgetattr(far, &tio) == 0) {
          cfmakeraw(&tio);
          tcsetattr(far, TCSANOW, &tio);
        }
        close(far);
      }
      if (pty_name != nullptr) *pty_name = name;
      return std::make_shared<HostLine>(Endpoint::kPty, fd, fd, true, spec.telnet, true);
    }
    case LineKind::kDevice: {
      const int fd = open(spec.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        *error = SystemReason(errno);
        return nullptr;
      }
      termios tio{};
      if (tcgetattr(fd, &tio) != 0) {
        *error = "not a serial device (" + SystemReason(errno) + ")";
        close(fd);
        return nullptr;
      }
      auto lock = std::make_unique<DeviceLock>();
      const std::string busy = lock->Take(spec.path, fd);
      if (!busy.empty()) {
        *error = busy;
        close(fd);
        return nullptr;
      }
      ioctl(fd, TIOCEXCL);
      cfmakeraw(&tio);
      tio.c_cflag |= CLOCAL | CREAD;
      // Closing the device must not drop DTR behind the program's back: the
      // modem lines end as the program left them (DTR_OFF= decides).
      tio.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
      tcsetattr(fd, TCSANOW, &tio);
      return std::make_shared<HostLine>(Endpoint::kDevice, fd, fd, true, spec.telnet, true, -1,
                                        std::move(lock));
    }
  }
  *error = "unknown line";
  return nullptr;
}

}  // namespace mx::platform
