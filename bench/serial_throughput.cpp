// Throughput of the driver and machine model: ComPutByte on one side,
// ComGetByte on the other, on the unpaced in-process null-modem pair.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/null_modem_fixture.h"
#include "cpu_time.h"
#include "platform/clock.h"
#include "platform/null_modem.h"
#include "platform/platform.h"
#include "serial/com.h"

namespace {

using mx::bench::ProcessCpuSeconds;

using mx::test::NullModemOptions;
using mx::test::NullModemPair;
using mx::test::SingleCard;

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

// Opens COM1 with the largest ring, set up as a transfer run sets it up.
void OpenPort(mx::serial::ComDriver& com) {
  com.ComInit();
  const std::uint16_t handle = com.ComOpen(0x3F8, 4, 32767);
  com.ComSetLine(handle, 115200, 0, 1, 8);
  com.ComDropDtr(handle, false);
  com.ComDropRts(handle, false);
  com.ComSetFlowMask(handle, 2);
  com.ComSetTxMask(handle, 16);
}

// As the program runs: a real clock, so each side's machine has its
// interrupt dispatcher thread taking bytes off the wire while the program
// thread works.
void BM_NullModemOneWayThreaded(benchmark::State& state) {
  // A clock each, as two programs have.
  mx::platform::RealClock clocks[2];
  mx::platform::NullModem wire(2048, 1024);
  std::unique_ptr<mx::platform::Platform> platforms[2];
  std::unique_ptr<mx::serial::ComDriver> drivers[2];
  for (int side = 0; side < 2; ++side) {
    platforms[side] =
        std::make_unique<mx::platform::Platform>(clocks[side], mx::test::NullModemPlatformConfig());
    platforms[side]->machine.AttachCard(0x3F8, 4, wire.End(side));
    drivers[side] = std::make_unique<mx::serial::ComDriver>(*platforms[side]);
    OpenPort(*drivers[side]);
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const double cpu_before = ProcessCpuSeconds();
  std::atomic<bool> received{false};
  for (auto _ : state) {
    std::thread receiver([&] {
      auto& com = *drivers[1];
      std::uint8_t sum = 0;
      for (std::size_t got = 0; got < size; ++got) {
        while (!com.ComByteReady(1)) platforms[1]->Idle();
        sum = static_cast<std::uint8_t>(sum + com.ComGetByte(1));
      }
      benchmark::DoNotOptimize(sum);
      received.store(true);
      platforms[0]->waiter.Notify();
    });
    auto& com = *drivers[0];
    for (std::size_t i = 0; i < size; ++i) {
      while (!com.ComTxReady(1)) platforms[0]->Idle();
      com.ComPutByte(1, static_cast<std::uint8_t>(i));
    }
    // The last gathered bytes leave on the sender's next idle step.
    while (!received.load()) platforms[0]->Idle();
    receiver.join();
    received.store(false);
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["cpu_ns_per_byte"] = (ProcessCpuSeconds() - cpu_before) * 1e9 / bytes;
}
BENCHMARK(BM_NullModemOneWayThreaded)->Arg(8 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// One side alone, on one thread, with a wire long enough for the whole
// stream: the per-byte cost of the sending path (ComTxReady, ComPutByte,
// the card's transmitter) and of the receiving path (card, interrupt
// service, ring, ComByteReady, ComGetByte) without hand-overs between
// threads.
std::unique_ptr<SingleCard> OpenedSingleCard(std::size_t wire_bytes) {
  // 1 KB hand-overs, as in the pair above.
  auto card = std::make_unique<SingleCard>(mx::platform::UartConfig{},
                                           std::map<std::string, std::string>{}, wire_bytes, 1024);
  OpenPort(card->com);
  card->FarModem(true, true);
  return card;
}

void BM_SendPathAlone(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const auto card = OpenedSingleCard(size + 4096);
    state.ResumeTiming();
    auto& com = card->com;
    for (std::size_t i = 0; i < size; ++i) {
      while (!com.ComTxReady(1)) card->platform.Idle();
      com.ComPutByte(1, static_cast<std::uint8_t>(i));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SendPathAlone)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_ReceivePathAlone(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> stream(size);
  for (std::size_t i = 0; i < size; ++i) stream[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    state.PauseTiming();
    const auto card = OpenedSingleCard(size + 4096);
    card->FarSend(stream);
    state.ResumeTiming();
    auto& com = card->com;
    std::uint8_t sum = 0;
    for (std::size_t got = 0; got < size; ++got) {
      while (!com.ComByteReady(1)) card->platform.Idle();
      sum = static_cast<std::uint8_t>(sum + com.ComGetByte(1));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReceivePathAlone)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
