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
