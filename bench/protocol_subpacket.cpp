// Data subpackets end to end: SendSubpacket on one side of the unpaced
// in-process null modem, ReceiveSubpacket on the other, 2048-byte blocks as
// a sender streams them (CrcEndG). Reports payload bytes per second and the
// wire overhead (bytes on the wire per payload byte, minus one) for random
// data and for text.
//
// The in-process machine model (card, wire, interrupt service, ring) costs
// far more per byte than the protocol does, so bytes per second here are
// bounded by the model; bench/serial_throughput measures the model alone.
// A profile of this benchmark shows the protocol's own share of the time;
// BM_Encode* measure the sender's codec alone (escapes and check of a
// 2048-byte block into the frame that goes to the link).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "../tests/support/null_modem_fixture.h"
#include "protocol/subpacket.h"
#include "protocol/transfer.h"
#include "protocol/wire.h"

namespace {

using mx::protocol::TransferContext;
using mx::protocol::TransferStatus;

constexpr std::size_t kBlock = 2048;
constexpr std::size_t kBlocksPerRound = 512;  // 1 MiB of payload

std::vector<std::uint8_t> RandomData(std::size_t size) {
  std::mt19937 random(12345);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

// Plain English-like text with line ends: no byte needs escaping.
std::vector<std::uint8_t> TextData(std::size_t size) {
  static const std::string words[] = {"the ",  "file ",     "transfer ", "of ",  "serial ",
                                      "line ", "protocol ", "data, ",    "and ", "block.\r\n"};
  std::mt19937 random(6789);
  std::vector<std::uint8_t> data;
  while (data.size() < size) {
    const std::string& word = words[random() % 10];
    data.insert(data.end(), word.begin(), word.end());
  }
  data.resize(size);
  return data;
}

void RunSubpackets(benchmark::State& state, const std::vector<std::uint8_t>& data) {
  mx::test::NullModemOptions options;
  options.ring_size = 32767;
  options.rate = 115200;
  mx::test::NullModemPair pair(options);
  TransferStatus receiver_status, sender_status;
  TransferContext receiver(pair.platform(0), pair.com(0), receiver_status);
  TransferContext sender(pair.platform(1), pair.com(1), sender_status);
  receiver.Port = pair.handle(0);
  sender.Port = pair.handle(1);

  std::vector<std::uint8_t> buffer(kBlock);
  std::uint64_t payload = 0;
  bool all_good = true;
  const std::uint64_t wire_before = pair.wire.BytesSent(1);
  for (auto _ : state) {
    pair.RunBoth(
        [&] {
          for (std::size_t i = 0; i < kBlocksPerRound; ++i) {
            const int end = mx::protocol::ReceiveSubpacket(receiver, buffer.data(), kBlock);
            all_good = all_good && end == mx::protocol::GotCrcG && receiver.RxCount == kBlock;
          }
        },
        [&] {
          for (std::size_t i = 0; i < kBlocksPerRound; ++i) {
            mx::protocol::SendSubpacket(sender, mx::protocol::CrcEndG, kBlock,
                                        data.data() + i * kBlock);
          }
        });
    payload += kBlocksPerRound * kBlock;
  }
  if (!all_good) state.SkipWithError("a subpacket did not arrive intact");
  const double wire = static_cast<double>(pair.wire.BytesSent(1) - wire_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(payload));
  state.counters["wire_per_payload"] = wire / static_cast<double>(payload);
  state.counters["overhead_pct"] = (wire / static_cast<double>(payload) - 1.0) * 100.0;
}

void BM_SubpacketRandom(benchmark::State& state) {
  static const auto data = RandomData(kBlock * kBlocksPerRound);
  RunSubpackets(state, data);
}
void BM_SubpacketText(benchmark::State& state) {
  static const auto data = TextData(kBlock * kBlocksPerRound);
  RunSubpackets(state, data);
}
void RunEncode(benchmark::State& state, const std::vector<std::uint8_t>& data) {
  std::size_t wire = 0;
  std::size_t offset = 0;
  for (auto _ : state) {
    mx::protocol::SubpacketFrame frame;
    mx::protocol::EncodeSubpacket(frame, mx::protocol::CrcEndG, kBlock, data.data() + offset);
    benchmark::DoNotOptimize(frame);
    wire += frame.Bytes().size();
    offset = (offset + kBlock) % data.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.counters["wire_per_payload"] =
      static_cast<double>(wire) / static_cast<double>(state.iterations() * kBlock);
}

void BM_EncodeRandom(benchmark::State& state) {
  static const auto data = RandomData(kBlock * kBlocksPerRound);
  RunEncode(state, data);
}
void BM_EncodeText(benchmark::State& state) {
  static const auto data = TextData(kBlock * kBlocksPerRound);
  RunEncode(state, data);
}
BENCHMARK(BM_EncodeRandom);
BENCHMARK(BM_EncodeText);
BENCHMARK(BM_SubpacketRandom)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubpacketText)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
