// The protocol's side of a line for link, header and subpacket tests: one
// platform on a virtual clock with an opened COM1 whose far end the test
// holds (feeds bytes, reads what was sent, moves the modem lines), and a
// TransferContext on it with the status window active as during a transfer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/transfer.h"
#include "support/null_modem_fixture.h"

namespace mx::protocol::testing {

inline std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Sets up an opened port as a transfer run does.
inline std::uint16_t OpenPort(serial::ComDriver& com, std::int32_t rate) {
  com.ComInit();
  const std::uint16_t handle = com.ComOpen(0x3F8, 4, 8192);
  com.ComSetLine(handle, rate, 0, 1, 8);
  com.ComDropDtr(handle, false);
  com.ComDropRts(handle, false);
  com.ComSetFlowMask(handle, 2);
  com.ComSetTxMask(handle, 16);
  return handle;
}

inline void UseStatusWindow(platform::Platform& platform) {
  platform.crt.Window(4, 9, 75, 22);
}

class LinkHarness {
 public:
  // wire_capacity: what the wire holds towards the far end; a test that
  // sends more than that without reading meanwhile needs a longer wire.
  explicit LinkHarness(std::int32_t rate = 38400,
                       std::size_t wire_capacity = platform::NullModem::kDefaultCapacity)
      : card({}, {}, wire_capacity), ctx(card.platform, card.com, status) {
    ctx.Port = OpenPort(card.com, rate);
    ctx.LineRate = rate;
    card.FarModem(true, true);
    card.Settle();
    UseStatusWindow(card.platform);
  }

  // Puts the bytes into the receive ring (the far end waits for room).
  void Feed(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      done += card.FarSend({bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end()});
      card.Settle();
    }
  }
  void Feed(std::string_view text) { Feed(Bytes(text)); }
  // Everything sent since the last call.
  std::vector<std::uint8_t> Sent() { return card.FarReceived(); }
  std::string SentText() {
    const auto bytes = Sent();
    return {bytes.begin(), bytes.end()};
  }
  // The far end drops its DTR: our carrier goes off.
  void DropCarrier() {
    card.FarModem(false, true);
    card.Settle();
  }
  std::uint32_t Ticks() { return card.platform.Ticks(); }
  std::uint64_t NowMs() { return card.clock.NowMs(); }
  // Text at a status-window position.
  std::string Screen(int x, int y, int len) { return card.platform.crt.TextAt(x + 3, y + 8, len); }
  // Runs body, which must end the run; gives the exit level.
  std::optional<int> ExitLevelOf(const std::function<void()>& body) {
    try {
      body();
    } catch (const platform::ProgramExit& exit) {
      return exit.level;
    }
    return std::nullopt;
  }
  // Calls on_byte(offset, byte) for every byte the port sends, on the
  // sending thread, before it reaches the far end.
  void WatchSent(std::function<void(std::uint64_t, std::uint8_t)> on_byte) {
    card.wire.SetFilter(
        0, [on_byte](std::uint64_t offset, std::uint8_t byte, std::vector<std::uint16_t>& out) {
          on_byte(offset, byte);
          out.push_back(byte);
        });
  }

  test::SingleCard card;
  TransferStatus status;
  TransferContext ctx;
};

}  // namespace mx::protocol::testing
