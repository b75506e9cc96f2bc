// Two runs of the whole program, a sender and a receiver, over the
// in-process null-modem wire: start-up, home directory and control file,
// port set-up, status screen, transfer, normal end and exit steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/run_sequence.h"
#include "platform/null_modem.h"
#include "run/program.h"
#include "support/null_modem_fixture.h"
#include "support/test_dir.h"

namespace mx::driver {
namespace {

namespace fs = std::filesystem;

// Reads a whole file in binary; a missing file reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class WholeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::FreshTestDir("mx_wholerun");
    // send and recv are the two home directories; in is the receiver's command-line target
    // directory.
    for (const char* name : {"send", "recv", "in"}) fs::create_directories(dir_ / name);
  }
  void TearDown() override {
    // Both sides are destroyed before the directory that holds their homes and logs is removed.
    for (auto& side : sides_) side.reset();
    fs::remove_all(dir_);
  }

  // The members are built in declaration order: platform first, then com from platform, then
  // program from both, so that order must stay.
  struct Side {
    Side(platform::Clock& clock, platform::NullModem& wire, int end,
         std::map<std::string, std::string> env, std::vector<std::string> params)
        : platform(clock, Config(std::move(env), std::move(params))),
          com(platform),
          program(platform, com) {
      // A modem holds the carrier before either program starts; on the bare
      // wire it would rise only when the other side opens its port.
      platform::UartConfig uart;
      uart.carrier_on = true;
      // Each side's card sits at 0x3F8, IRQ 4, on its own end of the shared wire, which matches
      // -P1.
      platform.machine.AttachCard(0x3F8, 4, wire.End(end), uart);
    }
    static platform::PlatformConfig Config(std::map<std::string, std::string> env,
                                           std::vector<std::string> params) {
      platform::PlatformConfig config = test::NullModemPlatformConfig(std::move(env));
      // The test's parameters replace the command line the simulated DOS program sees.
      config.dos.params = std::move(params);
      return config;
    }
    platform::Platform platform;
    serial::ComDriver com;
    run::Program program;
    // Stays -1 until the run throws ProgramExit; RunBoth then replaces it with the level the exit
    // steps return.
    int level = -1;
  };

  // A home directory with MORVEX.EXE and a control file for port 1.
  std::map<std::string, std::string> Home(const std::string& name, const std::string& extra) {
    const fs::path home = dir_ / name;
    std::ofstream(home / "MORVEX.EXE") << "MZ";
    // The extra lines come after CTL_VERSION, so a test can add keys such as DOWNLOAD_PATH or LCK,
    // or repeat one.
    std::ofstream(home / "MORVEX1.CTL", std::ios::binary)
        << "RBUFF=4096\r\nLCK=0\r\nHEADER_RETRY_COUNTER=3\r\nCTL_VERSION=MX010193\r\n"
        << extra;
    // The returned environment points MSE at this home and MXLOG at the XFER.LOG inside it.
    return {{"MSE", home.string()}, {"MXLOG", (home / "XFER.LOG").string()}};
  }

  // Runs both programs to their ends on two threads; each then runs its
  // exit steps, as main does.
  // With no send_params the sending side stays silent: its card answers on
  // the wire, but no program runs there.
  void RunBoth(std::vector<std::string> send_params, std::vector<std::string> recv_params,
               const std::string& send_extra = "", const std::string& recv_extra = "") {
    const bool sender_runs = !send_params.empty();
    sides_[0] =
        std::make_unique<Side>(clock_, wire_, 0, Home("send", send_extra), std::move(send_params));
    sides_[1] =
        std::make_unique<Side>(clock_, wire_, 1, Home("recv", recv_extra), std::move(recv_params));
    std::atomic<int> done{0};
    // An exception must not escape a std::thread function, so each side's failure is caught and
    // rethrown on the test thread after the join.
    std::exception_ptr errors[2];
    auto run = [&](int index) {
      Side& side = *sides_[index];
      try {
        // The receiver always runs; the sender's side runs only when it was given parameters.
        if (index == 1 || sender_runs) RunProgram(side.program);
      } catch (const platform::ProgramExit& exit) {
        // A run ends by throwing ProgramExit, which carries the level it ended with.
        side.level = exit.level;
      } catch (...) {
        errors[index] = std::current_exception();
      }
      done.fetch_add(1);
      // Wakes the other side, which may be blocked waiting on its card, so it can notice this side
      // has finished.
      sides_[1 - index]->platform.waiter.Notify();
      // Stay on the clock (and keep the card answering) until both ended.
      while (done.load() < 2) side.platform.Idle();
    };
    // The receiver runs on its own thread while the sender runs on the test thread; both share one
    // virtual clock and one wire.
    std::thread receiver([&] { run(1); });
    run(0);
    receiver.join();
    for (const auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    // The exit steps run only for sides whose program ran; each takes the level the run ended with
    // and gives back the final one.
    for (int index = sender_runs ? 0 : 1; index < 2; ++index) {
      sides_[index]->level = sides_[index]->platform.dos.RunExitSteps(sides_[index]->level);
    }
  }

  fs::path dir_;
  platform::VirtualClock clock_;
  platform::NullModem wire_{8192};
  std::unique_ptr<Side> sides_[2];
};

TEST_F(WholeRunTest, SingleFileSendAndReceiveEndWithLevelZero) {
  std::string data;
  // The data cycles through byte values with a step of 7 (i = 37 gives 259 & 0xFF = 3), so a
  // shifted or dropped byte breaks the comparison.
  for (int i = 0; i < 20000; ++i) data += static_cast<char>((i * 7) & 0xFF);
  std::ofstream(dir_ / "FILE.BIN", std::ios::binary) << data;

  // The receiver's DOWNLOAD_PATH=NON leaves the command-line directory in force, as the check on
  // in/FILE.BIN shows.
  RunBoth({"S", "-P1", "-B38400", (dir_ / "FILE.BIN").string()},
          {"R", "-P1", "-B38400", (dir_ / "in").string() + "/"}, "",
          "DOWNLOAD_PATH=NON\r\nDTR_OFF=1\r\n");

  for (const auto& side : sides_) {
    EXPECT_EQ(side->level, 0);
    const platform::Crt& crt = side->platform.crt;
    EXPECT_EQ(crt.TextAt(1, 4, 31), "\xBA Morvex: DOS Error Level = 0 \xBA");
    EXPECT_EQ(crt.AttrAt(1, 4), 0x1E);
    EXPECT_EQ(crt.WhereY(), 6);
    EXPECT_EQ(crt.TextAttr(), 0x0F);
    // The port handle is back to 0 and port 1 is closed after each side's normal end.
    EXPECT_EQ(side->program.settings.PortHandle, 0);
    EXPECT_FALSE(side->com.Port(1).IsOpen);
  }
  EXPECT_EQ(ReadAll(dir_ / "in" / "FILE.BIN"), data);
  // Each log line records the direction letter, the byte count (20000), the rate from -B and the
  // file name.
  EXPECT_EQ(ReadAll(dir_ / "send" / "XFER.LOG"),
            "\r\nS  20000 38400 bps    64 2048 FILE.BIN -1 \r\n");
  EXPECT_EQ(ReadAll(dir_ / "recv" / "XFER.LOG"),
            "\r\nR  20000 38400 bps    64 2048 FILE.BIN -1 \r\n");
  EXPECT_NE(ReadAll(dir_ / "send" / "EXITCODE.INF").find("ExitCode  = 0\r\n"), std::string::npos);
  EXPECT_NE(ReadAll(dir_ / "recv" / "EXITCODE.INF").find("ExitCode  = 0\r\n"), std::string::npos);
}

TEST_F(WholeRunTest, DownloadPathOfTheControlFileWins) {
  std::ofstream(dir_ / "A.TXT", std::ios::binary) << "hello";
  fs::create_directories(dir_ / "dl");
  // The sender's mode letter is lower case here and the run still succeeds.
  RunBoth({"s", "-P1", "-B19200", (dir_ / "A.TXT").string()},
          {"R", "-P1", "-B19200", (dir_ / "in").string() + "/"}, "",
          "DOWNLOAD_PATH=" + (dir_ / "dl").string() + "/\r\n");
  EXPECT_EQ(sides_[0]->level, 0);
  EXPECT_EQ(sides_[1]->level, 0);
  EXPECT_EQ(ReadAll(dir_ / "dl" / "A.TXT"), "hello");
  EXPECT_FALSE(fs::exists(dir_ / "in" / "A.TXT"));
}

TEST_F(WholeRunTest, ConnectRateOfALockedPortGoesToTheLog) {
  std::ofstream(dir_ / "B.TXT", std::ios::binary) << "locked";
  RunBoth({"S", "-P1", "-C14400", (dir_ / "B.TXT").string()},
          {"R", "-P1", "-C14400", (dir_ / "in").string() + "/"}, "LCK=57600\r\n",
          "LCK=57600\r\nDOWNLOAD_PATH=NON\r\n");
  EXPECT_EQ(sides_[0]->level, 0);
  EXPECT_EQ(sides_[1]->level, 0);
  EXPECT_EQ(sides_[0]->program.settings.LineRate, 57600);
  EXPECT_EQ(sides_[0]->program.settings.ConnectText, "14400");
  // The log shows the connect rate 14400, not the locked line rate; the byte count 6 is the length
  // of "locked".
  EXPECT_EQ(ReadAll(dir_ / "send" / "XFER.LOG"), "\r\nS  6 14400 bps    64 2048 B.TXT -1 \r\n");
}

TEST_F(WholeRunTest, FailedReceiveEndsWithLevelOneAndAnEmptyLog) {
  // Nobody sends: the receiver gives up.
  RunBoth({}, {"R", "-P1", "-B38400", (dir_ / "in").string() + "/"}, "", "DOWNLOAD_PATH=NON\r\n");
  const Side& receiver = *sides_[1];
  EXPECT_EQ(receiver.level, 1);
  EXPECT_EQ(receiver.platform.crt.TextAt(1, 4, 31), "\xBA Morvex: DOS Error Level = 1 \xBA");
  EXPECT_EQ(receiver.platform.crt.WhereY(), 6);
  EXPECT_FALSE(receiver.com.Port(1).IsOpen);
  // A failed receive cuts the log back to "\r\n", while the exit report still records level 1.
  EXPECT_EQ(ReadAll(dir_ / "recv" / "XFER.LOG"), "\r\n");
  EXPECT_NE(ReadAll(dir_ / "recv" / "EXITCODE.INF").find("ExitCode  = 1\r\n"), std::string::npos);
}

}  // namespace
}  // namespace mx::driver
