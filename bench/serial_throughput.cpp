// Throughput of the driver and machine model: ComPutByte on one side,
// ComGetByte on the other, on the unpaced in-process null-modem pair.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "../tests/support/null_modem_fixture.h"

namespace {

using mx::test::NullModemOptions;
using mx::test::NullModemPair;

void Transfer(NullModemPair& pair, int from, std::size_t size) {
  const int to = 1 - from;
  auto send = [&] {
    auto& com = pair.com(from);
    for (std::size_t i = 0; i < size; ++i) {
      while (!com.ComTxReady(1)) pair.platform(from).Idle();
      com.ComPutByte(1, static_cast<std::uint8_t>(i));
    }
  };
  auto receive = [&] {
    auto& com = pair.com(to);
    std::size_t got = 0;
    std::uint8_t sum = 0;
    while (got < size) {
      if (com.ComByteReady(1)) {
        sum = static_cast<std::uint8_t>(sum + com.ComGetByte(1));
        ++got;
      } else {
        pair.platform(to).Idle();
      }
    }
    benchmark::DoNotOptimize(sum);
  };
  // RunBoth takes side 0's work first.
  if (from == 0) {
    pair.RunBoth(send, receive);
  } else {
    pair.RunBoth(receive, send);
  }
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One way, each direction in turn: bytes per second through ComPutByte,
// card, wire, card, interrupt service, ring and ComGetByte.
void BM_NullModemOneWay(benchmark::State& state) {
  NullModemOptions options;
  options.ring_size = 32767;
  options.rate = 115200;
  // A wire of 2 KB and 1 KB hand-overs: the ring's 3276 bytes above its
  // flow mark take what is in flight when RTS drops.
  options.wire_capacity = 2048;
  options.wire_batch = 1024;
  NullModemPair pair(options);
  const auto size = static_cast<std::size_t>(state.range(0));
  const int from = static_cast<int>(state.range(1));
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) Transfer(pair, from, size);
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // CPU of both program threads per byte: on a busy machine the wall-clock
  // rate shows the scheduler more than the model.
  state.counters["cpu_ns_per_byte"] = (ProcessCpuSeconds() - cpu_before) * 1e9 / bytes;
}
BENCHMARK(BM_NullModemOneWay)
    ->Args({8 << 20, 0})
    ->Args({8 << 20, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
