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

// Started by hand: the test needs the child's pid for the signal.
pid_t StartReceiver(const Side& side, const std::string& line_spec) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("MX", 0) != 0 && entry.rfind("MSE=", 0) != 0) env_text.push_back(entry);
  }
  for (const std::string& entry : {"MSE=" + side.home, "MXLOG=" + side.log,
                                   std::string("MXSCREEN=none"), "MXCOM1=" + line_spec}) {
    env_text.push_back(entry);
  }
  std::vector<std::string> args = {MX_BINARY_DIR "/morvex"};
  args.insert(args.end(), side.args.begin(), side.args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(side.cwd.c_str()) != 0) ::_exit(127);
    const int fd = ::open(side.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

TEST_F(ListenFirst, TerminationSignalsEndTheWaitWithLevelOne) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    fs::remove(receiver.output);  // the text of the last round
    const pid_t pid = StartReceiver(receiver, "listen:127.0.0.1:" + port);
    ASSERT_TRUE(AwaitText(receiver.output, Waiting())) << ReadText(receiver.output);
    ::kill(pid, signal_number);
    int status = 0;
    pid_t ended = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended != pid) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "still waiting after the signal";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1) << ReadText(receiver.output);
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
