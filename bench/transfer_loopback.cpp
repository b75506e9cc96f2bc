// Whole transfers between two morvex processes on a loopback TCP line:
// a 64 MiB random file on an unpaced line (throughput), and a 1 MiB file on
// a line paced at 115200 bit/s (efficiency: the time the line itself needs
// for the file's bytes, 10 bits each, over the time the transfer took).
// Each run checks that the file arrived intact and with its date.
//
// Run: build/<dir>/transfer_loopback (morvex is taken from the same build
// directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/process.h"
#include "../tests/support/scratch_files.h"

namespace {

namespace fs = std::filesystem;

std::string BuildDir() {
  return fs::read_symlink("/proc/self/exe").parent_path().string();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void MakeHome(const std::string& home) {
  fs::create_directories(home);
  WriteText(home + "/MORVEX.EXE", "MZ");
  WriteText(home + "/MORVEX1.CTL",
            "RBUFF=32767\r\nLCK=0\r\nHEADER_RETRY_COUNTER=3\r\nUSE_BBS_START_MODE=OFF\r\n"
            "CTL_VERSION=MX010193\r\nIRQ_LINE=N\r\nBASE_ADDRESS=N\r\nDOWNLOAD_PATH=NON\r\n"
            "MBDSK=1\r\nEXITC=0\r\n");
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    if (fa.gcount() == 0) return true;
  }
}

// Longer than the slowest run takes (1 MiB at 115200 bit/s: 95 s); a run
// that hangs is killed after it.
constexpr std::chrono::seconds kRunLimit{600};

// One transfer of `size` random bytes; the wall time in seconds, or a
// negative value when it failed.
double OneTransfer(std::size_t size, bool paced, int port, std::string& error) {
  const std::string work = fs::temp_directory_path() / ("mx-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  MakeHome(work + "/rx/home");
  MakeHome(work + "/tx/home");
  fs::create_directories(work + "/rx/in");
  fs::create_directories(work + "/tx/files");
  const std::string file = work + "/tx/files/SAMPLE.BIN";
  {
    std::mt19937_64 random(size);
    std::vector<std::uint64_t> chunk(1 << 16);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t done = 0; done < size;) {
      for (auto& word : chunk) word = random();
      const std::size_t n = std::min(size - done, chunk.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  // An even second: DOS dates keep two-second steps.
  const time_t when = 1620284890;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);

  const std::string morvex = BuildDir() + "/morvex";
  const std::string pace = paced ? ",paced" : "";
  const std::string rate = "-B115200";
  mx::test::Process rx(
      {morvex, "R", "-P1", rate, work + "/rx/in/"},
      {{"MSE", work + "/rx/home"},
       {"MXSCREEN", "none"},
       {"MXCOM1", "listen:127.0.0.1:" + std::to_string(port) + pace + ",carrier=on"}},
      work + "/rx", work + "/rx/out.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  mx::test::Process tx({morvex, "S", "-P1", rate, file},
                       {{"MSE", work + "/tx/home"},
                        {"MXSCREEN", "none"},
                        {"MXCOM1", "tcp:127.0.0.1:" + std::to_string(port) + pace}},
                       work + "/tx", work + "/tx/out.txt");
  const int tx_level = tx.Wait(kRunLimit);
  const auto end = std::chrono::steady_clock::now();
  const int rx_level = rx.Wait(kRunLimit);
  const std::string received = work + "/rx/in/SAMPLE.BIN";
  double seconds = std::chrono::duration<double>(end - start).count();
  if (tx_level != 0 || rx_level != 0) {
    error = "exit levels " + std::to_string(tx_level) + "/" + std::to_string(rx_level);
    seconds = -1;
  } else if (!SameFile(file, received)) {
    error = "received file differs";
    seconds = -1;
  } else if (mx::test::ModifiedTime(received) != when) {
    error = "received file lost its date";
    seconds = -1;
  }
  if (seconds < 0) {
    error += " (the runs' output is in " + work + ")";
  } else {
    fs::remove_all(work);
  }
  return seconds;
}

int PortFor(int offset) {
  return 30000 + (::getpid() % 20000) + offset;
}

void BM_Transfer64MiBUnpaced(benchmark::State& state) {
  constexpr std::size_t kSize = 64u << 20;
  int round = 0;
  for (auto _ : state) {
    std::string error;
    const double seconds = OneTransfer(kSize, false, PortFor(round++), error);
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_Transfer64MiBUnpaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Transfer1MiBPaced115200(benchmark::State& state) {
  constexpr std::size_t kSize = 1u << 20;
  int round = 0;
  double total = 0;
  for (auto _ : state) {
    std::string error;
    const double seconds = OneTransfer(kSize, true, PortFor(100 + round++), error);
    if (seconds < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  // The line alone needs 10 bits per byte at 115200 bit/s.
  const double line_seconds = static_cast<double>(kSize) * 10.0 / 115200.0;
  state.counters["efficiency_pct"] =
      100.0 * line_seconds / (total / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kSize));
}
BENCHMARK(BM_Transfer1MiBPaced115200)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
