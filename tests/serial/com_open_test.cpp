// Opening, setting up and closing a port: every register access in its
// order, and the hardware state the driver leaves behind.
#include <gtest/gtest.h>

#include "support/null_modem_fixture.h"

namespace mx::test {
namespace {

using platform::BusAccess;
using platform::UartModel;
using serial::ComErrBadPort;
using serial::ComErrNoSlot;
using serial::ComErrNotOpen;
using serial::ComErrNoUart;

// Reads compare by port only; writes by port and value.
void ExpectAccesses(const std::vector<BusAccess>& actual, const std::vector<BusAccess>& expected) {
  // The sizes are asserted first, so the loop never indexes past the shorter list.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("access " + std::to_string(i));
    EXPECT_EQ(actual[i].write, expected[i].write);
    EXPECT_EQ(actual[i].port, expected[i].port);
    if (expected[i].write) {
      EXPECT_EQ(actual[i].value, expected[i].value);
    }
  }
}

// A read's value is ignored by ExpectAccesses, so 0 is only filler.
BusAccess R(std::uint16_t port) {
  return {false, port, 0};
}
BusAccess W(std::uint16_t port, std::uint8_t value) {
  return {true, port, value};
}

TEST(ComOpen, ProgramsTheUartInOrderAndProbesTheFifo) {
  SingleCard f;
  f.com.ComInit();
  // DTR is left up before the open, so the test can check that the driver keeps it.
  f.platform.machine.Out(0x3FC, 0x01);  // the calling software left DTR up
  f.platform.machine.StartTrace();
  const std::uint16_t handle = f.com.ComOpen(0x3F8, 4, 2048);
  const auto trace = f.platform.machine.TakeTrace();
  ASSERT_EQ(handle, 1);
  EXPECT_TRUE(f.com.ComOk());
  // The expected order is: read the MSR twice and the IER once; read the MCR and write back the
  // DTR found there; write FCR 0x01 as a FIFO probe and read the IIR; enable the FIFO with 0xE1;
  // drain the RBR and LSR; enable receive interrupts; raise RTS and OUT2; clear bit 4 of the
  // master PIC mask; then drain again.
  ExpectAccesses(trace,
                 {R(0x3FE), R(0x3FE), R(0x3F9), R(0x3FC), W(0x3FC, 0x01), R(0x3FA), W(0x3FA, 0x01),
                  R(0x3FA), W(0x3FA, 0xE1), R(0x3F8), R(0x3FD), W(0x3F9, 0x01), R(0x3FC),
                  W(0x3FC, 0x0B), R(0x21), W(0x21, 0xA8), R(0x3F8), R(0x3FD)});
  const auto state = f.card.Inspect();
  EXPECT_EQ(state.ier, 0x01);
  EXPECT_EQ(state.mcr, 0x0B);  // DTR as found, RTS and OUT2 raised
  EXPECT_TRUE(state.fifo_enabled);
  EXPECT_EQ(state.rx_trigger, 14);
  // The FCR is write-only, so the card's record of writes is what shows the probe value 0x01
  // followed by the working value 0xE1.
  EXPECT_EQ(f.card.FcrWrites(), (std::vector<std::uint8_t>{0x01, 0xE1}));
  EXPECT_EQ(f.platform.machine.pics().MasterMask(), 0xA8);
  // IRQ 4 on the master PIC uses vector 0x08 + 4 = 0x0C.
  EXPECT_EQ(f.platform.machine.GetVector(0x0C), f.com.Port(1).IrqEntry);
  const auto& port = f.com.Port(1);
  EXPECT_TRUE(port.HasFifo);
  EXPECT_TRUE(port.FlowOn);
  EXPECT_EQ(port.FlowMask, 0x02);
  EXPECT_EQ(port.SavedPicBit, 0x10);
  EXPECT_EQ(port.SavedMcr, 0x01);
  EXPECT_EQ(port.BufSize, 2048);
  // The high-water cases fit nine tenths of the ring size rounded to the nearest integer: 2048
  // gives 1843.2, which becomes 1843, and 11 gives 9.9, which becomes 10.
  EXPECT_EQ(port.HighWater, 1843);
}

TEST(ComOpen, ChipsWithoutFifoGetOnlyTheProbe) {
  // Chips without a FIFO get the single probe write 0x01 and never receive the enabling value
  // 0xE1.
  for (UartModel model : {UartModel::k16450, UartModel::k8250}) {
    SingleCard f({.model = model});
    f.com.ComInit();
    f.platform.machine.StartTrace();
    ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 512), 1);
    const auto trace = f.platform.machine.TakeTrace();
    EXPECT_FALSE(f.com.Port(1).HasFifo);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), W(0x3FA, 0x01)), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), W(0x3FA, 0xE1)), 0);
    EXPECT_FALSE(f.card.Inspect().fifo_enabled);
  }
}

TEST(ComOpen, FifoLeftOnByEarlierSoftwareSkipsTheProbe) {
  SingleCard f;
  f.com.ComInit();
  // Earlier software already enabled the FIFO with 0x07, so the driver sees it as on and writes
  // only 0xE1.
  f.platform.machine.Out(0x3FA, 0x07);
  f.platform.machine.StartTrace();
  ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 512), 1);
  const auto trace = f.platform.machine.TakeTrace();
  EXPECT_TRUE(f.com.Port(1).HasFifo);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), W(0x3FA, 0x01)), 0);
  EXPECT_EQ(f.card.FcrWrites(), (std::vector<std::uint8_t>{0x07, 0xE1}));
}

// No card sits at 0x2E8, so the two MSR reads find nothing and the open stops there, leaving the
// PIC mask unchanged at 0xB8.
TEST(ComOpen, NoUartOnAFloatingBus) {
  SingleCard f;
  f.com.ComInit();
  f.platform.machine.StartTrace();
  EXPECT_EQ(f.com.ComOpen(0x2E8, 3, 512), 0);
  EXPECT_EQ(f.com.ComResult(), ComErrNoUart);
  EXPECT_FALSE(f.com.ComOk());
  ExpectAccesses(f.platform.machine.TakeTrace(), {R(0x2EE), R(0x2EE)});
  EXPECT_EQ(f.com.LastOpenError(), "");
  EXPECT_EQ(f.platform.machine.pics().MasterMask(), 0xB8);
}

TEST(ComOpen, AllSlotsInUseTouchesNoRegister) {
  SingleCard f;
  f.com.ComInit();
  // With IRQ 0, eight opens succeed even on the same base address. The ninth fails with the
  // no-slot code before any bus access.
  for (std::uint16_t slot = 1; slot <= 8; ++slot) ASSERT_EQ(f.com.ComOpen(0x3F8, 0, 64), slot);
  f.platform.machine.StartTrace();
  EXPECT_EQ(f.com.ComOpen(0x3F8, 0, 64), 0);
  EXPECT_EQ(f.com.ComResult(), ComErrNoSlot);
  EXPECT_TRUE(f.platform.machine.TakeTrace().empty());
}

// With IRQ 0 the driver allocates no ring, enables no interrupts, clears OUT2 (MCR 0x0B becomes
// 0x03) and leaves the vector and the PIC alone.
TEST(ComOpen, WithoutIrqThereIsNoRingAndNoInterruptSetUp) {
  SingleCard f;
  f.com.ComInit();
  f.FarModem(true, true);
  f.platform.machine.Out(0x3FC, 0x0B);  // OUT2 was up
  const auto vector_before = f.platform.machine.GetVector(0x0C);
  ASSERT_EQ(f.com.ComOpen(0x3F8, 0, 2048), 1);
  const auto state = f.card.Inspect();
  EXPECT_EQ(state.ier, 0x00);
  EXPECT_EQ(state.mcr, 0x03);  // OUT2 left cleared
  EXPECT_EQ(f.platform.machine.GetVector(0x0C), vector_before);
  EXPECT_EQ(f.platform.machine.pics().MasterMask(), 0xB8);
  EXPECT_EQ(f.com.Port(1).Buffer, nullptr);
  f.FarSend({1, 2, 3});
  f.Settle();
  EXPECT_FALSE(f.com.ComByteReady(1));
  f.com.ComGetByte(1);  // returns at once: there is no ring to wait on
  EXPECT_TRUE(f.com.ComOk());
}

TEST(ComOpen, RingSizeAndHighWater) {
  struct Case {
    std::uint16_t requested, size, high_water;
  };
  // A request of 40000 is cut to 32767, and smaller requests are kept as they are.
  for (const Case& c : {Case{40000, 32767, 29490}, Case{2048, 2048, 1843}, Case{11, 11, 10},
                        Case{32767, 32767, 29490}, Case{100, 100, 90}}) {
    SingleCard f;
    f.com.ComInit();
    ASSERT_EQ(f.com.ComOpen(0x3F8, 4, c.requested), 1);
    EXPECT_EQ(f.com.Port(1).BufSize, c.size) << c.requested;
    EXPECT_EQ(f.com.Port(1).HighWater, c.high_water) << c.requested;
  }
}

TEST(ComClose, RestoresIerMcrVectorAndMaskExactly) {
  // Both pass cases check that the close restores the PIC mask the open found, whether IRQ 4 was
  // masked or unmasked at that time.
  for (const bool masked_at_open : {true, false}) {
    SingleCard f;
    f.com.ComInit();
    auto& machine = f.platform.machine;
    // This handler exists only so the test can check that the close puts it back on vector 0x0C.
    const auto old_vector = platform::MakeInterruptHandler([] {});
    machine.SetVector(0x0C, old_vector);
    machine.Out(0x21, masked_at_open ? 0xB8 : 0xA8);
    machine.Out(0x3F9, 0x00);
    machine.Out(0x3FC, 0x01);
    ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 1024), 1);
    f.com.ComSetLine(1, 19200, 0, 1, 8);
    f.com.ComDropDtr(1, true);
    f.com.ComClose(1);
    const auto state = f.card.Inspect();
    EXPECT_EQ(state.ier, 0x00);
    EXPECT_EQ(state.mcr, 0x01);  // DTR back up: the drop lasts until the close
    EXPECT_EQ(machine.pics().MasterMask(), masked_at_open ? 0xB8 : 0xA8);
    EXPECT_EQ(machine.GetVector(0x0C), old_vector);
    EXPECT_EQ(f.com.Port(1).Buffer, nullptr);
    EXPECT_FALSE(f.com.Port(1).IsOpen);
  }
}

// Slots 0 and 9 are out of range, and slot 2 is in range but not open. After a failed call, a
// successful close of slot 1 leaves the earlier not-open code in place.
TEST(ComClose, ResultCodesAndASuccessfulCloseKeepsAnEarlierFailure) {
  SingleCard f;
  f.com.ComInit();
  f.com.ComClose(0);
  EXPECT_EQ(f.com.ComResult(), ComErrBadPort);
  f.com.ComClose(9);
  EXPECT_EQ(f.com.ComResult(), ComErrBadPort);
  f.com.ComClose(2);
  EXPECT_EQ(f.com.ComResult(), ComErrNotOpen);
  ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 64), 1);
  f.com.ComByteReady(5);  // fails: slot 5 is not open
  EXPECT_EQ(f.com.ComResult(), ComErrNotOpen);
  f.com.ComClose(1);
  EXPECT_FALSE(f.com.ComOk());
  EXPECT_EQ(f.com.ComResult(), ComErrNotOpen);
}

TEST(ComShutdown, ClosesEveryOpenSlotAsAnExitStep) {
  SingleCard f;
  auto& machine = f.platform.machine;
  platform::NullModem second_wire;
  // The second card uses IRQ 10 on the slave PIC, which is vector 0x70 + 2 = 0x72, with bit 0x04
  // in the slave mask.
  auto& second = machine.AttachCard(0x2E8, 10, second_wire.End(0));
  f.com.ComInit();
  ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 64), 1);
  ASSERT_EQ(f.com.ComOpen(0x2E8, 10, 64), 2);
  EXPECT_EQ(machine.pics().SlaveMask(), 0x9D & ~0x04);
  EXPECT_EQ(machine.GetVector(0x72), f.com.Port(2).IrqEntry);
  // Running the exit steps closes both slots and restores both PIC masks and the slave vector
  // without any direct call to ComClose.
  f.platform.dos.RunExitSteps(1);
  EXPECT_FALSE(f.com.Port(1).IsOpen);
  EXPECT_FALSE(f.com.Port(2).IsOpen);
  EXPECT_EQ(machine.pics().MasterMask(), 0xB8);
  EXPECT_EQ(machine.pics().SlaveMask(), 0x9D);
  EXPECT_EQ(machine.GetVector(0x72), nullptr);
  EXPECT_EQ(second.Inspect().mcr, 0x00);
  EXPECT_EQ(f.card.Inspect().ier, 0x00);
}

TEST(ComSetLine, DivisorsAndLineControl) {
  struct Case {
    std::int32_t rate;
    std::uint8_t parity, stop_bits, data_bits;
    std::uint16_t divisor;
    std::uint8_t lcr;
  };
  // The divisor is 115200 / rate, truncated: 110 gives 1047 and 230400 gives 0, and a rate of 0
  // also gives 0. In the LCR, data bits minus 5 go in bits 0–1, 2 stop bits set 0x04, and parity
  // 1, 2, 3 and 4 set 0x18, 0x08, 0x28 and 0x38, while parity 9 sets none. So 9600 with parity 1,
  // 2 stop bits and 7 data bits gives 0x02 | 0x04 | 0x18 = 0x1E.
  const Case cases[] = {
      {115200, 0, 1, 8, 1, 0x03}, {9600, 0, 1, 8, 12, 0x03},  {110, 0, 1, 8, 1047, 0x03},
      {75, 0, 1, 8, 1536, 0x03},  {230400, 0, 1, 8, 0, 0x03}, {9600, 1, 2, 7, 12, 0x1E},
      {2400, 2, 1, 8, 48, 0x0B},  {2400, 3, 1, 8, 48, 0x2B},  {2400, 4, 1, 5, 48, 0x38},
      {2400, 9, 2, 6, 48, 0x05},  {0, 0, 1, 8, 0, 0x03},
  };
  for (const Case& c : cases) {
    SingleCard f;
    f.com.ComInit();
    ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 64), 1);
    f.platform.machine.StartTrace();
    f.com.ComSetLine(1, c.rate, c.parity, c.stop_bits, c.data_bits);
    const auto trace = f.platform.machine.TakeTrace();
    // The sequence sets the divisor latch bit (0x80), writes the low and high divisor bytes,
    // writes the final LCR without the latch bit, and then reads the LSR.
    ExpectAccesses(
        trace, {W(0x3FB, 0x80), W(0x3F8, static_cast<std::uint8_t>(c.divisor)),
                W(0x3F9, static_cast<std::uint8_t>(c.divisor >> 8)), W(0x3FB, c.lcr), R(0x3FD)});
    const auto state = f.card.Inspect();
    EXPECT_EQ(state.divisor, c.divisor) << c.rate;
    EXPECT_EQ(state.lcr, c.lcr) << c.rate;
    EXPECT_TRUE(f.com.ComOk());
  }
}

TEST(ComGetRate, FromTheDivisorLeftInTheUart) {
  struct Case {
    std::uint16_t divisor;
    std::int32_t rate;
  };
  // The rate is read back as 115200 / divisor, except that a divisor of 0 gives 75.
  for (const Case& c : {Case{12, 9600}, Case{0, 75}, Case{1047, 110}, Case{1, 115200}}) {
    SingleCard f;
    f.com.ComInit();
    auto& machine = f.platform.machine;
    // This writes 0x83 (latch access plus 8N1), loads the divisor and then clears latch access, so
    // the divisor is already in the UART before the port is opened.
    machine.Out(0x3FB, 0x83);
    machine.Out(0x3F8, static_cast<std::uint8_t>(c.divisor));
    machine.Out(0x3F9, static_cast<std::uint8_t>(c.divisor >> 8));
    machine.Out(0x3FB, 0x03);
    ASSERT_EQ(f.com.ComOpen(0x3F8, 4, 64), 1);
    EXPECT_EQ(f.com.ComGetRate(1), c.rate);
    EXPECT_EQ(f.card.Inspect().lcr, 0x03);  // divisor latch access ended
  }
  SingleCard f;
  f.com.ComInit();
  // A failed call also returns 75: slot 3 gives the not-open code and slot 0 gives the bad-port
  // code.
  EXPECT_EQ(f.com.ComGetRate(3), 75);
  EXPECT_EQ(f.com.ComResult(), ComErrNotOpen);
  EXPECT_EQ(f.com.ComGetRate(0), 75);
  EXPECT_EQ(f.com.ComResult(), ComErrBadPort);
}

}  // namespace
}  // namespace mx::test
