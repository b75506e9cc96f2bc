// Reception: the interrupt service, the ring, the receive flow line.
#include <gtest/gtest.h>

#include <numeric>

#include "support/null_modem_fixture.h"

namespace mx::test {
namespace {

using platform::kMsrCts;
using platform::kRxBreak;
using platform::kRxFramingError;
using platform::kRxParityError;
using serial::ComErrBadPort;

class ComRing : public ::testing::Test {
 protected:
  void Open(std::uint16_t ring_size, platform::UartConfig uart = {}) {
    f = std::make_unique<SingleCard>(uart);
    f->com.ComInit();
    ASSERT_EQ(f->com.ComOpen(0x3F8, 4, ring_size), 1);
    f->com.ComSetLine(1, 38400, 0, 1, 8);
    f->FarModem(true, true);
  }
  // Sends n bytes (values from `first` up) from the far end, all of them
  // landing in the card and its ring.
  void FarSendAll(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    std::size_t sent = 0;
    while (sent < n) {
      sent += f->far->Transmit(bytes.data() + sent, n - sent);
      f->Settle();
    }
  }
  bool FarCts() { return (f->far->ModemStatus() & kMsrCts) != 0; }
  std::uint8_t Mcr() { return f->card.Inspect().mcr; }

  std::unique_ptr<SingleCard> f;
};

TEST_F(ComRing, BytesArriveInOrderAndTheServiceRuns) {
  Open(512);
  FarSendAll(100, 7);
  EXPECT_EQ(f->com.Port(1).Count, 100);
  EXPECT_GT(f->com.Port(1).IntCount, 0);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(f->com.ComByteReady(1));
    EXPECT_EQ(f->com.ComGetByte(1), static_cast<std::uint8_t>(7 + i));
  }
  EXPECT_FALSE(f->com.ComByteReady(1));
  EXPECT_EQ(f->com.Port(1).TakeCount, 100);
  // Every service ended with an end of interrupt.
  EXPECT_EQ(f->platform.machine.pics().InService(), 0);
}

TEST_F(ComRing, HeadAndTailWrapAtTheRingSize) {
  Open(16);
  for (int round = 0; round < 5; ++round) {
    FarSendAll(9, static_cast<std::uint8_t>(round * 9));
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(f->com.ComGetByte(1), static_cast<std::uint8_t>(round * 9 + i));
    }
    EXPECT_LT(f->com.Port(1).Head, 16);
    EXPECT_EQ(f->com.Port(1).Head, f->com.Port(1).Tail);
  }
  EXPECT_EQ(f->com.Port(1).Head, 45 % 16);
  EXPECT_EQ(f->com.Port(1).OvrCount, 0);
}

TEST_F(ComRing, AFullRingDropsNewBytesIntoOvrCount) {
  Open(16);
  FarSendAll(15);
  ASSERT_EQ(f->com.Port(1).Count, 15);
  FarSendAll(5, 100);  // the first fits, four are dropped
  EXPECT_EQ(f->com.Port(1).Count, 16);
  EXPECT_EQ(f->com.Port(1).OvrCount, 4);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(f->com.ComGetByte(1), i);
  EXPECT_EQ(f->com.ComGetByte(1), 100);
}

TEST_F(ComRing, LineErrorsAreCountedAndNeverStored) {
  for (const auto model : {platform::UartModel::k16550A, platform::UartModel::k16450}) {
    Open(64, {.model = model});
    f->wire.InjectUnits(0, {0x41, 0x42 | kRxFramingError, 0x43 | kRxParityError, kRxBreak, 0x44});
    f->Settle();
    EXPECT_EQ(f->com.Port(1).ErrCount, 3);
    EXPECT_EQ(f->com.Port(1).Count, 2);
    EXPECT_EQ(f->com.ComGetByte(1), 0x41);
    EXPECT_EQ(f->com.ComGetByte(1), 0x44);
  }
}

TEST_F(ComRing, FlowLineDropsAtHighWaterAndRisesOneByteBelow) {
  Open(2048);
  ASSERT_EQ(f->com.Port(1).HighWater, 1843);
  FarSendAll(1842);
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  EXPECT_TRUE(FarCts());
  FarSendAll(1);
  EXPECT_FALSE(f->com.Port(1).FlowOn);
  EXPECT_EQ(Mcr() & 0x02, 0);
  EXPECT_FALSE(FarCts());
  f->com.ComGetByte(1);  // 1842 left: below the mark
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  EXPECT_EQ(Mcr() & 0x0A, 0x0A);
  EXPECT_TRUE(FarCts());
}

// The protocol's one-call take: the bytes in order, -1 on an empty ring,
// and the take below the mark raises the flow line as ComGetByte's does.
TEST_F(ComRing, TakeByteTakesInOrderAndRaisesTheFlowLine) {
  Open(2048);
  EXPECT_EQ(f->com.ComTakeByte(1), -1);
  EXPECT_TRUE(f->com.ComOk());
  FarSendAll(1843);
  ASSERT_FALSE(f->com.Port(1).FlowOn);
  EXPECT_EQ(f->com.ComTakeByte(1), 0);
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  EXPECT_EQ(Mcr() & 0x0A, 0x0A);
  EXPECT_TRUE(FarCts());
  for (int i = 1; i < 1843; ++i) ASSERT_EQ(f->com.ComTakeByte(1), static_cast<std::uint8_t>(i));
  EXPECT_EQ(f->com.ComTakeByte(1), -1);
  EXPECT_EQ(f->com.Port(1).TakeCount, 1843);
  EXPECT_EQ(f->com.ComTakeByte(9), -1);
  EXPECT_EQ(f->com.ComResult(), ComErrBadPort);
  EXPECT_FALSE(f->com.ComPutByteIfReady(2, 0x55));
  EXPECT_EQ(f->com.ComResult(), serial::ComErrNotOpen);
}

TEST_F(ComRing, FlowLineStaysRaisedInATinyRing) {
  Open(9);
  EXPECT_EQ(f->com.Port(1).HighWater, 10);
  FarSendAll(12);
  EXPECT_EQ(f->com.Port(1).Count, 9);
  EXPECT_EQ(f->com.Port(1).OvrCount, 3);
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  EXPECT_TRUE(FarCts());
}

TEST_F(ComRing, DropRtsLeavesFlowOnAndTakesDoNotRaiseIt) {
  Open(64);
  f->com.ComDropRts(1, true);
  EXPECT_EQ(Mcr() & 0x02, 0);
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  FarSendAll(3);
  f->com.ComGetByte(1);
  EXPECT_EQ(Mcr() & 0x02, 0);  // only a line the driver dropped is raised
  f->com.ComDropRts(1, false);
  EXPECT_EQ(Mcr() & 0x02, 0x02);
  f->com.ComDropDtr(1, true);
  EXPECT_EQ(Mcr(), 0x0A);
  f->com.ComDropDtr(1, false);
  EXPECT_EQ(Mcr(), 0x0B);
}

// The sessions raise RTS after every disk access; while the ring is still
// above its mark that raise must not let the far end flood it.
TEST_F(ComRing, RaisingRtsWaitsWhileTheDriverHoldsTheFlowLineDown) {
  Open(64);
  FarSendAll(60);
  ASSERT_FALSE(f->com.Port(1).FlowOn);
  f->com.ComDropRts(1, true);
  f->com.ComDropRts(1, false);
  EXPECT_EQ(Mcr() & 0x02, 0);
  EXPECT_FALSE(FarCts());
  while (f->com.Port(1).Count >= f->com.Port(1).HighWater) f->com.ComGetByte(1);
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  EXPECT_EQ(Mcr() & 0x02, 0x02);
  EXPECT_TRUE(FarCts());
}

TEST_F(ComRing, PurgeEmptiesTheRingAndRaisesADroppedFlowLine) {
  Open(64);
  FarSendAll(60);
  ASSERT_FALSE(f->com.Port(1).FlowOn);
  f->com.ComPurge(1);
  EXPECT_EQ(f->com.Port(1).Count, 0);
  EXPECT_EQ(f->com.Port(1).Head, 0);
  EXPECT_EQ(f->com.Port(1).Tail, 0);
  EXPECT_TRUE(f->com.Port(1).FlowOn);
  EXPECT_EQ(Mcr() & 0x02, 0x02);
  EXPECT_FALSE(f->com.ComByteReady(1));
  // With the line raised, purge leaves MCR alone.
  f->platform.machine.StartTrace();
  f->com.ComPurge(1);
  for (const auto& access : f->platform.machine.TakeTrace()) EXPECT_NE(access.port, 0x3FC);
}

TEST_F(ComRing, ByteOperationsOnBadHandles) {
  Open(64);
  f->com.ComGetByte(9);
  EXPECT_EQ(f->com.ComResult(), ComErrBadPort);
  EXPECT_FALSE(f->com.ComByteReady(0));
  EXPECT_EQ(f->com.ComResult(), ComErrBadPort);
  f->com.ComPutByte(2, 0x55);
  EXPECT_EQ(f->com.ComResult(), serial::ComErrNotOpen);
  EXPECT_TRUE(f->FarReceived().empty());
}

TEST_F(ComRing, ComGetByteWaitsThroughTheIdleStep) {
  Open(64);
  // Nothing in the ring yet: the byte arrives while ComGetByte idles.
  f->far->Transmit(reinterpret_cast<const std::uint8_t*>("Z"), 1);
  EXPECT_EQ(f->com.ComGetByte(1), 'Z');
}

}  // namespace
}  // namespace mx::test
