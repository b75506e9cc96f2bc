#include <gtest/gtest.h>

#include "support/null_modem_fixture.h"

namespace mx::test {
namespace {

// The last bytes a program writes (the closing frame of a session) must
// reach the wire even when the program ends right after writing them.
TEST(ComClose, CharactersInTheTransmitterStillGoOutWhenTheProgramEnds) {
  platform::VirtualClock clock;
  platform::NullModem wire;
  std::shared_ptr<platform::Line> far = wire.End(1);
  {
    platform::Platform platform(clock, NullModemPlatformConfig({}));
    platform.machine.AttachCard(0x3F8, 4, wire.End(0), {});
    serial::ComDriver com(platform);
    com.ComInit();
    const std::uint16_t handle = com.ComOpen(0x3F8, 4, 2048);
    ASSERT_NE(handle, 0);
    com.ComSetLine(handle, 115200, 0, 1, 8);
    com.ComPutByte(handle, 'O');
    com.ComPutByte(handle, 'O');
    com.ComClose(handle);
  }
  std::vector<std::uint8_t> got;
  std::uint16_t units[16];
  while (std::size_t n = far->Receive(units, 16)) {
    for (std::size_t i = 0; i < n; ++i) got.push_back(static_cast<std::uint8_t>(units[i]));
  }
  EXPECT_EQ(got, (std::vector<std::uint8_t>{'O', 'O'}));
}

}  // namespace
}  // namespace mx::test

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host_line.h"

namespace mx::test {
namespace {

// A serial device that records every new state of DTR and RTS it is given.
class RecordingDevice final : public platform::Line {
 public:
  explicit RecordingDevice(std::uint8_t found) : found_(found), now_(found) {}
  void Attach(platform::LineListener*) override {}
  std::size_t Receive(std::uint16_t*, std::size_t) override { return 0; }
  std::size_t Transmit(const std::uint8_t*, std::size_t count) override { return count; }
  std::uint8_t ModemStatus() const override {
    return platform::kMsrCts | platform::kMsrDsr | platform::kMsrDcd;
  }
  void SetModemControl(std::uint8_t bits) override {
    if (bits == now_) return;
    now_ = bits;
    changes.push_back(bits);
  }
  std::uint8_t FoundModemControl() const override { return found_; }
  std::vector<std::uint8_t> changes;

 private:
  std::uint8_t found_;
  std::uint8_t now_;
};

// A run leaves DTR and RTS as it found them: binding the card and opening
// the port take them over, the run raises them, DTR_OFF=1 drops DTR until
// the close, and the close puts back what the port had at open.
TEST(ComClose, ModemControlLinesEndAsTheRunFoundThem) {
  constexpr std::uint8_t kDtr = platform::kMcrDtr;
  constexpr std::uint8_t kRts = platform::kMcrRts;
  struct Case {
    std::uint8_t found;
    bool dtr_off;
    std::vector<std::uint8_t> changes;  // every new DTR/RTS state, in order
  };
  const Case cases[] = {
      {kDtr | kRts, false, {}},
      {kDtr | kRts, true, {kRts, kDtr | kRts}},  // low only from the drop to the close
      {kDtr, false, {kDtr | kRts, kDtr}},
      {0, false, {kRts, kDtr | kRts, 0}},
      {0, true, {kRts, kDtr | kRts, kRts, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "found " << int{c.found} << " DTR_OFF " << c.dtr_off);
    platform::VirtualClock clock;
    auto device = std::make_shared<RecordingDevice>(c.found);
    {
      platform::Platform platform(clock, NullModemPlatformConfig({}));
      platform.machine.AttachCard(0x3F8, 4, device, {});
      serial::ComDriver com(platform);
      com.ComInit();
      const std::uint16_t handle = com.ComOpen(0x3F8, 4, 2048);
      ASSERT_NE(handle, 0);
      com.ComSetLine(handle, 38400, 0, 1, 8);
      com.ComDropDtr(handle, false);
      com.ComDropRts(handle, false);
      if (c.dtr_off) com.ComDropDtr(handle, true);
      com.ComClose(handle);
      com.ComShutdown();
    }
    EXPECT_EQ(device->changes, c.changes);
  }
}

// Closing a serial device's descriptor does not hang up: the line is opened
// without the hang-up-on-close flag.
TEST(ComClose, SerialDeviceIsOpenedWithoutHangUpOnClose) {
  int master = -1;
  int slave = -1;
  char slave_name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, slave_name, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  before.c_cflag |= HUPCL;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  platform::LineSpec spec;
  spec.kind = platform::LineKind::kDevice;
  spec.path = slave_name;
  std::string error;
  auto line = platform::OpenHostLine(spec, &error, nullptr, nullptr);
  ASSERT_NE(line, nullptr) << error;
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_cflag & HUPCL, 0u);
  line.reset();
  close(slave);
  close(master);
}

}  // namespace
}  // namespace mx::test
