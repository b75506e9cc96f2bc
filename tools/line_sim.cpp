// line_sim: a serial line between two Morvex processes, made of two TCP
// listening ports on 127.0.0.1. Each side connects to its own port
// (MXCOM1=tcp:127.0.0.1:PORT); the simulator relays the bytes at a given line
// rate and can damage them on the way: random bit errors, error bursts,
// dropped and inserted bytes, periodic silences, and a carrier cut (both
// connections closed) after a number of bytes or at a time. It always stops by itself: when a side
// hangs up, after an idle period, or at a total time limit.
//
// Usage: line_sim [options]
//   --a-port N --b-port N   listening ports (0: any free port; default 0)
//   --ports-file PATH       write "A B\n" there once both ports listen
//   --rate BPS              line rate, 10 bits per byte (0: unpaced; default 0)
//   --ber P                 probability of each bit being flipped
//   --burst-every N         after every N relayed bytes of a direction ...
//   --burst-length N        ... N bytes are replaced by random bytes
//   --drop P                probability of each byte being lost
//   --insert P              probability of a random byte following each byte
//   --silence-every-ms T    every T ms after both sides connected, the wire
//   --silence-ms D          carries nothing for D ms (both directions; the
//                           bytes wait, as behind a retraining modem)
//   --faults DIR            where faults apply: a2b, b2a or both (default both)
//   --fault-after N         no fault before N bytes of a direction have passed
//   --cut-after-bytes N     carrier cut once N bytes (both directions) passed
//   --cut-at-ms T           carrier cut T ms after both sides connected
//   --idle-timeout-ms T     stop after T ms without a byte (default 30000)
//   --time-limit-ms T       stop after T ms in all (default 600000)
//   --seed N                random seed (default 1)
// Statistics go to standard error at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace {

struct Options {
  int a_port = 0;
  int b_port = 0;
  std::string ports_file;
  std::int64_t rate_bps = 0;
  double bit_error_rate = 0;
  std::uint64_t burst_every = 0;
  std::uint64_t burst_length = 0;
  double drop_rate = 0;
  double insert_rate = 0;
  std::int64_t silence_every_ms = 0;
  std::int64_t silence_ms = 0;
  bool faults_a2b = true;
  bool faults_b2a = true;
  std::uint64_t fault_after = 0;
  std::uint64_t cut_after_bytes = 0;
  std::int64_t cut_at_ms = -1;
  std::int64_t idle_timeout_ms = 30000;
  std::int64_t time_limit_ms = 600000;
  std::uint64_t seed = 1;
};

using Clock = std::chrono::steady_clock;

// The shortest wait between two deliveries while bytes are on their way.
constexpr std::int64_t kDeliveryStepUs = 1000;

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "line_sim: %s (see the comment at the top of tools/line_sim.cpp)\n", why);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) Usage("option without a value");
    const char* value = argv[++i];
    auto as_int = [&] { return std::strtoll(value, nullptr, 10); };
    auto as_uint = [&] { return static_cast<std::uint64_t>(std::strtoull(value, nullptr, 10)); };
    if (name == "--a-port") {
      o.a_port = static_cast<int>(as_int());
    } else if (name == "--b-port") {
      o.b_port = static_cast<int>(as_int());
    } else if (name == "--ports-file") {
      o.ports_file = value;
    } else if (name == "--rate") {
      o.rate_bps = as_int();
    } else if (name == "--ber") {
      o.bit_error_rate = std::strtod(value, nullptr);
    } else if (name == "--burst-every") {
      o.burst_every = as_uint();
    } else if (name == "--burst-length") {
      o.burst_length = as_uint();
    } else if (name == "--drop") {
      o.drop_rate = std::strtod(value, nullptr);
    } else if (name == "--insert") {
      o.insert_rate = std::strtod(value, nullptr);
    } else if (name == "--silence-every-ms") {
      o.silence_every_ms = as_int();
    } else if (name == "--silence-ms") {
      o.silence_ms = as_int();
    } else if (name == "--faults") {
      std::string_view v = value;
      if (v == "a2b") {
        o.faults_b2a = false;
      } else if (v == "b2a") {
        o.faults_a2b = false;
      } else if (v != "both") {
        Usage("--faults takes a2b, b2a or both");
      }
    } else if (name == "--fault-after") {
      o.fault_after = as_uint();
    } else if (name == "--cut-after-bytes") {
      o.cut_after_bytes = as_uint();
    } else if (name == "--cut-at-ms") {
      o.cut_at_ms = as_int();
    } else if (name == "--idle-timeout-ms") {
      o.idle_timeout_ms = as_int();
    } else if (name == "--time-limit-ms") {
      o.time_limit_ms = as_int();
    } else if (name == "--seed") {
      o.seed = as_uint();
    } else {
      Usage("unknown option");
    }
  }
  return o;
}

// small_buffers: socket buffers of a few kilobytes, so that a sender cannot
// run far ahead of the line (set on the listening socket, so accepted
// connections inherit them before their window is agreed).
int Listen(int port, int& bound_port, bool small_buffers) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (small_buffers) {
    int bytes = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = ntohs(addr.sin_port);
  return fd;
}

// One direction of the line: bytes read from `from` wait in `queue` until
// their last bit has left the simulated wire, then go to `to`.
struct Direction {
  const char* name;
  bool faults = true;
  std::deque<std::pair<std::int64_t, std::uint8_t>> queue;  // (due time in us, byte)
  std::int64_t wire_free_ns = 0;  // the wire's clock in ns: a byte's time is not whole us
  std::uint64_t passed = 0;       // bytes taken from the source
  std::uint64_t bits_until_error = 0;
  std::uint64_t burst_left = 0;
  std::uint64_t flipped_bits = 0, burst_bytes = 0, dropped = 0, inserted = 0, delivered = 0;
};

class LineSim {
 public:
  explicit LineSim(const Options& options) : o_(options), random_(options.seed) {
    a2b_.name = "a->b";
    b2a_.name = "b->a";
    a2b_.faults = o_.faults_a2b;
    b2a_.faults = o_.faults_b2a;
    a2b_.bits_until_error = NextErrorGap();
    b2a_.bits_until_error = NextErrorGap();
  }

  int Run() {
    start_us_ = NowUs();
    int a_bound = 0, b_bound = 0;
    int listen_a = Listen(o_.a_port, a_bound, o_.rate_bps > 0);
    int listen_b = Listen(o_.b_port, b_bound, o_.rate_bps > 0);
    if (listen_a < 0 || listen_b < 0) {
      std::fprintf(stderr, "line_sim: cannot listen: %s\n", std::strerror(errno));
      return 2;
    }
    if (!o_.ports_file.empty()) {
      std::string tmp = o_.ports_file + ".tmp";
      {
        std::ofstream out(tmp);
        out << a_bound << ' ' << b_bound << '\n';
      }
      std::rename(tmp.c_str(), o_.ports_file.c_str());
    }
    std::printf("line_sim: listening on 127.0.0.1:%d (a) and 127.0.0.1:%d (b)\n", a_bound, b_bound);
    std::fflush(stdout);

    // Both sides must connect before anything is relayed.
    while (fd_a_ < 0 || fd_b_ < 0) {
      pollfd fds[2] = {{listen_a, POLLIN, 0}, {listen_b, POLLIN, 0}};
      int wait_ms = static_cast<int>(std::max<std::int64_t>(0, RemainingMs()));
      if (::poll(fds, 2, std::min(wait_ms, 1000)) < 0 && errno != EINTR) break;
      if (RemainingMs() <= 0) return Finish("time limit before both sides connected", 3);
      if ((fds[0].revents & POLLIN) && fd_a_ < 0) fd_a_ = Accept(listen_a);
      if ((fds[1].revents & POLLIN) && fd_b_ < 0) fd_b_ = Accept(listen_b);
    }
    ::close(listen_a);
    ::close(listen_b);
    connected_us_ = NowUs();
    last_activity_us_ = connected_us_;
    return Relay();
  }

 private:
  static int Accept(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
  }

  std::int64_t RemainingMs() const { return o_.time_limit_ms - (NowUs() - start_us_) / 1000; }

  std::uint64_t NextErrorGap() {
    if (o_.bit_error_rate <= 0) return UINT64_MAX;
    // Geometric gap between flipped bits.
    std::exponential_distribution<double> gap(o_.bit_error_rate);
    return static_cast<std::uint64_t>(gap(random_)) + 1;
  }

  // 10 bits per byte, in nanoseconds: whole microseconds would make a
  // 115200 bit/s line (86.8 us per byte) almost 1 % fast.
  std::int64_t ByteTimeNs() const { return o_.rate_bps > 0 ? 10'000'000'000 / o_.rate_bps : 0; }

  // Takes one byte off the source and gives it its damage and due time.
  void Take(Direction& d, std::uint8_t byte) {
    ++d.passed;
    bool faulty = d.faults && d.passed > o_.fault_after;
    if (faulty && o_.drop_rate > 0 &&
        std::uniform_real_distribution<double>(0, 1)(random_) < o_.drop_rate) {
      ++d.dropped;
      return;
    }
    if (faulty && o_.burst_every > 0 && o_.burst_length > 0 && d.burst_left == 0 &&
        d.passed % o_.burst_every == 0) {
      d.burst_left = o_.burst_length;
    }
    if (faulty && d.burst_left > 0) {
      --d.burst_left;
      ++d.burst_bytes;
      byte = static_cast<std::uint8_t>(random_());
    } else if (faulty && o_.bit_error_rate > 0) {
      for (int bit = 0; bit < 8; ++bit) {
        if (--d.bits_until_error == 0) {
          byte = static_cast<std::uint8_t>(byte ^ (1u << bit));
          ++d.flipped_bits;
          d.bits_until_error = NextErrorGap();
        }
      }
    }
    Send(d, byte);
    if (faulty && o_.insert_rate > 0 &&
        std::uniform_real_distribution<double>(0, 1)(random_) < o_.insert_rate) {
      ++d.inserted;
      Send(d, static_cast<std::uint8_t>(random_()));
    }
  }

  // Puts a byte on the simulated wire: it starts when the wire is free and
  // not silent, and is due once its last bit has arrived.
  void Send(Direction& d, std::uint8_t byte) {
    std::int64_t start_ns = std::max(d.wire_free_ns, NowUs() * 1000);
    if (o_.silence_every_ms > 0 && o_.silence_ms > 0) {
      const std::int64_t every_ns = o_.silence_every_ms * 1'000'000;
      const std::int64_t since_ns = start_ns - connected_us_ * 1000;
      const std::int64_t into_ns = since_ns % every_ns;
      if (since_ns >= every_ns && into_ns < o_.silence_ms * 1'000'000) {
        start_ns += o_.silence_ms * 1'000'000 - into_ns;
      }
    }
    d.wire_free_ns = start_ns + ByteTimeNs();
    d.queue.emplace_back((d.wire_free_ns + 999) / 1000, byte);
  }

  // Reads what the source offers, while the queue is short enough that the
  // source feels the line's speed through TCP back-pressure.
  bool ReadSide(int fd, Direction& d) {
    std::uint8_t buffer[4096];
    std::size_t room = d.queue.size() >= QueueLimit() ? 0 : QueueLimit() - d.queue.size();
    if (room == 0) return true;
    ssize_t n = ::read(fd, buffer, std::min(room, sizeof buffer));
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    for (ssize_t i = 0; i < n; ++i) Take(d, buffer[i]);
    total_bytes_ += static_cast<std::uint64_t>(n);
    last_activity_us_ = NowUs();
    return true;
  }

  // Sends the bytes that are due.
  bool WriteSide(int fd, Direction& d) {
    std::int64_t now = NowUs();
    std::uint8_t buffer[4096];
    std::size_t n = 0;
    while (n < sizeof buffer && n < d.queue.size() && d.queue[n].first <= now) {
      buffer[n] = d.queue[n].second;
      ++n;
    }
    if (n == 0) return true;
    ssize_t done = ::write(fd, buffer, n);
    if (done < 0) return errno == EAGAIN || errno == EINTR;
    d.queue.erase(d.queue.begin(), d.queue.begin() + done);
    d.delivered += static_cast<std::uint64_t>(done);
    return true;
  }

  int Relay() {
    for (;;) {
      std::int64_t now = NowUs();
      if (RemainingMs() <= 0) return Finish("time limit", 0);
      if (o_.idle_timeout_ms > 0 && now - last_activity_us_ > o_.idle_timeout_ms * 1000 &&
          a2b_.queue.empty() && b2a_.queue.empty()) {
        return Finish("idle timeout", 0);
      }
      if (o_.cut_after_bytes > 0 && total_bytes_ >= o_.cut_after_bytes) {
        return Finish("carrier cut after bytes", 0);
      }
      if (o_.cut_at_ms >= 0 && now - connected_us_ >= o_.cut_at_ms * 1000) {
        return Finish("carrier cut at time", 0);
      }

      pollfd fds[2] = {{fd_a_, 0, 0}, {fd_b_, 0, 0}};
      if (a_open_ && a2b_.queue.size() < QueueLimit()) fds[0].events |= POLLIN;
      if (b_open_ && b2a_.queue.size() < QueueLimit()) fds[1].events |= POLLIN;
      // Wait until the next byte is due (writability is almost always there),
      // but at least kDeliveryStepUs: bytes arrive a millisecond's worth at a
      // time, as from a UART's FIFO, instead of one wake-up per byte, which
      // at 921600 bit/s would take half a core.
      std::int64_t wait_us = 100'000;
      for (Direction* d : {&a2b_, &b2a_}) {
        if (!d->queue.empty()) {
          wait_us = std::min(wait_us, std::max(d->queue.front().first - now, kDeliveryStepUs));
        }
      }
      if (o_.cut_at_ms >= 0) {
        wait_us = std::min(wait_us, connected_us_ + o_.cut_at_ms * 1000 - now);
      }
      wait_us = std::max<std::int64_t>(0, wait_us);
      if (wait_us > 0) {
        timespec ts{static_cast<time_t>(wait_us / 1'000'000),
                    static_cast<long>((wait_us % 1'000'000) * 1000)};
        ::ppoll(fds, 2, &ts, nullptr);
      } else {
        ::poll(fds, 2, 0);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) a_open_ = a_open_ && ReadSide(fd_a_, a2b_);
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) b_open_ = b_open_ && ReadSide(fd_b_, b2a_);
      if (!WriteSide(fd_b_, a2b_) || !WriteSide(fd_a_, b2a_)) {
        return Finish("a side went away while receiving", 0);
      }
      // A side that hung up ends the line once its last bytes were delivered.
      if ((!a_open_ && a2b_.queue.empty()) || (!b_open_ && b2a_.queue.empty())) {
        return Finish(!a_open_ ? "side a hung up" : "side b hung up", 0);
      }
    }
  }

  int Finish(const char* why, int code) {
    if (fd_a_ >= 0) ::close(fd_a_);
    if (fd_b_ >= 0) ::close(fd_b_);
    fd_a_ = fd_b_ = -1;
    std::fprintf(stderr, "line_sim: stopped (%s) after %.3f s\n", why,
                 static_cast<double>(NowUs() - start_us_) / 1e6);
    for (const Direction* d : {&a2b_, &b2a_}) {
      std::fprintf(stderr,
                   "line_sim: %s: %llu bytes in, %llu delivered, %llu bits flipped, %llu burst "
                   "bytes, %llu dropped, %llu inserted\n",
                   d->name, static_cast<unsigned long long>(d->passed),
                   static_cast<unsigned long long>(d->delivered),
                   static_cast<unsigned long long>(d->flipped_bits),
                   static_cast<unsigned long long>(d->burst_bytes),
                   static_cast<unsigned long long>(d->dropped),
                   static_cast<unsigned long long>(d->inserted));
    }
    return code;
  }

  // About 50 ms of line time on a paced line, so that the source feels the
  // line's speed; a generous buffer when unpaced.
  std::size_t QueueLimit() const {
    return o_.rate_bps > 0 ? std::max<std::size_t>(64, static_cast<std::size_t>(o_.rate_bps / 200))
                           : 65536;
  }

  Options o_;
  std::mt19937_64 random_;
  Direction a2b_, b2a_;
  int fd_a_ = -1, fd_b_ = -1;
  bool a_open_ = true, b_open_ = true;
  std::int64_t start_us_ = 0, connected_us_ = 0, last_activity_us_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options options = ParseOptions(argc, argv);
  LineSim sim(options);
  return sim.Run();
}
