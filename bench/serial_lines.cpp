// Host-line figures: throughput through a loopback tcp: line, CPU used by a
// program waiting on a silent line, and the rate a paced line holds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "cpu_time.h"
#include "platform/host_line.h"
#include "platform/platform.h"
#include "serial/com.h"

namespace {

using mx::bench::ProcessCpuSeconds;

using namespace mx;

// Each End's platform gets an empty DOS environment and host_lines set false; its line comes from
// Open and AttachCard instead.
platform::PlatformConfig Config() {
  platform::PlatformConfig config;
  config.dos.env = std::map<std::string, std::string>{};
  config.machine.host_lines = false;
  return config;
}

// Parses the spec, copies its UART settings out through uart, then opens the host line. A spec
// that fails to parse aborts silently, and a line that fails to open aborts after printing the
// spec text and the error.
std::shared_ptr<platform::Line> Open(const std::string& text, platform::UartConfig* uart) {
  std::string error;
  auto spec = platform::ParseLineSpec(text, &error);
  if (!spec) std::abort();
  *uart = spec->uart;
  auto line = platform::OpenHostLine(*spec, &error);
  if (!line) {
    std::fprintf(stderr, "%s: %s\n", text.c_str(), error.c_str());
    std::abort();
  }
  return line;
}

// One end of a loopback tcp: pair: a real-clock platform with COM1 on the
// line, the driver opened and set up as a transfer run sets it up.
struct End {
  End(platform::Clock& clock, const std::string& spec, std::int32_t rate)
      : platform(clock, Config()), com(platform) {
    platform::UartConfig uart;
    // The card is attached at the same base and interrupt line that ComOpen opens a few lines
    // below, with the UART settings that Open took from the spec.
    platform.machine.AttachCard(0x3F8, 4, Open(spec, &uart), uart);
    com.ComInit();
    handle = com.ComOpen(0x3F8, 4, 32767);
    com.ComSetLine(handle, rate, 0, 1, 8);
    com.ComDropDtr(handle, false);
    com.ComDropRts(handle, false);
    com.ComSetFlowMask(handle, 2);
    com.ComSetTxMask(handle, 16);
  }
  platform::Platform platform;
  serial::ComDriver com;
  std::uint16_t handle = 0;
};

std::string FreePortSpec(const char* kind, int port) {
  return std::string(kind) + "127.0.0.1:" + std::to_string(port);
}

// Spins on Idle with no time limit, so a peer that never connects hangs the benchmark here.
void WaitCarrier(End& end) {
  while (!end.com.ComCarrier(end.handle)) end.platform.Idle();
}

void BM_TcpLoopbackOneWay(benchmark::State& state) {
  platform::RealClock clock;
  // Arg(1) gives port 47001. The receiver is built first so that the sender's tcp: end finds a
  // listener, and carrier is awaited before any timing starts.
  const int port = 47000 + static_cast<int>(state.range(0) % 1000);
  End receiver(clock, FreePortSpec("listen:", port), 115200);
  End sender(clock, FreePortSpec("tcp:", port), 115200);
  WaitCarrier(receiver);
  const std::size_t size = 8 << 20;
  // Taken once before all iterations, so the counter covers both the reader thread and the sending
  // thread over every byte sent.
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    // A fresh reader each iteration drains exactly size bytes while this thread sends them, and
    // the join below waits for the last byte.
    std::thread reader([&] {
      std::size_t got = 0;
      while (got < size) {
        if (receiver.com.ComByteReady(1)) {
          receiver.com.ComGetByte(1);
          ++got;
        } else {
          receiver.platform.Idle();
        }
      }
    });
    for (std::size_t i = 0; i < size; ++i) {
      while (!sender.com.ComTxReady(1)) sender.platform.Idle();
      sender.com.ComPutByte(1, static_cast<std::uint8_t>(i));
    }
    sender.platform.machine.Step();  // hand over the last batch
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // For example, 0.5 s of CPU over one 8 MiB iteration gives about 59.6 ns per byte.
  state.counters["cpu_ns_per_byte"] =
      (ProcessCpuSeconds() - cpu_before) * 1e9 / static_cast<double>(state.iterations() * size);
}
BENCHMARK(BM_TcpLoopbackOneWay)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A program waiting ten seconds for a byte that never comes.
void BM_IdleCpuOnSilentLine(benchmark::State& state) {
  platform::RealClock clock;
  End listener(clock, FreePortSpec("listen:", 47901), 115200);
  End waiting(clock, FreePortSpec("tcp:", 47901), 115200);
  for (auto _ : state) {
    const double cpu_before = ProcessCpuSeconds();
    // The wait ends on the first byte, on loss of carrier, or after ten seconds. For example, 0.2
    // s of CPU gives 2 % of a core.
    const std::uint64_t until = clock.NowUs() + 10'000'000;
    while (!waiting.com.ComByteReady(1) && waiting.com.ComCarrier(1) && clock.NowUs() < until) {
      waiting.platform.Idle();
    }
    state.counters["cpu_percent_of_a_core"] = (ProcessCpuSeconds() - cpu_before) / 10.0 * 100.0;
  }
}
BENCHMARK(BM_IdleCpuOnSilentLine)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Bytes per second a paced line holds, sending as fast as the driver may.
void BM_PacedRate(benchmark::State& state) {
  const auto rate = static_cast<std::int32_t>(state.range(0));
  platform::RealClock clock;
  // Each rate gets its own port: 115200 uses 47910 and 9600 uses 47911.
  const int port = 47910 + (rate == 9600 ? 1 : 0);
  End receiver(clock, FreePortSpec("listen:", port), rate);
  End sender(clock, FreePortSpec("tcp:", port) + ",paced", rate);
  WaitCarrier(receiver);
  std::atomic<bool> done{false};
  // The reader drains the line for the whole run, so receiving never holds back the sender. When
  // no byte is ready, it idles with a deadline 10 ms ahead.
  std::thread reader([&] {
    while (!done.load()) {
      if (receiver.com.ComByteReady(1)) {
        receiver.com.ComGetByte(1);
      } else {
        receiver.platform.Idle(clock.NowUs() + 10000);
      }
    }
  });
  for (auto _ : state) {
    std::size_t sent = 0;
    const std::uint64_t start = clock.NowUs();
    const std::uint64_t until = start + 3'000'000;
    while (clock.NowUs() < until) {
      while (!sender.com.ComTxReady(1)) sender.platform.Idle();
      sender.com.ComPutByte(1, 0x55);
      ++sent;
    }
    const double seconds = static_cast<double>(clock.NowUs() - start) / 1e6;
    state.counters["bytes_per_second"] = static_cast<double>(sent) / seconds;
    // Ten bits per byte on the line, so 115200 bit/s targets 11520 bytes per second.
    state.counters["target"] = rate / 10.0;
  }
  // Stopped only after every iteration has finished, then joined before the Ends go out of scope.
  done = true;
  reader.join();
}
BENCHMARK(BM_PacedRate)
    ->Arg(115200)
    ->Arg(9600)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
