// Line control and status: carrier, transmit conditions, masks, break.
#include <gtest/gtest.h>

#include "support/null_modem_fixture.h"

namespace mx::test {
namespace {

using serial::ComErrBadPort;
using serial::ComErrNotOpen;

// Open builds a new SingleCard on every call, so each loop pass below starts from an unused card
// and driver. The first open always gets handle 1.
class ComLine : public ::testing::Test {
 protected:
  void Open(platform::UartConfig uart = {}, std::int32_t rate = 9600) {
    f = std::make_unique<SingleCard>(uart);
    f->com.ComInit();
    ASSERT_EQ(f->com.ComOpen(0x3F8, 4, 1024), 1);
    f->com.ComSetLine(1, rate, 0, 1, 8);
    f->com.ComSetTxMask(1, 16);
  }
  std::unique_ptr<SingleCard> f;
};

// Carrier follows the far end's DTR. A closed but valid slot reports no carrier and leaves the
// result at 0, while slot 9 is out of range and sets the bad-port code.
TEST_F(ComLine, CarrierFollowsTheFarDtrAndClosedSlotsSucceed) {
  Open();
  EXPECT_FALSE(f->com.ComCarrier(1));
  f->FarModem(true, false);
  EXPECT_TRUE(f->com.ComCarrier(1));
  f->wire.CutCarrier(true);
  EXPECT_FALSE(f->com.ComCarrier(1));
  EXPECT_TRUE(f->com.ComOk());

  EXPECT_FALSE(f->com.ComCarrier(2));
  EXPECT_TRUE(f->com.ComOk());
  EXPECT_EQ(f->com.ComResult(), 0);
  EXPECT_FALSE(f->com.ComCarrier(9));
  EXPECT_EQ(f->com.ComResult(), ComErrBadPort);
}

TEST_F(ComLine, CarrierOnOptionHoldsDcd) {
  Open({.carrier_on = true});
  EXPECT_TRUE(f->com.ComCarrier(1));
}

TEST_F(ComLine, TxReadyNeedsCtsAndAnEmptyTransmitter) {
  // The paced card makes a character take its real line time, so the transmitter stays busy
  // between writes.
  Open({.paced = true});
  EXPECT_FALSE(f->com.ComTxReady(1));  // CTS off, transmitter empty
  f->FarModem(true, true);
  EXPECT_TRUE(f->com.ComTxReady(1));
  // Two characters: one shifts out, the second waits in the holding register.
  f->com.ComPutByte(1, 'A');
  f->com.ComPutByte(1, 'B');
  EXPECT_FALSE(f->com.ComTxReady(1));  // CTS on, transmitter busy
  // Clearing the transmit mask does not make the port ready while 'B' is still queued behind 'A'.
  f->com.ComSetTxMask(1, 0);
  EXPECT_FALSE(f->com.ComTxReady(1));
  // 'B' waits for 'A' to leave: one character time, 10 bits at 9600 bit/s.
  const std::uint64_t start_us = f->clock.NowUs();
  // The loop is capped at 100 idle steps, so a port that never becomes ready fails the checks
  // below instead of hanging.
  for (int i = 0; i < 100 && !f->com.ComTxReady(1); ++i) f->platform.Idle();
  EXPECT_TRUE(f->com.ComTxReady(1));
  // One character is 10 bits at 9600 bit/s, which is 1041.67 µs, so the clock must have moved by
  // 1041 or 1042 µs.
  EXPECT_GE(f->clock.NowUs() - start_us, 1041u);
  EXPECT_LE(f->clock.NowUs() - start_us, 1042u);
  EXPECT_EQ(f->FarReceived(), (std::vector<std::uint8_t>{'A', 'B'}));
}

// The protocol's one-call send makes the very accesses of ComTxReady and,
// when that says ready, ComPutByte: CTS off, transmitter busy, and ready.
TEST_F(ComLine, PutByteIfReadyAccessesTheRegistersAsTxReadyThenPutByte) {
  struct Case {
    bool cts;
    bool busy;
  };
  // The three cases are: CTS off with the transmitter idle, CTS on with the transmitter busy, and
  // CTS on with the transmitter idle. Only the last one sends 'C'.
  for (const Case c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
    std::vector<platform::BusAccess> traces[2];
    std::vector<std::uint8_t> sent[2];
    bool went[2] = {};
    // Way 0 makes the two-call sequence and way 1 makes the one-call send. Each way uses a fresh
    // card so that both traces start from the same state.
    for (int way = 0; way < 2; ++way) {
      Open({.paced = true});
      f->FarModem(true, c.cts);
      if (c.busy) {
        f->com.ComPutByte(1, 'A');
        f->com.ComPutByte(1, 'B');
      }
      f->platform.machine.StartTrace();
      if (way == 0) {
        went[0] = f->com.ComTxReady(1);
        if (went[0]) f->com.ComPutByte(1, 'C');
      } else {
        went[1] = f->com.ComPutByteIfReady(1, 'C');
      }
      traces[way] = f->platform.machine.TakeTrace();
      EXPECT_TRUE(f->com.ComOk());
      // Idle until the LSR reads 0x60, meaning the holding and shift registers are both empty, so
      // everything sent has reached the far end.
      for (int i = 0; i < 100 && f->card.Inspect().lsr != 0x60; ++i) f->platform.Idle();
      sent[way] = f->FarReceived();
    }
    EXPECT_EQ(went[1], c.cts && !c.busy) << c.cts << c.busy;
    EXPECT_EQ(went[0], went[1]) << c.cts << c.busy;
    EXPECT_EQ(traces[0], traces[1]) << c.cts << c.busy;
    // The expected trace length is 2 accesses with CTS off, 1 when the transmitter is busy, and 4
    // when the byte goes out.
    EXPECT_EQ(traces[1].size(), !c.cts || c.busy ? (c.busy ? 1u : 2u) : 4u) << c.cts << c.busy;
    EXPECT_EQ(sent[0], sent[1]) << c.cts << c.busy;
  }
}

// Unlike ComTxReady, ComPutByte does not wait for CTS, which the far modem never raised here.
TEST_F(ComLine, PutByteSendsEvenWithCtsOff) {
  Open();
  f->com.ComPutByte(1, 0x5A);
  EXPECT_TRUE(f->com.ComOk());
  EXPECT_EQ(f->com.Port(1).TxCount, 1);
  EXPECT_EQ(f->FarReceived(), std::vector<std::uint8_t>{0x5A});
}

TEST_F(ComLine, MasksAreTakenModulo255AndWorkOnClosedSlots) {
  Open();
  struct Case {
    std::uint16_t mask;
    std::uint8_t stored;
  };
  // Masks are stored modulo 255, so 255 and 510 give 0 and 256 gives 1. Slot 3 was never opened,
  // yet the masks are stored and the result stays OK.
  for (const Case& c : {Case{255, 0}, Case{16, 16}, Case{256, 1}, Case{510, 0}, Case{2, 2}}) {
    f->com.ComSetTxMask(3, c.mask);
    EXPECT_EQ(f->com.Port(3).TxMask, c.stored) << c.mask;
    EXPECT_TRUE(f->com.ComOk());
    f->com.ComSetFlowMask(3, c.mask);
    EXPECT_EQ(f->com.Port(3).FlowMask, c.stored) << c.mask;
  }
  f->com.ComSetTxMask(9, 16);
  EXPECT_EQ(f->com.ComResult(), ComErrBadPort);
  // The transmit mask survives close and open; the flow mask is reset.
  f->com.ComSetFlowMask(1, 3);
  f->com.ComClose(1);
  ASSERT_EQ(f->com.ComOpen(0x3F8, 4, 64), 1);
  EXPECT_EQ(f->com.Port(1).TxMask, 16);
  EXPECT_EQ(f->com.Port(1).FlowMask, 2);
}

TEST_F(ComLine, LineOperationsOnAClosedSlot) {
  Open();
  // Slot 4 is valid but closed, so each call sets the not-open code. Slot 0 is outside the slot
  // range and gives the bad-port code instead.
  f->com.ComDropDtr(4, true);
  EXPECT_EQ(f->com.ComResult(), ComErrNotOpen);
  f->com.ComPurge(4);
  EXPECT_EQ(f->com.ComResult(), ComErrNotOpen);
  EXPECT_FALSE(f->com.ComTxReady(4));
  EXPECT_EQ(f->com.ComResult(), ComErrNotOpen);
  f->com.ComSendBreak(0);
  EXPECT_EQ(f->com.ComResult(), ComErrBadPort);
}

TEST_F(ComLine, BreakHoldsForTheTicksOfItsDivisor) {
  struct Case {
    std::int32_t rate;
    std::uint32_t ticks;
  };
  // The expected ticks grow as the rate falls: 300 bit/s and faster hold the break for 1 tick,
  // while 150, 110 and 75 hold it for 3, 5 and 7.
  for (const Case& c : {Case{9600, 1}, Case{300, 1}, Case{150, 3}, Case{110, 5}, Case{75, 7}}) {
    Open({}, c.rate);
    f->FarModem(true, true);
    const std::uint32_t start = f->platform.Ticks();
    f->platform.machine.StartTrace();
    f->com.ComSendBreak(1);
    const auto trace = f->platform.machine.TakeTrace();
    const std::uint32_t held = f->platform.Ticks() - start;
    EXPECT_GE(held, c.ticks) << c.rate;
    EXPECT_LE(held, c.ticks + 1) << c.rate;
    EXPECT_TRUE(f->com.ComOk());
    // After the break bit is cleared, the LCR is back to 8 data bits, no parity and 1 stop bit.
    EXPECT_EQ(f->card.Inspect().lcr, 0x03);
    // The break bit was set once and cleared once, around the wait.
    int sets = 0;
    for (const auto& access : trace) {
      // Port 0x3FB is the line control register at base + 3, and bit 0x40 is its break bit.
      if (access.write && access.port == 0x3FB && (access.value & 0x40)) ++sets;
    }
    EXPECT_EQ(sets, 1);
    std::uint16_t unit = 0;
    ASSERT_EQ(f->far->Receive(&unit, 1), 1u);
    EXPECT_EQ(unit, platform::kRxBreak);
  }
}

// A break at 75 bit/s lasts 7 ticks. The three bytes the far end sent before it still reach the
// ring, because receiving goes on during the wait.
TEST_F(ComLine, ReceptionGoesOnDuringABreak) {
  Open({}, 75);
  f->FarModem(true, true);
  f->FarSend({1, 2, 3});
  f->com.ComSendBreak(1);
  EXPECT_EQ(f->com.Port(1).Count, 3);
}

}  // namespace
}  // namespace mx::test
