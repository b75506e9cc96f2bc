// A receiver on a listen: line started before its sender: it says where it
// waits, waits for the call, then takes the transfer; a termination signal
// during the wait ends the run with level 1.
#include "support/free_port.h"
#include "transfer_test_support.h"

namespace mx::e2e {
namespace {

using mx::test::FreeLoopbackPort;

// True once `path` holds `text` (the child writes it), false after 10 s.
bool AwaitText(const std::string& path, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadText(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ListenFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareSides(dir, sender, receiver);
    port = std::to_string(FreeLoopbackPort());
  }

  std::string Waiting() const { return "Morvex: MXCOM1 waiting for a caller on 127.0.0.1:" + port; }

  TempDir dir;
  Side sender, receiver;
  std::string port;
};

TEST_F(ListenFirst, ReceiverStartedFirstWaitsThenTakesTheTransfer) {
  const std::string path = dir / "tx/files/EARLY.BIN";
  WriteBytes(path, RandomBytes(60000, 7), SampleTime(3));
  sender.args = {"S", "-P1", "-B115200", path};

  auto rx = receiver.Start("listen:" + port);
  ASSERT_TRUE(AwaitText(receiver.output, Waiting())) << ReadText(receiver.output);
  // A receiver that gave up at once (no carrier) would be gone by now and
  // the sender's call refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto tx = sender.Start("tcp:127.0.0.1:" + port);

  EXPECT_EQ(tx->Wait(std::chrono::seconds(60)), 0) << ReadText(sender.output);
  EXPECT_EQ(rx->Wait(std::chrono::seconds(60)), 0) << ReadText(receiver.output);
  EXPECT_EQ(ReadBytes(dir / "rx/in/EARLY.BIN"), ReadBytes(path));
  EXPECT_EQ(ModifiedTime(dir / "rx/in/EARLY.BIN"), ModifiedTime(path));
  EXPECT_NE(ReadText(receiver.log).find("EARLY.BIN"), std::string::npos);
}

TEST_F(ListenFirst, TerminationSignalsEndTheWaitWithLevelOne) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fs::remove(receiver.output);  // the text of the last round
    auto rx = receiver.Start("listen:127.0.0.1:" + port);
    ASSERT_TRUE(AwaitText(receiver.output, Waiting())) << ReadText(receiver.output);
    rx->Signal(signal_number);
    // Level 1, not the signal's default end, and not still waiting.
    EXPECT_EQ(rx->Wait(std::chrono::seconds(10)), 1) << ReadText(receiver.output);
    // The listening socket is gone with the run: nobody answers a call.
    const int caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(caller);
  }
}

}  // namespace
}  // namespace mx::e2e
