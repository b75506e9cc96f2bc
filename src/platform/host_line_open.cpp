// Host lines on Linux descriptors: serial devices, TCP, stdio, inherited
// descriptors and pseudo terminals, optionally speaking telnet.
//
// Each line has one I/O thread that blocks in poll(): it reads what the far
// end sends into a receive ring (and stops reading while the ring is full,
// so the far end is held back) and writes the transmit ring out, a burst per
// system call. The rings are single-producer single-consumer and take no
// lock: the program thread (through the card) is the other side of both.
// Each side wakes the other only when it asked to be woken before it went
// to sleep: on a ring turning non-empty for a reader that found it empty,
// on room freed for a writer that found it full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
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
#include <mutex>
#include <thread>

#include "platform/byte_ring.h"
#include "platform/host_line.h"
#include "platform/telnet.h"

namespace mx::platform {

namespace {

using telnet::kIac;
using telnet::TelnetDecoder;

// A paced line keeps its socket buffers small, so that the pace holds and
// what is in flight stays as small as on a serial line; other socket lines
// keep the kernel's own sizes.
constexpr int kPacedSocketBufferBytes = 4096;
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

void UseSmallBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kPacedSocketBufferBytes, sizeof kPacedSocketBufferBytes);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPacedSocketBufferBytes, sizeof kPacedSocketBufferBytes);
}

// The caller waiting on a listening socket, as a non-blocking socket (with
// small buffers on a paced line); -1 when nobody is there (errno tells why).
int AcceptCaller(int listen_fd, bool paced) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0 && paced) UseSmallBuffers(fd);
  return fd;
}

// A TCP line on a paced card acknowledges what it reads at once. With the
// small socket buffers a paced line keeps, the far end holds its next piece
// back until the previous one is acknowledged (Nagle), and a delayed
// acknowledgement stalled the line for tens of milliseconds at a time.
// (Sending without Nagle instead fills the small receive buffer with small
// pieces and leaves the line waiting on zero-window probes.) The kernel
// drops quick acknowledgement after a while, so it is asked for again after
// every read. Descriptors that are not TCP sockets refuse it.
// True when the descriptor is a TCP socket that took it.
bool KeepSegmentsMoving(int fd) {
  if (fd < 0) return false;
  const int yes = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes) == 0;
}

// What a TCP line's kernel may hold unsent: as much as a serial line's
// buffers would. Without a limit the kernel grows its send buffer to
// megabytes when the far end reads slowly (a line simulator, a modem
// behind a terminal server), and that many stale bytes would follow every
// request to repeat. What the far end's window takes at once is not held
// back, so a fast far end gets large writes.
constexpr std::size_t kUnsentLimit = 2048;

// Asks the kernel to report room for writing only once the unsent part is
// below the limit; false when the descriptor is not a TCP socket.
bool LimitUnsent(int fd) {
  const int lowat = static_cast<int>(kUnsentLimit);
  return setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) == 0;
}

bool IsSocket(int fd) {
  struct stat info {};
  return fd >= 0 && fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

enum class Endpoint { kStream, kDevice, kListen, kPty };

class HostLine final : public Line {
 public:
  HostLine(Endpoint endpoint, int read_fd, int write_fd, bool owns_fds, bool telnet, bool connected,
           bool paced, int listen_fd = -1, std::unique_ptr<DeviceLock> lock = nullptr)
      : endpoint_(endpoint),
        read_fd_(read_fd),
        write_fd_(write_fd),
        owns_fds_(owns_fds),
        telnet_(telnet),
        paced_(paced),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        listen_fd_(listen_fd),
        lock_(std::move(lock)),
        rx_(kRingBytes),
        tx_(kRingBytes) {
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
    AdoptDescriptors();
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

  // Program thread: the receive ring's consumer.
  std::size_t Receive(std::uint16_t* units, std::size_t max) override {
    // Like a modem with RTS/CTS flow control, a socket or pipe line holds
    // received data back while the card's RTS is low; the far end is then
    // held back by the socket itself once the ring is full.
    if ((endpoint_ != Endpoint::kDevice || no_modem_lines_.load(std::memory_order_relaxed)) &&
        rts_held_.load(std::memory_order_relaxed)) {
      return 0;
    }
    std::size_t got = 0;
    bool asked = false;
    while (got < max) {
      std::size_t length = 0;
      const std::uint8_t* bytes = rx_.ReadSpace(&length);
      if (length == 0) {
        // Empty: ask the I/O thread for word of the next bytes, then look
        // once more, since they may have come just before the asking.
        if (asked) break;
        rx_wanted_.store(true);
        asked = true;
        continue;
      }
      const std::size_t n = std::min(length, max - got);
      for (std::size_t i = 0; i < n; ++i) units[got + i] = bytes[i];
      rx_.Consume(n);
      got += n;
    }
    if (got > 0 && io_rx_blocked_.load() && rx_.Free() >= kMinRead &&
        io_rx_blocked_.exchange(false)) {
      Wake();
    }
    return got;
  }

  // Program thread: the transmit ring's producer.
  std::size_t Transmit(const std::uint8_t* bytes, std::size_t count) override {
    if (!connected_.load(std::memory_order_relaxed)) return count;  // no carrier: nobody hears them
    std::size_t taken = 0;
    bool asked = false;
    while (true) {
      // A far end slower than we write (a line simulator, a modem) finds
      // the kernel's buffers full: then little waits here, so that what is
      // in flight stays as small as on a serial line. A far end that takes
      // everything may still forward it slowly (a terminal server, a line
      // simulator), so even then no more than kFastFill waits here: every
      // byte queued ahead is one the receiver must read past after it asks
      // for a repeat, and its search for the next header has a budget.
      const std::size_t limit = slow_.load(std::memory_order_relaxed) ? kSlowFill : kFastFill;
      const std::size_t size = tx_.Size();
      const std::size_t room = size >= limit ? 0 : limit - size;
      const std::size_t n = tx_.Push(bytes + taken, std::min(room, count - taken));
      taken += n;
      if (n > 0 && io_tx_idle_.load() && io_tx_idle_.exchange(false)) Wake();
      if (taken == count || (asked && n == 0)) break;
      if (n == 0) {
        tx_wanted_.store(true);
        asked = true;
      }
    }
    return taken;
  }

  std::uint8_t ModemStatus() const override { return modem_.load(std::memory_order_relaxed); }

  void SetModemControl(std::uint8_t mcr_bits) override {
    if (endpoint_ != Endpoint::kDevice) {
      const bool held = !(mcr_bits & kMcrRts);
      if (rts_held_.exchange(held) && !held) Notify();  // data may be waiting for the card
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
    if (rts_held_.exchange(held) && !held) Notify();
  }

  std::uint8_t FoundModemControl() const override { return found_mcr_; }

  void SetFormat(std::uint16_t divisor, std::uint8_t lcr) override {
    // A slow line's reads wait about as long as 128 characters take at the
    // programmed rate before the next one, 2 to 10 ms: at 115200 bit/s the
    // program is woken for a hundred bytes at a time instead of two dozen,
    // which takes the CPU a receiver spends waking up from 0.78 s to 0.31 s
    // for 512 KiB, and delays an answer by 10 ms at most.
    const long chars_ms = 1280L * (divisor == 0 ? 65536L : divisor) / 115;
    gather_ms_.store(static_cast<int>(std::clamp<long>(chars_ms, kMinGatherMs, kMaxGatherMs)),
                     std::memory_order_relaxed);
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

  // A card gathers this much before it hands bytes over: one ring push and
  // at most one wake-up of the I/O thread per batch.
  std::size_t TransmitBatch() const override { return 4096; }

 private:
  // The rings hold a burst each way; the receive side reads at least
  // kMinRead at a time; a slow far end gets at most kSlowFill waiting here,
  // any other at most kFastFill (more buys no speed on a loopback socket).
  static constexpr std::size_t kRingBytes = 65536;
  static constexpr std::size_t kMinRead = 4096;
  static constexpr std::size_t kSlowFill = 2048;
  static constexpr std::size_t kFastFill = 8192;
  // A blocking pipe or terminal we did not open is written at most this
  // much after each sign of room, which it always takes at once.
  static constexpr std::size_t kCautiousWrite = 4096;
  // Reads smaller than this wait gather_ms_ before the next one (see Run
  // and SetFormat).
  static constexpr std::size_t kSmallRead = 256;
  static constexpr int kMinGatherMs = 2;
  static constexpr int kMaxGatherMs = 10;
  static constexpr std::size_t kSlowAfterReads = 4;

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wake_fd_, &one, sizeof one);
  }

  void Notify() {
    std::lock_guard lock(mutex_);
    if (listener_ != nullptr) listener_->LineChanged();
  }

  // Telnet negotiation goes out ahead of the next data (I/O thread, or the
  // constructor before it starts).
  void QueueOpening() {
    const std::vector<std::uint8_t> opening = decoder_.Opening();
    answers_.insert(answers_.end(), opening.begin(), opening.end());
  }

  // How the I/O thread reads and writes this line's descriptors; set when
  // they are known (I/O thread, or the constructor before it starts).
  void AdoptDescriptors() {
    quick_ack_ = paced_ && KeepSegmentsMoving(read_fd_);
    socket_ = IsSocket(write_fd_);
    tcp_ = socket_ && LimitUnsent(write_fd_);
    // Every write is a whole burst: an unpaced line sends it at once
    // instead of holding a part back for the far end's delayed
    // acknowledgement (Nagle's rule), which stalled it for 40 ms at a time.
    if (tcp_ && !paced_) {
      const int yes = 1;
      setsockopt(write_fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    const int flags = write_fd_ >= 0 ? fcntl(write_fd_, F_GETFL) : 0;
    write_freely_ = socket_ || (flags >= 0 && (flags & O_NONBLOCK));
  }

  void SetCarrier(bool on) {
    std::uint8_t status = on ? static_cast<std::uint8_t>(kMsrCts | kMsrDsr | kMsrDcd) : kMsrCts;
    if (modem_.exchange(status) != status) Notify();
  }

  void ReadModemLines() {
    int bits = 0;
    if (ioctl(read_fd_, TIOCMGET, &bits) != 0) return;
    std::uint8_t status = 0;
    if (bits & TIOCM_CTS) status |= kMsrCts;
    if (bits & TIOCM_DSR) status |= kMsrDsr;
    if (bits & TIOCM_RNG) status |= kMsrRi;
    if (bits & TIOCM_CAR) status |= kMsrDcd;
    if (modem_.exchange(status) != status) Notify();
  }

  // The far end went away: a lost carrier, never an error for the program.
  // I/O thread (the transmit ring's consumer).
  void Disconnect() {
    connected_.store(false);
    tx_.Clear();
    out_.clear();
    out_at_ = 0;
    modem_.store(endpoint_ == Endpoint::kDevice ? modem_.load() : kMsrCts);
    tx_wanted_.store(false);
    Notify();
  }

  bool TxPending() const { return out_at_ < out_.size() || !answers_.empty() || tx_.Size() > 0; }

  void Run();
  void ReadSome();
  void WriteSome();

  const Endpoint endpoint_;
  int read_fd_;
  int write_fd_;
  const bool owns_fds_;
  const bool telnet_;
  const bool paced_;
  const int wake_fd_;
  int listen_fd_ = -1;
  std::unique_ptr<DeviceLock> lock_;
  TelnetDecoder decoder_;  // I/O thread only (and the constructor)

  // Received bytes (the I/O thread adds, the program takes) and bytes to
  // send (the program adds, the I/O thread takes).
  ByteRing rx_;
  ByteRing tx_;
  // Wake-up requests, each set by the side about to wait and taken by the
  // other side once it has made the change waited for.
  std::atomic<bool> rx_wanted_{false};      // the program found no bytes
  std::atomic<bool> tx_wanted_{false};      // the program found no room
  std::atomic<bool> io_tx_idle_{false};     // the I/O thread found nothing to send
  std::atomic<bool> io_rx_blocked_{false};  // the I/O thread found no room to read into
  std::atomic<bool> slow_{false};           // the kernel took less than we had

  std::mutex mutex_;
  LineListener* listener_ = nullptr;                    // guarded by mutex_
  bool stopping_ = false;                               // guarded by mutex_
  std::chrono::steady_clock::time_point linger_until_;  // guarded by mutex_
  std::atomic<bool> connected_{false};
  std::atomic<bool> rts_held_{true};
  std::atomic<bool> no_modem_lines_{false};
  std::uint8_t found_mcr_ = 0;  // DTR and RTS at open (devices)
  std::atomic<std::uint8_t> modem_{kMsrCts};
  // I/O thread only (and the constructor):
  std::vector<std::uint8_t> answers_;  // telnet negotiation to send
  std::vector<std::uint8_t> out_;      // telnet: data with IAC doubled, from out_at_
  std::size_t out_at_ = 0;
  std::vector<std::uint8_t> decoded_;
  bool quick_ack_ = false;     // a paced TCP line
  bool tcp_ = false;           // a TCP socket: what it has not sent is kept small
  bool socket_ = false;        // written with send(), never blocking
  bool write_freely_ = false;  // a write never blocks
  bool input_ended_ = false;
  bool hung_up_ = false;         // pty without a far end
  std::size_t last_read_ = 0;    // bytes the last read brought
  std::size_t small_reads_ = 0;  // small reads in a row
  std::atomic<int> gather_ms_{kMinGatherMs};
  std::thread thread_;
};

void HostLine::ReadSome() {
  std::size_t length = 0;
  std::uint8_t* space = rx_.WriteSpace(&length);
  if (length == 0) return;
  // Telnet is decoded on its way in: read what surely fits after decoding.
  std::uint8_t buffer[16384];
  std::uint8_t* into = telnet_ ? buffer : space;
  const std::size_t want = telnet_ ? std::min(sizeof buffer, rx_.Free()) : length;
  const ssize_t got = read(read_fd_, into, want);
  last_read_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  small_reads_ = last_read_ > 0 && last_read_ < kSmallRead ? small_reads_ + 1 : 0;
  if (got > 0 && quick_ack_) KeepSegmentsMoving(read_fd_);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    if (endpoint_ == Endpoint::kPty && got < 0 && errno == EIO) {
      hung_up_ = true;  // the far end closed the pty; it may open it again
      SetCarrier(false);
      return;
    }
    input_ended_ = true;
    if (endpoint_ != Endpoint::kDevice) Disconnect();
    return;
  }
  if (telnet_) {
    decoded_.clear();
    decoder_.Decode(buffer, static_cast<std::size_t>(got), decoded_, answers_);
    if (decoded_.empty()) return;
    rx_.Push(decoded_.data(), decoded_.size());
  } else {
    rx_.Commit(static_cast<std::size_t>(got));
  }
  if (rx_wanted_.load() && rx_wanted_.exchange(false)) Notify();
}

void HostLine::WriteSome() {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  bool from_ring = false;
  if (out_at_ < out_.size()) {
    bytes = out_.data() + out_at_;
    length = out_.size() - out_at_;
  } else if (!answers_.empty()) {
    out_.swap(answers_);
    answers_.clear();
    out_at_ = 0;
    bytes = out_.data();
    length = out_.size();
  } else if (telnet_) {
    // A data byte 255 goes doubled.
    out_.clear();
    out_at_ = 0;
    std::size_t available = 0;
    const std::uint8_t* ring = tx_.ReadSpace(&available);
    available = std::min<std::size_t>(available, 16384);
    for (std::size_t i = 0; i < available; ++i) {
      out_.push_back(ring[i]);
      if (ring[i] == kIac) out_.push_back(kIac);
    }
    tx_.Consume(available);
    bytes = out_.data();
    length = out_.size();
  } else {
    bytes = tx_.ReadSpace(&length);
    from_ring = true;
  }
  if (length == 0) return;
  if (!write_freely_) length = std::min(length, kCautiousWrite);
  if (tcp_) {
    // Only a little may wait unsent in the kernel: a far end slower than
    // we write closes its window, and then bytes pile up there.
    int unsent = 0;
    if (ioctl(write_fd_, SIOCOUTQNSD, &unsent) == 0) {
      const auto limit = static_cast<int>(kUnsentLimit);
      if (unsent >= limit) {
        slow_.store(true, std::memory_order_relaxed);
        return;
      }
      length = std::min(length, static_cast<std::size_t>(limit - unsent));
    }
  }
  const ssize_t put = socket_ ? send(write_fd_, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(write_fd_, bytes, length);
  if (put < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      slow_.store(true, std::memory_order_relaxed);
      return;
    }
    if (endpoint_ != Endpoint::kDevice) Disconnect();
    return;
  }
  if (from_ring) {
    tx_.Consume(static_cast<std::size_t>(put));
  } else {
    out_at_ += static_cast<std::size_t>(put);
    if (out_at_ == out_.size()) {
      out_.clear();
      out_at_ = 0;
    }
  }
  // Whether the far end keeps up with us: the kernel took everything we
  // had and (on TCP) sent it on at once. A far end that lags stays slow
  // until it no longer does, so that the ring does not fill up again the
  // moment one write has emptied it.
  bool slow = TxPending();
  if (tcp_ && !slow) {
    int unsent = 0;
    slow = ioctl(write_fd_, SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
  }
  slow_.store(slow, std::memory_order_relaxed);
  {
    // A closing line keeps sending for as long as the far end keeps
    // taking: a slow reader must still get the last bytes, only a stuck one
    // is given up on.
    std::lock_guard lock(mutex_);
    if (stopping_ && put > 0) linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
  }
  if (put > 0 && tx_wanted_.load() && tx_wanted_.exchange(false)) Notify();
}

void HostLine::Run() {
  while (true) {
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      if (stopping && (!TxPending() || !connected_.load() ||
                       std::chrono::steady_clock::now() >= linger_until_)) {
        return;
      }
    }
    // A descriptor we may write without blocking is written at once.
    if (write_freely_ && write_fd_ >= 0 && connected_.load() && TxPending()) WriteSome();
    const bool connected = connected_.load();
    // Before sleeping, each side that has nothing to do says so and looks
    // once more: the program wakes us only when we said so.
    bool has_tx = connected && TxPending();
    if (!has_tx && connected) {
      io_tx_idle_.store(true);
      if (TxPending()) {
        io_tx_idle_.store(false);
        has_tx = true;
      }
    }
    const bool can_read = read_fd_ >= 0 && !hung_up_ && !input_ended_ && !stopping;
    bool rx_room = rx_.Free() >= kMinRead;
    if (can_read && !rx_room) {
      io_rx_blocked_.store(true);
      if (rx_.Free() >= kMinRead) {
        io_rx_blocked_.store(false);
        rx_room = true;
      }
    }
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = {wake_fd_, POLLIN, 0};
    int read_index = -1;
    int write_index = -1;
    int listen_index = -1;
    if (listen_fd_ >= 0 && !connected && read_fd_ < 0) {
      listen_index = static_cast<int>(count);
      fds[count++] = {listen_fd_, POLLIN, 0};
    }
    // A read that brought only a few bytes means a slow line: the next one
    // waits a moment, so that bytes arriving one at a time are taken (and
    // the program woken) a handful at a time, as a UART's FIFO gathers
    // them. A wake-up from the program still ends the pause at once.
    const bool gather = last_read_ > 0 && last_read_ < kSmallRead && can_read;
    last_read_ = 0;
    if (read_fd_ >= 0 && !hung_up_) {
      const bool want_read = can_read && rx_room && !gather;
      const bool want_write = has_tx && write_fd_ == read_fd_;
      if (want_read || want_write) {
        read_index = static_cast<int>(count);
        fds[count++] = {
            read_fd_, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
      }
    }
    if (has_tx && write_fd_ >= 0 && write_fd_ != read_fd_) {
      write_index = static_cast<int>(count);
      fds[count++] = {write_fd_, POLLOUT, 0};
    }
    int timeout_ms = -1;
    if (endpoint_ == Endpoint::kDevice || hung_up_) timeout_ms = kModemPollMs;
    if (stopping) timeout_ms = 10;
    // Only a line that stays slow waits the rate's whole gathering time; a
    // fast one's odd small read (a loopback socket between two bursts)
    // waits the least.
    if (gather) {
      timeout_ms = small_reads_ >= kSlowAfterReads ? gather_ms_.load(std::memory_order_relaxed)
                                                   : kMinGatherMs;
    }
    const int ready = poll(fds, count, timeout_ms);
    io_tx_idle_.store(false);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] const ssize_t ignored = read(wake_fd_, &value, sizeof value);
    }
    if (listen_index >= 0 && (fds[listen_index].revents & POLLIN)) {
      const int fd = AcceptCaller(listen_fd_, paced_);
      if (fd >= 0) {
        // One caller only: the listening socket closes.
        close(listen_fd_);
        listen_fd_ = -1;
        read_fd_ = write_fd_ = fd;
        AdoptDescriptors();
        if (telnet_) QueueOpening();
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
    if (spec.uart.paced) UseSmallBuffers(fd);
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
    if (spec.uart.paced) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPacedSocketBufferBytes,
                 sizeof kPacedSocketBufferBytes);
    }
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
int AwaitCaller(int listen_fd, bool paced, const CallerWait& wait, std::string* error) {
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
    const int fd = AcceptCaller(listen_fd, paced);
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
      return std::make_shared<HostLine>(Endpoint::kStream, fd, fd, true, spec.telnet, true,
                                        spec.uart.paced);
    }
    case LineKind::kListen: {
      const int listen_fd = ListenTcp(spec, error);
      if (listen_fd < 0) return nullptr;
      if (caller_wait == nullptr) {
        return std::make_shared<HostLine>(Endpoint::kListen, -1, -1, true, spec.telnet, false,
                                          spec.uart.paced, listen_fd);
      }
      // One caller only: nobody else may reach the port once it has come.
      const int fd = AwaitCaller(listen_fd, spec.uart.paced, *caller_wait, error);
      close(listen_fd);
      if (fd < 0) return nullptr;
      return std::make_shared<HostLine>(Endpoint::kStream, fd, fd, true, spec.telnet, true,
                                        spec.uart.paced);
    }
    case LineKind::kStdio:
      return std::make_shared<HostLine>(Endpoint::kStream, 0, 1, false, spec.telnet, true,
                                        spec.uart.paced);
    case LineKind::kFd: {
      if (fcntl(spec.fd, F_GETFD) < 0) {
        *error = SystemReason(errno);
        return nullptr;
      }
      return std::make_shared<HostLine>(Endpoint::kStream, spec.fd, spec.fd, false, spec.telnet,
                                        true, spec.uart.paced);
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
      return std::make_shared<HostLine>(Endpoint::kPty, fd, fd, true, spec.telnet, true,
                                        spec.uart.paced);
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
      return std::make_shared<HostLine>(Endpoint::kDevice, fd, fd, true, spec.telnet, true,
                                        spec.uart.paced, -1, std::move(lock));
    }
  }
  *error = "unknown line";
  return nullptr;
}

}  // namespace mx::platform
