// What the status screen costs a transfer: the two callbacks and the
// protocol's direct field writes on their own, and a whole unpaced transfer
// over the in-process null modem with the screen's callbacks handed in
// against the same transfer without them.
//
// The headline figures are BM_Transfer's counters (see there); the screen
// should cost under 5 % of the payload rate. The in-process transfer runs
// on a virtual clock and is dominated by thread hand-offs, so its wall time
// swings with the machine's load; callbacks_pct (what the callbacks
// themselves cost) and the program threads' CPU are the steadier figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "../tests/support/null_modem_fixture.h"
#include "cpu_time.h"
#include "platform/platform.h"
#include "protocol/entry.h"
#include "protocol/link.h"
#include "run/program.h"
#include "screen/status_screen.h"
#include "serial/com.h"

namespace {

using mx::bench::ProcessCpuSeconds;
using mx::bench::ThreadCpuSeconds;

using mx::run::Program;

void SetUpRun(Program& p, bool send, const std::string& home) {
  p.settings.SendMode = send;
  p.settings.ModeLetter = send ? 'S' : 'R';
  p.settings.PortDigit.assign(1, '1');
  p.settings.ComPort = 1;
  p.settings.LineRate = 115200;
  p.settings.ConnectText = "115200";
  p.settings.RingSize = 4096;
  p.settings.HomeDir = home + "/";
  p.settings.ControlFilePath = home + "/MORVEX1.CTL";
  p.transfer.ControlFilePath = p.settings.ControlFilePath;
  p.transfer.PortText.assign(1, '1');
  p.screen.log_mode = false;
}

struct ScreenOnly {
  ScreenOnly() : platform(clock), com(platform), program(platform, com) {
    SetUpRun(program, true, "/nonexistent");
    mx::screen::DrawStatusScreen(program);
    mx::screen::AttachStatusCallbacks(program);
    program.status.DisplayName = "DATA.BIN";
    program.status.TotalSize = 64 << 20;
    program.status.CheckName = "PTK";
    program.status.BlockLength = 2048;
  }
  mx::platform::VirtualClock clock;
  mx::platform::Platform platform;
  mx::serial::ComDriver com;
  Program program;
};

void BM_ProgressCallback(benchmark::State& state) {
  ScreenOnly s;
  std::int32_t moved = 0;
  for (auto _ : state) {
    moved = (moved + 2048) & ((64 << 20) - 1);
    s.program.status.BytesMoved = moved;
    s.program.transfer.ProgressCallback();
  }
}
BENCHMARK(BM_ProgressCallback);

void BM_FileCallback(benchmark::State& state) {
  ScreenOnly s;
  for (auto _ : state) s.program.transfer.FileCallback();
}
BENCHMARK(BM_FileCallback);

// What the protocol writes itself around one block: the status word and two
// indicator cells.
void BM_DirectFieldWrites(benchmark::State& state) {
  ScreenOnly s;
  mx::protocol::TransferContext& ctx = s.program.transfer;
  for (auto _ : state) {
    mx::protocol::ShowStatusWord(ctx, "DATA    ");
    mx::protocol::ShowIndicator(ctx, mx::protocol::IndicatorCell::kRead, "  Read   ",
                                mx::protocol::IndicatorLook::kActive);
    mx::protocol::ShowIndicator(ctx, mx::protocol::IndicatorCell::kFileOp, "  Seek   ",
                                mx::protocol::IndicatorLook::kIdle);
  }
}
BENCHMARK(BM_DirectFieldWrites);

struct TransferCost {
  double wall_s = -1;         // payload time, wall clock
  double cpu_s = -1;          // CPU of the whole process (both sides, machine threads)
  double program_cpu_s = -1;  // CPU of the two program threads, where the screen works
  std::int64_t callbacks = 0;
};

// One unpaced transfer of dir/DATA.BIN; with_screen hands in the callbacks.
TransferCost Transfer(const std::string& dir, bool with_screen) {
  std::filesystem::remove_all(dir + "/in");
  std::filesystem::create_directories(dir + "/in");
  mx::test::NullModemOptions options;
  options.rate = 115200;
  mx::test::NullModemPair pair(options);
  Program sender(pair.platform(0), pair.com(0));
  Program receiver(pair.platform(1), pair.com(1));
  SetUpRun(sender, true, dir);
  SetUpRun(receiver, false, dir);
  TransferCost cost;
  for (Program* p : {&sender, &receiver}) {
    mx::screen::DrawStatusScreen(*p);
    if (!with_screen) continue;
    mx::screen::AttachStatusCallbacks(*p);
    for (std::function<void()>* callback :
         {&p->transfer.FileCallback, &p->transfer.ProgressCallback}) {
      *callback = [inner = *callback, &cost] {
        ++cost.callbacks;
        inner();
      };
    }
  }
  const double cpu_start = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  int result = -1;
  bool received = false;
  double side_cpu_s[2] = {0, 0};
  pair.RunBoth(
      [&] {
        const double begin = ThreadCpuSeconds();
        result = mx::protocol::SendFile(sender.transfer, dir + "/DATA.BIN", 115200, true,
                                        pair.handle(0));
        side_cpu_s[0] = ThreadCpuSeconds() - begin;
      },
      [&] {
        const double begin = ThreadCpuSeconds();
        received =
            mx::protocol::ReceiveBatch(receiver.transfer, dir + "/in/", 115200, pair.handle(1));
        side_cpu_s[1] = ThreadCpuSeconds() - begin;
      });
  if (result != mx::protocol::kSendOk || !received) return cost;
  cost.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.cpu_s = ProcessCpuSeconds() - cpu_start;
  cost.program_cpu_s = side_cpu_s[0] + side_cpu_s[1];
  return cost;
}

std::string MakeDataFile(std::int64_t size) {
  char pattern[] = "/tmp/mx_bench_screen_XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::mt19937 random(3);
  std::string block(1 << 20, '\0');
  std::ofstream out(dir + "/DATA.BIN", std::ios::binary);
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(block.size())) {
    for (char& b : block) b = static_cast<char>(random());
    out.write(block.data(), static_cast<std::streamsize>(
                                std::min<std::int64_t>(size - done, std::int64_t{1} << 20)));
  }
  return dir;
}

// Bare and with-screen transfers taken in turn, `rounds` of each; the best
// of each kind counts, so a busy machine's stalls do not pass for cost.
// overhead_cpu_pct compares the CPU the whole transfer took,
// overhead_program_cpu_pct that of the two program threads alone; the
// callbacks_pct estimate is callbacks made x their measured single cost over
// the bare transfer's time.
void BM_Transfer(benchmark::State& state) {
  const std::int64_t size = state.range(0);
  const int rounds = static_cast<int>(state.range(1));
  const std::string dir = MakeDataFile(size);
  TransferCost bare{1e9, 1e9, 1e9, 0}, screen{1e9, 1e9, 1e9, 0};
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (bool with_screen : {false, true}) {
        const TransferCost cost = Transfer(dir, with_screen);
        if (cost.wall_s < 0) {
          state.SkipWithError("transfer failed");
          break;
        }
        TransferCost& best = with_screen ? screen : bare;
        best.wall_s = std::min(best.wall_s, cost.wall_s);
        best.cpu_s = std::min(best.cpu_s, cost.cpu_s);
        best.program_cpu_s = std::min(best.program_cpu_s, cost.program_cpu_s);
        best.callbacks = cost.callbacks;
      }
    }
    state.SetIterationTime(screen.wall_s);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["bare_MiBps"] = static_cast<double>(size) / bare.wall_s / (1 << 20);
  state.counters["screen_MiBps"] = static_cast<double>(size) / screen.wall_s / (1 << 20);
  state.counters["overhead_wall_pct"] = (screen.wall_s / bare.wall_s - 1) * 100;
  state.counters["overhead_cpu_pct"] = (screen.cpu_s / bare.cpu_s - 1) * 100;
  state.counters["overhead_program_cpu_pct"] =
      (screen.program_cpu_s / bare.program_cpu_s - 1) * 100;
  state.counters["callbacks"] = static_cast<double>(screen.callbacks);

  // The callbacks' own cost, measured alone, against the bare transfer.
  ScreenOnly s;
  constexpr int kCalls = 200000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    s.program.status.BytesMoved = (i * 2048) & ((64 << 20) - 1);
    s.program.transfer.ProgressCallback();
  }
  const double per_call_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kCalls;
  state.counters["callbacks_pct"] =
      static_cast<double>(screen.callbacks) * per_call_s / bare.wall_s * 100;
}
BENCHMARK(BM_Transfer)
    ->Args({64 << 20, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
