#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/helpers/vt_screen.h"
#include "platform/keyboard.h"
#include "platform/platform.h"

namespace mx::platform {
namespace {

TEST(KeyDecoder, TerminalBytesToPcKeys) {
  const struct {
    std::string bytes;
    bool timeout;  // no further byte within the escape time
    std::vector<int> keys;
  } cases[] = {
      {"a", false, {'a'}},
      {"\r", false, {13}},
      {"\x7f", false, {8}},
      {"\x1b", false, {}},  // undecided until the escape time passes
      {"\x1b", true, {27}},
      {"\x1b\x1b", true, {27, 27}},
      {"\x1b[A", false, {}},        // arrow up
      {"\x1b[1;5C", false, {}},     // Ctrl + arrow right
      {"\x1b[15~x", false, {'x'}},  // F5, then a key
      {"\x1bOP", false, {}},        // F1
      {"\x1b[", true, {}},          // a sequence cut short gives nothing
      {"\x1bx", false, {27, 'x'}},  // Alt + x on most terminals
      {"\x1b[\r", false, {13}},     // a control byte breaks a sequence and counts
      {"\xc3\xa9", false, {0x82}},  // UTF-8 to code page 437
      {"\xe2\x94\x80", false, {0xC4}},
      {"\xe2\x82\xac", false, {'?'}},
      {"\xc3", true, {'?'}},
      {"\xc3"
       "a",
       false,
       {'?', 'a'}},
      {"\xff", false, {'?'}},
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    std::vector<int> keys;
    for (char byte : c.bytes) decoder.Feed(static_cast<std::uint8_t>(byte), keys);
    if (c.timeout) decoder.Timeout(keys);
    EXPECT_EQ(keys, c.keys) << testing::PrintToString(c.bytes);
  }
}

// Waits (a few milliseconds of real time) for the reader thread.
template <typename Predicate>
bool WaitFor(Predicate done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(Keyboard, ReadsKeysFromAPipeUntilItsEnd) {
  VirtualClock clock;
  Waiter waiter(clock);
  Keyboard keyboard(waiter);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  keyboard.Start(fds[0], false);
  EXPECT_FALSE(keyboard.Ended());
  const std::string typed = "y\r\n\x1b[Bn\x1b";
  ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(fds[1]);
  ASSERT_TRUE(WaitFor([&] { return keyboard.Ended(); }));
  std::vector<int> keys;
  keyboard.SkipNextLf();  // as the line reader does after a CR; the head is no LF
  while (auto key = keyboard.TakeKey()) keys.push_back(*key);
  EXPECT_EQ(keys, (std::vector<int>{'y', 13, 10, 'n', 27}));
  keyboard.Stop();
  close(fds[0]);
}

TEST(Keyboard, PushedKeysWakeTheWaiter) {
  VirtualClock clock;
  Waiter waiter(clock);
  Keyboard keyboard(waiter);
  EXPECT_TRUE(keyboard.Ended());  // no source
  keyboard.Push("k");
  clock.Wait(waiter);  // returns at once: notified, time stands still
  EXPECT_EQ(clock.NowUs(), 0u);
  EXPECT_EQ(keyboard.TakeKey(), 'k');
  EXPECT_EQ(keyboard.TakeKey(), std::nullopt);
}

// A pseudo terminal stands in for the user's terminal.
class CrtOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TERM", "xterm", 1);  // a terminal that knows cursor shapes
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    ASSERT_EQ(openpty(&master_, &slave_, slave_name_, nullptr, &size), 0);
    termios modes{};
    ASSERT_EQ(tcgetattr(slave_, &modes), 0);
    ASSERT_TRUE(modes.c_lflag & ICANON);
    ASSERT_TRUE(modes.c_lflag & ECHO);
    // Drain what the screen kit draws so that its writes never block.
    drain_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t count = read(master_, buffer, sizeof buffer);
        if (count <= 0) return;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  void TearDown() override {
    close(slave_);  // with every slave closed the drain's read ends
    drain_.join();
    close(master_);
  }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  PlatformConfig TerminalConfig() {
    PlatformConfig config;
    config.crt.output = CrtConfig::Output::kTerminal;
    config.crt.terminal_path = slave_name_;
    return config;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  int master_ = -1, slave_ = -1;
  char slave_name_[256] = {};
  std::thread drain_;
  std::mutex mutex_;
  std::string received_;
};

TEST_F(CrtOnPty, RawKeysWhileRunningAndTerminalModesBackAfterRestore) {
  RealClock clock;
  Platform platform(clock, TerminalConfig());
  termios modes{};
  ASSERT_EQ(tcgetattr(slave_, &modes), 0);
  EXPECT_FALSE(modes.c_lflag & ICANON);
  EXPECT_FALSE(modes.c_lflag & ECHO);
  EXPECT_TRUE(modes.c_lflag & ISIG);  // Ctrl-C still ends the run

  Type("\x1b[Ax\x1bOQ\r");
  EXPECT_EQ(platform.crt.ReadKey(), 'x');
  EXPECT_EQ(platform.crt.ReadKey(), 13);
  Type("\x1b");
  EXPECT_EQ(platform.crt.ReadKey(), 27);
  EXPECT_FALSE(platform.crt.KeyPressed());

  platform.crt.Write("\xB1");
  platform.crt.Restore();
  platform.crt.Restore();  // twice is harmless
  ASSERT_EQ(tcgetattr(slave_, &modes), 0);
  EXPECT_TRUE(modes.c_lflag & ICANON);
  EXPECT_TRUE(modes.c_lflag & ECHO);
  EXPECT_TRUE(modes.c_iflag & ICRNL);
  ASSERT_TRUE(WaitFor([&] { return Received().find("\x1b[?25h") != std::string::npos; }));
  EXPECT_NE(Received().find("\xe2\x96\x92"), std::string::npos);  // the shade as UTF-8
  // Writing after the end changes the buffer only.
  platform.crt.Write("after");
  EXPECT_EQ(platform.crt.TextAt(2, 1, 5), "after");
}

TEST_F(CrtOnPty, EmergencyRestorePutsTheModesBack) {
  RealClock clock;
  Platform platform(clock, TerminalConfig());
  platform.crt.EmergencyRestore();
  termios modes{};
  ASSERT_EQ(tcgetattr(slave_, &modes), 0);
  EXPECT_TRUE(modes.c_lflag & ICANON);
  EXPECT_TRUE(modes.c_lflag & ECHO);
  ASSERT_TRUE(
      WaitFor([&] { return Received().find("\x1b[0 q\x1b[0m\x1b[?25h\r") != std::string::npos; }));
}

TEST_F(CrtOnPty, NothingIsSentWhenNothingWasWritten) {
  {
    RealClock clock;
    Platform platform(clock, TerminalConfig());
    platform.crt.Flush();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Received(), "");
}

TEST_F(CrtOnPty, TheLastChangeIsDrawnWithoutFlush) {
  RealClock clock;
  Platform platform(clock, TerminalConfig());
  for (int i = 0; i < 500; ++i) {
    platform.crt.GotoXY(1 + i % 70, 1 + (i / 70) % 20);
    platform.crt.WriteNumber(i % 10);
  }
  platform.crt.GotoXY(1, 22);
  platform.crt.Write("last words");
  // The renderer's own thread shows the last state: no Flush, no more writes.
  EXPECT_TRUE(WaitFor([&] {
    test_support::VtScreen terminal(100, 30);
    terminal.Feed(Received());
    return terminal.Row(22).starts_with("last words") && terminal.Row(1).starts_with("0123456789");
  }));
}

}  // namespace
}  // namespace mx::platform
