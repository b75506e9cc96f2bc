// Streams through two drivers on the null-modem pair: ComPutByte on one
// side, ComGetByte on the other, with RTS/CTS holding back a slow reader.
#include <gtest/gtest.h>

#include "support/null_modem_fixture.h"
#include "support/scratch_files.h"

namespace mx::test {
namespace {

using platform::UartModel;

std::vector<std::uint8_t> Pattern(std::size_t size) {
  return RandomBytes(size, 1234);
}

// The send primitive's way: wait for ComTxReady, then ComPutByte.
void Send(NullModemPair& pair, int side, const std::vector<std::uint8_t>& bytes) {
  auto& com = pair.com(side);
  const std::uint16_t handle = pair.handle(side);
  for (std::uint8_t byte : bytes) {
    while (!com.ComTxReady(handle)) pair.platform(side).Idle();
    com.ComPutByte(handle, byte);
  }
}

// Takes `size` bytes; every `pause_every` bytes it stops for `pause_ms` (a
// reader busy writing to disk).
std::vector<std::uint8_t> Receive(NullModemPair& pair, int side, std::size_t size,
                                  std::size_t pause_every = 0, std::uint32_t pause_ms = 0) {
  auto& com = pair.com(side);
  const std::uint16_t handle = pair.handle(side);
  std::vector<std::uint8_t> got;
  got.reserve(size);
  // A lost byte would leave the reader waiting: give up after an hour of
  // virtual time.
  const std::uint64_t give_up_us = pair.clock.NowUs() + 3600ULL * 1000000;
  while (got.size() < size && pair.clock.NowUs() < give_up_us) {
    if (com.ComByteReady(handle)) {
      got.push_back(com.ComGetByte(handle));
      if (pause_every != 0 && got.size() % pause_every == 0) pair.platform(side).DelayMs(pause_ms);
    } else {
      pair.platform(side).Idle();
    }
  }
  return got;
}

struct TransferCase {
  const char* name;
  UartModel model;
  std::size_t size;
  std::uint16_t ring;
  std::size_t pause_every;
  std::uint32_t pause_ms;
};

class ComTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(ComTransfer, EveryByteArrivesAndNoneIsDropped) {
  const TransferCase& c = GetParam();
  NullModemOptions options;
  options.uart.model = c.model;
  options.ring_size = c.ring;
  options.rate = 115200;
  NullModemPair pair(options);
  const std::vector<std::uint8_t> data = Pattern(c.size);
  std::vector<std::uint8_t> got;
  pair.RunBoth([&] { Send(pair, 0, data); },
               [&] { got = Receive(pair, 1, data.size(), c.pause_every, c.pause_ms); });
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  const auto& receiver = pair.com(1).Port(1);
  EXPECT_EQ(receiver.OvrCount, 0);
  EXPECT_EQ(receiver.ErrCount, 0);
  EXPECT_EQ(pair.com(0).Port(1).TxCount, static_cast<std::uint16_t>(data.size()));
  if (c.pause_every != 0) {
    // The reader's pauses made the flow line drop and rise again.
    EXPECT_TRUE(receiver.FlowOn);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Com, ComTransfer,
    ::testing::Values(TransferCase{"OneMiB16550A", UartModel::k16550A, 1 << 20, 4096, 0, 0},
                      TransferCase{"OneMiBSlowReader", UartModel::k16550A, 1 << 20, 2048, 3000, 20},
                      TransferCase{"SlowReader16450", UartModel::k16450, 256 << 10, 2048, 1000, 10},
                      TransferCase{"SlowReader8250", UartModel::k8250, 256 << 10, 1024, 700, 5}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(ComTransferFlow, TheSenderStopsWhileTheReaderIsAway) {
  NullModemOptions options;
  options.ring_size = 2048;
  NullModemPair pair(options);
  const std::vector<std::uint8_t> data = Pattern(8000);
  std::size_t stalled_ring_count = 0;
  std::vector<std::uint8_t> got;
  pair.RunBoth([&] { Send(pair, 0, data); },
               [&] {
                 // Away for a second before taking anything.
                 pair.platform(1).DelayMs(1000);
                 stalled_ring_count = pair.com(1).Port(1).Count;
                 got = Receive(pair, 1, data.size());
               });
  // The ring filled to the mark plus what was in flight when RTS dropped,
  // and no more.
  EXPECT_GE(stalled_ring_count, 1843u);
  EXPECT_LT(stalled_ring_count, 2048u);
  EXPECT_EQ(pair.com(1).Port(1).OvrCount, 0);
  EXPECT_TRUE(got == data);
}

// The receiving session's way with a reader slower than the line: RTS
// down while a block goes to disk, up again afterwards. That raise must not
// undo the drop the driver made for a ring above its mark.
TEST(ComTransferFlow, AReaderThatRaisesRtsAfterEveryBlockLosesNothing) {
  NullModemOptions options;
  options.ring_size = 4096;
  options.rate = 115200;
  NullModemPair pair(options);
  const std::vector<std::uint8_t> data = Pattern(16 << 10);
  std::vector<std::uint8_t> got;
  pair.RunBoth([&] { Send(pair, 0, data); },
               [&] {
                 auto& com = pair.com(1);
                 const std::uint16_t handle = pair.handle(1);
                 while (got.size() < data.size()) {
                   // 4 KB/s against the line's 11.5 KB/s.
                   const std::vector<std::uint8_t> block = Receive(pair, 1, 2048, 4, 1);
                   if (block.size() < 2048) break;
                   got.insert(got.end(), block.begin(), block.end());
                   com.ComDropRts(handle, true);
                   pair.platform(1).DelayMs(5);
                   com.ComDropRts(handle, false);
                 }
               });
  EXPECT_EQ(pair.com(1).Port(1).OvrCount, 0);
  EXPECT_TRUE(got == data);
}

TEST(ComTransferFlow, BothWaysAtOnce) {
  NullModemPair pair;
  const std::vector<std::uint8_t> a_to_b = Pattern(100000);
  std::vector<std::uint8_t> b_to_a(77777, 0xA5);
  std::vector<std::uint8_t> got_a, got_b;
  auto duplex = [&](int side, const std::vector<std::uint8_t>& out, std::size_t in_size,
                    std::vector<std::uint8_t>& in) {
    auto& com = pair.com(side);
    std::size_t sent = 0;
    while (sent < out.size() || in.size() < in_size) {
      bool busy = false;
      if (sent < out.size() && com.ComTxReady(1)) {
        com.ComPutByte(1, out[sent++]);
        busy = true;
      }
      if (com.ComByteReady(1)) {
        in.push_back(com.ComGetByte(1));
        busy = true;
      }
      if (!busy) pair.platform(side).Idle();
    }
  };
  pair.RunBoth([&] { duplex(0, a_to_b, b_to_a.size(), got_a); },
               [&] { duplex(1, b_to_a, a_to_b.size(), got_b); });
  EXPECT_TRUE(got_b == a_to_b);
  EXPECT_TRUE(got_a == b_to_a);
}

}  // namespace
}  // namespace mx::test
