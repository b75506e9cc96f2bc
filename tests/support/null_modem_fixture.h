// Test set-ups on the in-process null-modem wire, all on one virtual clock.
//
// NullModemPair: two Platforms (side 0 and side 1), each with a COM1 card
// (0x3F8, IRQ 4) on one end of a NullModem, and an opened ComDriver per side
// set up as a transfer run sets up its port (rate, 8N1, DTR and RTS raised,
// RTS as flow line, CTS as send condition). Run a sender and a receiver with
// RunBoth: each side runs on its own thread; a side that finishes keeps
// idling (its card still receives and time can still move) until the other
// is done. The virtual clock advances only when both sides wait, so do not
// drive only one side of a pair from a single thread: use SingleCard then.
//
// SingleCard: one Platform with a COM1 card on side 0 of a NullModem; the
// test holds the far end (`far`) and reads or writes raw units on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/null_modem.h"
#include "platform/platform.h"
#include "serial/com.h"

namespace mx::test {

inline platform::PlatformConfig NullModemPlatformConfig(
    std::map<std::string, std::string> env = {}) {
  platform::PlatformConfig config;
  config.dos.env = std::move(env);
  config.machine.host_lines = false;
  return config;
}

struct NullModemOptions {
  platform::UartConfig uart;  // both cards
  std::uint16_t ring_size = 4096;
  std::int32_t rate = 38400;
  bool open = true;  // ComInit, ComOpen and the port set-up on both sides
  std::size_t wire_capacity = platform::NullModem::kDefaultCapacity;
  std::size_t wire_batch = platform::NullModem::kDefaultBatch;
  std::map<std::string, std::string> env;
};

class NullModemPair {
 public:
  explicit NullModemPair(NullModemOptions options = {})
      : wire(options.wire_capacity, options.wire_batch) {
    for (int side = 0; side < 2; ++side) {
      platforms[side] =
          std::make_unique<platform::Platform>(clock, NullModemPlatformConfig(options.env));
      platforms[side]->machine.AttachCard(0x3F8, 4, wire.End(side), options.uart);
      drivers[side] = std::make_unique<serial::ComDriver>(*platforms[side]);
      if (options.open) {
        serial::ComDriver& com = *drivers[side];
        com.ComInit();
        handles[side] = com.ComOpen(0x3F8, 4, options.ring_size);
        com.ComSetLine(handles[side], options.rate, 0, 1, 8);
        com.ComDropDtr(handles[side], false);
        com.ComDropRts(handles[side], false);
        com.ComSetFlowMask(handles[side], 2);
        com.ComSetTxMask(handles[side], 16);
      }
    }
  }

  platform::Platform& platform(int side) { return *platforms[side]; }
  serial::ComDriver& com(int side) { return *drivers[side]; }
  std::uint16_t handle(int side) const { return handles[side]; }

  // Runs side0 and side1 on two threads until both return; a side that
  // returns first keeps idling. Exceptions (ProgramExit included) are
  // caught per side and rethrown here, side 0's first.
  void RunBoth(const std::function<void()>& side0, const std::function<void()>& side1) {
    std::atomic<int> done{0};
    std::exception_ptr errors[2];
    auto run = [&](int side, const std::function<void()>& body) {
      try {
        body();
      } catch (...) {
        errors[side] = std::current_exception();
      }
      done.fetch_add(1);
      platforms[1 - side]->waiter.Notify();
      while (done.load() < 2) platforms[side]->Idle();
    };
    std::thread other([&] { run(1, side1); });
    run(0, side0);
    other.join();
    for (const auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
  }

  // Members in construction order: the clock and wire outlive the platforms.
  platform::VirtualClock clock;
  platform::NullModem wire;
  std::unique_ptr<platform::Platform> platforms[2];
  std::unique_ptr<serial::ComDriver> drivers[2];
  std::uint16_t handles[2] = {0, 0};
};

class SingleCard {
 public:
  // wire_capacity: bytes the wire holds each way (a long wire keeps all a
  // run sends without the test reading meanwhile); wire_batch: bytes the
  // card gathers before handing them over.
  explicit SingleCard(platform::UartConfig uart = {}, std::map<std::string, std::string> env = {},
                      std::size_t wire_capacity = platform::NullModem::kDefaultCapacity,
                      std::size_t wire_batch = platform::NullModem::kDefaultBatch)
      : wire(wire_capacity, wire_batch),
        far(wire.End(1)),
        platform(clock, NullModemPlatformConfig(std::move(env))),
        card(platform.machine.AttachCard(0x3F8, 4, wire.End(0), uart)),
        com(platform) {}

  // The far end raises or drops its DTR (our DSR and DCD) and RTS (our CTS).
  void FarModem(bool dtr, bool rts) {
    far->SetModemControl(
        static_cast<std::uint8_t>((dtr ? platform::kMcrDtr : 0) | (rts ? platform::kMcrRts : 0)));
  }
  // Puts bytes on the wire towards the card, as far as it has room.
  std::size_t FarSend(const std::vector<std::uint8_t>& bytes) {
    return far->Transmit(bytes.data(), bytes.size());
  }
  // Everything that has reached the far end so far (gathered transmit
  // bytes are handed over on the idle step or with Flush).
  std::vector<std::uint8_t> FarReceived() {
    platform.machine.Step();
    card.Flush();
    std::vector<std::uint8_t> bytes;
    std::uint16_t units[256];
    while (std::size_t got = far->Receive(units, 256)) {
      for (std::size_t i = 0; i < got; ++i) bytes.push_back(static_cast<std::uint8_t>(units[i]));
    }
    return bytes;
  }
  // Moves what is pending (line bytes, interrupts) without waiting.
  void Settle() {
    while (platform.machine.Step()) {
    }
  }

  platform::VirtualClock clock;
  platform::NullModem wire;
  std::shared_ptr<platform::Line> far;
  platform::Platform platform;
  platform::Uart& card;
  serial::ComDriver com;
};

}  // namespace mx::test
