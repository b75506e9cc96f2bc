// Streams through two drivers on the null-modem pair: ComPutByte on one
// side, ComGetByte on the other, with RTS/CTS holding back a slow reader.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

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

// Opens COM1 as a transfer run does, at 115200 bit/s.
void OpenAt115200(serial::ComDriver& com) {
  com.ComInit();
  ASSERT_EQ(com.ComOpen(0x3F8, 4, 4096), 1);
  com.ComSetLine(1, 115200, 0, 1, 8);
  com.ComDropDtr(1, false);
  com.ComDropRts(1, false);
  com.ComSetFlowMask(1, 2);
  com.ComSetTxMask(1, 16);
}

// Every byte value both ways at once with both machines threaded on the
// real clock: each program thread takes its card's interrupts itself while
// the other side's thread feeds the wire, and nothing overflows or breaks.
TEST(ComTransferThreaded, EveryByteValueBothWaysOnTheNullModem) {
  platform::RealClock clock;
  platform::NullModem wire;
  std::unique_ptr<platform::Platform> platforms[2];
  std::unique_ptr<serial::ComDriver> drivers[2];
  std::vector<std::uint8_t> out[2];
  for (int side = 0; side < 2; ++side) {
    platform::PlatformConfig config = NullModemPlatformConfig();
    config.machine.threaded = true;
    platforms[side] = std::make_unique<platform::Platform>(clock, config);
    platforms[side]->machine.AttachCard(0x3F8, 4, wire.End(side), {});
    drivers[side] = std::make_unique<serial::ComDriver>(*platforms[side]);
    ASSERT_NO_FATAL_FAILURE(OpenAt115200(*drivers[side]));
    for (int round = 0; round < 16 + 4 * side; ++round) {
      for (int i = 0; i < 256; ++i) {
        out[side].push_back(static_cast<std::uint8_t>(i * (2 * round + 1) + 77 * side + round));
      }
    }
  }
  std::vector<std::uint8_t> in[2];
  std::atomic<int> finished{0};
  auto duplex = [&](int side) {
    serial::ComDriver& com = *drivers[side];
    const std::size_t expected = out[1 - side].size();
    // A lost byte would leave this side waiting: give up after a minute.
    const std::uint64_t give_up = clock.NowUs() + 60'000'000;
    std::size_t sent = 0;
    while ((sent < out[side].size() || in[side].size() < expected) && clock.NowUs() < give_up) {
      bool busy = false;
      if (sent < out[side].size() && com.ComTxReady(1)) {
        com.ComPutByte(1, out[side][sent++]);
        busy = true;
      }
      if (in[side].size() < expected && com.ComByteReady(1)) {
        in[side].push_back(com.ComGetByte(1));
        busy = true;
      }
      if (!busy) platforms[side]->Idle();
    }
    // The last bytes may still wait in this side's card: it keeps idling
    // (which hands them on) until the other side is done too.
    ++finished;
    while (finished.load() < 2 && clock.NowUs() < give_up) platforms[side]->Idle();
  };
  std::thread other([&] { duplex(1); });
  duplex(0);
  other.join();
  for (int side = 0; side < 2; ++side) {
    EXPECT_TRUE(in[side] == out[1 - side]) << "side " << side;
    EXPECT_EQ(drivers[side]->Port(1).OvrCount, 0) << "side " << side;
    EXPECT_EQ(drivers[side]->Port(1).ErrCount, 0) << "side " << side;
  }
}

// A wire that only listens: it notes when each hand-over came and how many
// bytes it brought.
class RecordingLine : public platform::Line {
 public:
  explicit RecordingLine(platform::Clock& clock) : clock_(clock) {}
  void Attach(platform::LineListener*) override {}
  std::size_t Receive(std::uint16_t*, std::size_t) override { return 0; }
  std::size_t Transmit(const std::uint8_t* bytes, std::size_t count) override {
    std::lock_guard lock(mutex_);
    handovers.push_back({clock_.NowUs(), count});
    received.insert(received.end(), bytes, bytes + count);
    return count;
  }
  std::uint8_t ModemStatus() const override {
    return platform::kMsrCts | platform::kMsrDsr | platform::kMsrDcd;
  }
  void SetModemControl(std::uint8_t) override {}

  struct Handover {
    std::uint64_t at_us;
    std::size_t bytes;
  };
  std::mutex mutex_;
  std::vector<Handover> handovers;
  std::vector<std::uint8_t> received;

 private:
  platform::Clock& clock_;
};

// A paced transmitter on the real clock, fed the way the protocol sends (THR
// written once LSR says it is empty): the bytes reach the line in order,
// never ahead of the line's rate, and in hand-overs of several characters,
// not one wake-up and one hand-over per byte.
TEST(ComTransferThreaded, PacedTransmitterKeepsThePaceInFewHandovers) {
  platform::RealClock clock;
  auto line = std::make_shared<RecordingLine>(clock);
  platform::PlatformConfig config = NullModemPlatformConfig();
  config.machine.threaded = true;
  platform::Platform platform(clock, config);
  platform.machine.AttachCard(0x3F8, 4, line, {.paced = true});
  serial::ComDriver com(platform);
  ASSERT_NO_FATAL_FAILURE(OpenAt115200(com));

  const std::vector<std::uint8_t> bytes = Pattern(3000);
  const std::uint64_t start_us = clock.NowUs();
  for (const std::uint8_t byte : bytes) {
    while (!com.ComTxReady(1)) platform.Idle();
    com.ComPutByte(1, byte);
  }
  while (line->received.size() < bytes.size() && clock.NowUs() < start_us + 60'000'000) {
    platform.Idle(clock.NowUs() + 1000);
  }

  std::lock_guard lock(line->mutex_);
  EXPECT_TRUE(line->received == bytes);
  // 10 bits at 115200 bit/s: 86.8 us a character. A program that comes late
  // may catch up on at most 50 ms of idle line, never more.
  constexpr double kCharUs = 1e6 / 11520;
  std::size_t handed = 0;
  for (const auto& handover : line->handovers) {
    handed += handover.bytes;
    const double allowed = (static_cast<double>(handover.at_us - start_us) + 50'000) / kCharUs + 1;
    EXPECT_LE(static_cast<double>(handed), allowed) << "at " << handover.at_us - start_us << " us";
  }
  EXPECT_LE(line->handovers.size(), bytes.size() / 4);
}

}  // namespace
}  // namespace mx::test
