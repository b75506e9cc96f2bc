// The two table-driven checks: bytes per second of CRC-32 over 2048-byte
// blocks (every subpacket and the whole-file check) and of CRC-16, both in
// the block form (eight bytes per table step) and byte by byte (one table
// step per byte, as a reader that checks while it reads would).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "protocol/crc.h"
#include "protocol/wire.h"

namespace {

std::vector<std::uint8_t> Block() {
  std::mt19937 random(42);
  std::vector<std::uint8_t> block(2048);
  for (auto& b : block) b = static_cast<std::uint8_t>(random());
  return block;
}

void BM_Crc32Block(benchmark::State& state) {
  const auto block = Block();
  std::uint32_t crc = mx::protocol::kCrc32Init;
  for (auto _ : state) {
    crc = mx::protocol::Crc32Block(block.data(), block.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Crc32Block);

void BM_Crc32Update(benchmark::State& state) {
  const auto block = Block();
  std::uint32_t crc = mx::protocol::kCrc32Init;
  for (auto _ : state) {
    for (std::uint8_t b : block) crc = mx::protocol::Crc32Update(b, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Crc32Update);

void BM_Crc16Block(benchmark::State& state) {
  const auto block = Block();
  std::uint16_t crc = 0;
  for (auto _ : state) {
    crc = mx::protocol::Crc16Block(block.data(), block.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Crc16Block);

void BM_Crc16Update(benchmark::State& state) {
  const auto block = Block();
  std::uint16_t crc = 0;
  for (auto _ : state) {
    for (std::uint8_t b : block) crc = mx::protocol::Crc16Update(b, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Crc16Update);

}  // namespace

BENCHMARK_MAIN();
