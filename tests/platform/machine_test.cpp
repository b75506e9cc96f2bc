// The machine model: bus, interrupt controllers, UART registers, the
// interrupt flag, and handlers run on the program thread in threaded mode.
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "platform/null_modem.h"
#include "platform/platform.h"

namespace mx::platform {
namespace {

// Builds a config with an empty DOS environment and host_lines off; threaded is passed through as
// given, so nullopt leaves the machine's own default.
PlatformConfig Quiet(std::optional<bool> threaded = std::nullopt) {
  PlatformConfig config;
  config.dos.env = std::map<std::string, std::string>{};
  config.machine.host_lines = false;
  config.machine.threaded = threaded;
  return config;
}

// Ports with no device behind them read 0xFF, and writes to them are dropped.
TEST(Machine, FloatingBusReadsFF) {
  VirtualClock clock;
  Platform platform(clock, Quiet());
  EXPECT_EQ(platform.machine.In(0x3F8), 0xFF);
  EXPECT_EQ(platform.machine.In(0x3FE), 0xFF);
  platform.machine.Out(0x3FC, 0x0B);  // nobody listens
  EXPECT_EQ(platform.machine.In(0x3FC), 0xFF);
}

TEST(Pic, PriorityMaskAndNonSpecificEoi) {
  Pics pics(0xFF, 0xFF);
  // Writing 0 to the master (0x21) and slave (0xA1) mask registers unmasks every line.
  pics.Out(0x21, 0x00);
  pics.Out(0xA1, 0x00);
  pics.Request(4);
  pics.Request(3);
  pics.Request(10);
  // IRQ 2 (the cascade) outranks 3 and 4: the slave's IRQ 10 comes first.
  EXPECT_EQ(pics.Acknowledge(), std::optional<std::uint8_t>(0x72));
  EXPECT_EQ(pics.Acknowledge(), std::nullopt);  // lower lines wait for the EOI
  pics.Out(0xA0, 0x20);
  pics.Out(0x20, 0x20);
  EXPECT_EQ(pics.Acknowledge(), std::optional<std::uint8_t>(0x0B));
  pics.Out(0x20, 0x20);
  pics.Out(0x21, 0x10);  // IRQ 4 masked: its request waits
  EXPECT_EQ(pics.Acknowledge(), std::nullopt);
  pics.Out(0x21, 0x00);
  EXPECT_EQ(pics.Acknowledge(), std::optional<std::uint8_t>(0x0C));
  EXPECT_EQ(pics.InService(), 0x10);
  pics.Out(0x20, 0x0B);  // OCW3: read the in-service register
  EXPECT_EQ(pics.In(0x20), 0x10);
  pics.Out(0x20, 0x20);
  EXPECT_EQ(pics.InService(), 0);
}

// A card at 0x3F8 on IRQ 4 is wired to end 0 of a null modem, and far is end 1. Members are
// initialised in declaration order, and card uses both wire and platform, so those two must stay
// declared before it.
class UartRegisters : public ::testing::Test {
 protected:
  UartRegisters()
      : platform(clock, Quiet()),
        card(platform.machine.AttachCard(0x3F8, 4, wire.End(0), {})),
        far(wire.End(1)) {}
  std::uint8_t In(unsigned offset) {
    return platform.machine.In(static_cast<std::uint16_t>(0x3F8 + offset));
  }
  void Out(unsigned offset, std::uint8_t value) {
    platform.machine.Out(static_cast<std::uint16_t>(0x3F8 + offset), value);
  }
  // Injects the units at end 0, then steps the machine until Step returns false.
  void FarSend(std::initializer_list<std::uint16_t> units) {
    wire.InjectUnits(0, units);
    while (platform.machine.Step()) {
    }
  }
  VirtualClock clock;
  NullModem wire;
  Platform platform;
  Uart& card;
  std::shared_ptr<Line> far;
};

TEST_F(UartRegisters, DivisorLatchScratchAndResetState) {
  // After reset, LSR 0x60 reports the holding register and transmitter empty, and IIR 0x01 means
  // no interrupt is pending.
  EXPECT_EQ(In(kUartLsr), 0x60);
  EXPECT_EQ(In(kUartIir), 0x01);
  // LCR bit 7 switches offsets 0 and 1 to the divisor latch's low and high bytes, so 0x34 and 0x12
  // make divisor 0x1234. Clearing the bit brings back the real IER.
  Out(kUartLcr, 0x83);
  Out(kUartData, 0x34);
  Out(kUartIer, 0x12);
  EXPECT_EQ(In(kUartData), 0x34);
  EXPECT_EQ(In(kUartIer), 0x12);
  Out(kUartLcr, 0x03);
  EXPECT_EQ(card.Inspect().divisor, 0x1234);
  EXPECT_EQ(In(kUartIer), 0x00);  // IER again
  Out(kUartScr, 0x5A);
  EXPECT_EQ(In(kUartScr), 0x5A);
}

TEST_F(UartRegisters, InterruptIdentificationByPriority) {
  // MCR 0x08 raises OUT2, and IER 0x0F enables all four interrupt sources.
  Out(kUartMcr, 0x08);
  Out(kUartIer, 0x0F);
  EXPECT_EQ(In(kUartIir), 0x02);  // transmitter empty; reading clears it
  EXPECT_EQ(In(kUartIir), 0x01);
  far->SetModemControl(kMcrRts);
  while (platform.machine.Step()) {
  }
  EXPECT_EQ(In(kUartIir), 0x00);         // modem status
  EXPECT_EQ(In(kUartMsr) & 0x1F, 0x11);  // CTS on, delta CTS; reading clears
  EXPECT_EQ(In(kUartMsr) & 0x0F, 0x00);
  FarSend({0x41});
  EXPECT_EQ(In(kUartIir), 0x04);  // received data
  // Flag bits above the data byte mark this character as arriving with a parity error.
  wire.InjectUnits(0, {0x42 | kRxParityError});
  EXPECT_EQ(In(kUartData), 0x41);
  // Without FIFO the next character enters the receive buffer only now.
  while (platform.machine.Step()) {
  }
  EXPECT_EQ(In(kUartIir), 0x06);  // line status outranks data
  EXPECT_EQ(In(kUartLsr) & 0x05, 0x05);
  EXPECT_EQ(In(kUartIir), 0x04);
  EXPECT_EQ(In(kUartData), 0x42);
  EXPECT_EQ(In(kUartIir), 0x01);
}

TEST_F(UartRegisters, FifoTriggerAndCharacterTimeout) {
  // The write at the IIR offset goes to the FIFO control register: bit 0 enables the FIFO and bits
  // 6 and 7 set trigger 14. IIR then reads 0xC4 for received data and 0xCC for a character
  // timeout.
  Out(kUartIir, 0xC1);  // FIFO on, trigger 14
  Out(kUartIer, 0x01);
  std::vector<std::uint16_t> units(20, 0x33);
  wire.InjectUnits(0, units);
  while (platform.machine.Step()) {
  }
  auto state = card.Inspect();
  // The FIFO holds 16 characters, so 4 of the 20 stay on the line until room opens.
  EXPECT_EQ(state.rx_fifo_count, 16u);  // the rest waits on the line
  EXPECT_EQ(state.iir, 0xC4);
  for (int i = 0; i < 16; ++i) In(kUartData);
  while (platform.machine.Step()) {
  }
  state = card.Inspect();
  EXPECT_EQ(state.rx_fifo_count, 4u);
  EXPECT_EQ(state.iir, 0xCC);  // below the trigger, nothing more coming
}

TEST_F(UartRegisters, LoopbackTurnsTransmitterAndModemLinesBack) {
  // In loopback the MCR outputs feed the MSR inputs (DTR to DSR, OUT2 to DCD), and transmitted
  // data comes back on the card's own receiver instead of the wire.
  Out(kUartMcr, 0x10 | 0x01 | 0x08);  // loop, DTR, OUT2
  EXPECT_EQ(In(kUartMsr) & 0xF0, kMsrDsr | kMsrDcd);
  Out(kUartData, 0x77);
  EXPECT_EQ(In(kUartLsr) & 0x01, 0x01);
  EXPECT_EQ(In(kUartData), 0x77);
  EXPECT_EQ(far->ModemStatus(), 0);  // the outputs rest inactive
  std::uint16_t unit;
  EXPECT_EQ(far->Receive(&unit, 1), 0u);
}

TEST_F(UartRegisters, RisingIrqReachesItsVectorOnlyWithInterruptsEnabled) {
  int calls = 0;
  // Vector 0x0C belongs to IRQ 4. The handler drains the receiver while LSR shows data ready, then
  // sends a non-specific EOI to the master so the next IRQ 4 can be delivered.
  platform.machine.SetVector(0x0C, MakeInterruptHandler([&] {
                               ++calls;
                               while (In(kUartLsr) & 0x01) In(kUartData);
                               platform.machine.Out(0x20, 0x20);
                             }));
  // Mask 0xA8 masks IRQ 3, 5 and 7, leaving IRQ 4 open.
  platform.machine.Out(0x21, 0xA8);
  Out(kUartIer, 0x01);
  Out(kUartMcr, 0x08);
  // With interrupts disabled the requests stay pending and no handler runs; they are delivered
  // once interrupts are enabled again and the machine steps.
  platform.machine.DisableInterrupts();
  FarSend({1, 2, 3});
  EXPECT_EQ(calls, 0);
  platform.machine.EnableInterrupts();
  while (platform.machine.Step()) {
  }
  EXPECT_EQ(calls, 3);  // without FIFO, one interrupt per character
  EXPECT_EQ(platform.machine.pics().InService(), 0);
  Out(kUartMcr, 0x00);  // OUT2 low: the card cannot reach the controller
  FarSend({4});
  EXPECT_EQ(calls, 3);
}

// foreground_inside is true only between DisableInterrupts and EnableInterrupts. A handler that
// sees it set marks an overlap, and one on another thread marks elsewhere. The loop gives up after
// ten seconds so a stall fails instead of hanging.
TEST(MachineThreaded, HandlersRunOnTheProgramThreadButNotWhileInterruptsAreDisabled) {
  RealClock clock;
  Platform platform(clock, Quiet(true));
  NullModem wire;
  auto far = wire.End(1);
  platform.machine.AttachCard(0x3F8, 4, wire.End(0), {});
  auto& machine = platform.machine;
  std::atomic<int> received{0};
  std::atomic<bool> foreground_inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> elsewhere{false};
  const std::thread::id program_thread = std::this_thread::get_id();
  machine.SetVector(0x0C, MakeInterruptHandler([&] {
                      if (foreground_inside.load()) overlapped = true;
                      if (std::this_thread::get_id() != program_thread) elsewhere = true;
                      while (machine.In(0x3FD) & 0x01) {
                        machine.In(0x3F8);
                        received.fetch_add(1);
                      }
                      machine.Out(0x20, 0x20);
                    }));
  machine.DisableInterrupts();
  machine.Out(0x21, 0xA8);
  machine.Out(0x3F9, 0x01);
  machine.Out(0x3FC, 0x08);
  machine.EnableInterrupts();
  std::vector<std::uint8_t> bytes(5000, 0x55);
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.load() < 5000 && std::chrono::steady_clock::now() < give_up) {
    // Transmit returns how many bytes the line accepted, so sent advances only by that count and
    // the rest is offered again on the next pass.
    if (sent < bytes.size()) sent += far->Transmit(bytes.data() + sent, bytes.size() - sent);
    machine.DisableInterrupts();
    foreground_inside = true;
    std::this_thread::yield();
    foreground_inside = false;
    machine.EnableInterrupts();
    platform.Idle();
  }
  EXPECT_EQ(received.load(), 5000);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(elsewhere.load());
}

}  // namespace
}  // namespace mx::platform
