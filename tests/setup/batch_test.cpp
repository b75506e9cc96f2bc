// The batch senders against our receiver over the in-process null modem:
// which file goes last, control files, the attempt limit, and the exit
// level of a batch that lost files.
#include "setup/batch.h"

#include <gtest/gtest.h>

#include "platform/dos.h"
#include "protocol/entry.h"
#include "protocol/file_store.h"
#include "protocol/receiver.h"
#include "protocol/session_test_fixture.h"
#include "run/program.h"

namespace mx::test {
namespace {

// A send run's program on side 0 with its command line, our receiver on
// side 1.
class BatchRun {
 public:
  explicit BatchRun(std::vector<std::string> params = {"S", "-P1", "-B38400"})
      : wire(platform::NullModem::kDefaultCapacity) {
    for (int side = 0; side < 2; ++side) {
      platform::PlatformConfig config = NullModemPlatformConfig();
      if (side == 0) config.dos.params = params;
      platforms[side] = std::make_unique<platform::Platform>(clock, config);
      platforms[side]->machine.AttachCard(0x3F8, 4, wire.End(side), {});
      drivers[side] = std::make_unique<serial::ComDriver>(*platforms[side]);
      serial::ComDriver& com = *drivers[side];
      com.ComInit();
      handles[side] = com.ComOpen(0x3F8, 4, 8192);
      com.ComSetLine(handles[side], 38400, 0, 1, 8);
      com.ComDropDtr(handles[side], false);
      com.ComDropRts(handles[side], false);
      com.ComSetFlowMask(handles[side], 2);
      com.ComSetTxMask(handles[side], 16);
    }
    program = std::make_unique<run::Program>(*platforms[0], *drivers[0]);
    program->settings.PortHandle = handles[0];
    program->settings.PortDigit = "1";
    program->settings.LineRate = 38400;
    program->transfer.PortText = "1";
    program->transfer.ConnectText = "0";
    program->transfer.Port = handles[0];
    receiver = std::make_unique<SessionSide>(*platforms[1], *drivers[1], handles[1], 38400);
    receiver->ctx.FileCallback = [this] {
      if (receiver->status.FileMode != protocol::kFileSkipped) {
        received_order.push_back(receiver->ctx.FileName);
      }
    };
  }

  // Runs the batch sender (side 0) against ReceiveBatch into receive_dir
  // (side 1), or against a silent side when receive_dir is empty. Returns
  // the sender's exit level, or -1 when it returned.
  int Run(const std::function<void(run::Program&)>& send, const std::string& receive_dir) {
    int level = -1;
    std::atomic<int> done{0};
    auto finish = [&](int side) {
      done.fetch_add(1);
      platforms[1 - side]->waiter.Notify();
      while (done.load() < 2) platforms[side]->Idle();
    };
    std::thread other([&] {
      if (!receive_dir.empty()) {
        received_ok = protocol::ReceiveBatch(receiver->ctx, receive_dir, 0, handles[1]);
      }
      finish(1);
    });
    try {
      send(*program);
    } catch (const platform::ProgramExit& exit) {
      level = exit.level;
    }
    finish(0);
    other.join();
    return level;
  }

  // The names a search finds, in its order.
  std::vector<std::string> Search(const std::string& pattern) {
    std::vector<std::string> names;
    platform::DosSearch search = platforms[0]->dos.FindFirst(pattern, platform::kAttrArchive);
    while (auto found = search.Next()) names.push_back(found->name);
    return names;
  }

  platform::VirtualClock clock;
  platform::NullModem wire;
  std::unique_ptr<platform::Platform> platforms[2];
  std::unique_ptr<serial::ComDriver> drivers[2];
  std::uint16_t handles[2] = {0, 0};
  std::unique_ptr<run::Program> program;
  std::unique_ptr<SessionSide> receiver;
  std::vector<std::string> received_order;
  bool received_ok = false;
};

// The first match is held back and sent last, with the end-of-batch mark.
std::vector<std::string> HeldLast(std::vector<std::string> names) {
  if (!names.empty()) std::rotate(names.begin(), names.begin() + 1, names.end());
  return names;
}

TEST(BatchTest, SingleArgumentSendsItsFirstMatchLast) {
  TempDir dir;
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP", "D.TXT"}) {
    WriteBytes(dir / (std::string("out/") + name), RandomBytes(3000));
  }
  std::filesystem::create_directories(dir / "in");
  BatchRun run;
  const auto matches = run.Search(dir / "out/*.ZIP");
  ASSERT_EQ(matches.size(), 3u);

  const int level = run.Run(
      [&](run::Program& p) { setup::SendSingleArgument(p, dir / "out/*.ZIP", 10); }, dir / "in");

  EXPECT_EQ(level, -1);  // returns to the run sequence
  EXPECT_TRUE(run.program->settings.TransferOk);
  EXPECT_TRUE(run.received_ok);
  EXPECT_EQ(run.received_order, HeldLast(matches));
  for (const auto& name : matches) {
    EXPECT_EQ(ReadBytes(dir / ("in/" + name)), ReadBytes(dir / ("out/" + name)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "in/D.TXT"));
}

TEST(BatchTest, ArgumentListSendsTheLastArgumentsFirstMatchLastAndEndsWithLevel0) {
  TempDir dir;
  for (const char* name : {"A.ZIP", "B.ZIP", "X.TXT", "Y.TXT"}) {
    WriteBytes(dir / (std::string("out/") + name), RandomBytes(2000));
  }
  std::filesystem::create_directories(dir / "in");
  BatchRun run({"S", "-P1", "-B38400", dir / "out/A.ZIP", dir / "out/B.ZIP", dir / "out/*.TXT"});
  const auto texts = run.Search(dir / "out/*.TXT");

  const int level =
      run.Run([&](run::Program& p) { setup::SendArgumentList(p, 4, 10, false); }, dir / "in");

  EXPECT_EQ(level, 0);
  EXPECT_TRUE(run.received_ok);
  std::vector<std::string> expected = {"A.ZIP", "B.ZIP"};
  for (const auto& name : HeldLast(texts)) expected.push_back(name);
  EXPECT_EQ(run.received_order, expected);
}

TEST(BatchTest, ControlFileSkipsControlInformationAndSendsItsFirstFileLast) {
  TempDir dir;
  WriteBytes(dir / "out/A.ZIP", RandomBytes(1000, 1));
  WriteBytes(dir / "out/B.ZIP", RandomBytes(1000, 2));
  const std::string lines = "Port 1\r\n" + (dir / "out/A.ZIP") + "\r\nBaud 2400\r\n" +
                            (dir / "out/B.ZIP") + "\r\nLog on\r\n" + (dir / "out/*.ZIP") + "\r\n";
  WriteBytes(dir / "SEND.CTL", std::vector<std::uint8_t>(lines.begin(), lines.end()));
  std::filesystem::create_directories(dir / "in");
  BatchRun run;

  const int level =
      run.Run([&](run::Program& p) { setup::SendControlFile(p, "@" + (dir / "SEND.CTL"), false); },
              dir / "in");

  EXPECT_EQ(level, 0);
  EXPECT_TRUE(run.received_ok);
  // The wildcard line sends its first match only, and the receiver skips
  // the second offer of a file it already has (not a failure).
  EXPECT_EQ(run.received_order, (std::vector<std::string>{"B.ZIP", "A.ZIP"}));
}

TEST(BatchTest, EmptyLineAfterTheFilesEndsWithTheEmptyControlFileBox) {
  TempDir dir;
  WriteBytes(dir / "out/A.ZIP", RandomBytes(100, 1));
  WriteBytes(dir / "out/B.ZIP", RandomBytes(100, 2));
  const std::string lines = (dir / "out/A.ZIP") + "\r\n" + (dir / "out/B.ZIP") + "\r\n\r\nx\r\n";
  WriteBytes(dir / "SEND.CTL", std::vector<std::uint8_t>(lines.begin(), lines.end()));
  std::filesystem::create_directories(dir / "in");
  BatchRun run;

  const int level =
      run.Run([&](run::Program& p) { setup::SendControlFile(p, "@" + (dir / "SEND.CTL"), false); },
              dir / "in");

  EXPECT_EQ(level, 1);
  EXPECT_EQ(run.received_order, std::vector<std::string>{"B.ZIP"});  // A.ZIP was held back
  EXPECT_NE(run.platforms[0]->crt.TextAt(1, 5, 80).find(" Empty Control File "), std::string::npos);
}

TEST(BatchTest, SilentReceiverEndsWithFatalTimeoutAfterTheAttemptLimit) {
  TempDir dir;
  WriteBytes(dir / "out/A.ZIP", RandomBytes(100));
  BatchRun run;
  int attempts = 0;
  run.program->transfer.ProgressCallback = [&] { ++attempts; };

  const int level =
      run.Run([&](run::Program& p) { setup::SendSingleArgument(p, dir / "out/A.ZIP", 3); }, "");

  EXPECT_EQ(level, 1);
  EXPECT_EQ(attempts, 3);
}

// A batch that loses a file ends with level 1, even though every other
// file went through and the session was closed properly.
TEST(BatchTest, LostFileMakesTheBatchEndWithLevel1) {
  TempDir dir;
  WriteBytes(dir / "out/OK.BIN", RandomBytes(500));
  {
    // 2^31 bytes, sparse: too large for the protocol's 32-bit positions.
    std::ofstream big(dir / "out/BIG.BIN");
  }
  std::filesystem::resize_file(dir / "out/BIG.BIN", protocol::kMaxTransferLength);
  std::filesystem::create_directories(dir / "in");

  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {{dir / "out/BIG.BIN", dir / "out/OK.BIN"}, {"OK.BIN"}},
      {{dir / "out/OK.BIN", dir / "out/NONE*.BIN"}, {"OK.BIN"}},  // final argument: no match
      {{dir / "out/OK.BIN", dir / "out/BIG.BIN"}, {"OK.BIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back());
    std::filesystem::remove(dir / "in/OK.BIN");
    std::vector<std::string> params = {"S", "-P1", "-B38400"};
    params.insert(params.end(), c.files.begin(), c.files.end());
    BatchRun run(params);
    const int level =
        run.Run([&](run::Program& p) { setup::SendArgumentList(p, 4, 10, false); }, dir / "in");
    EXPECT_EQ(level, 1);
    EXPECT_TRUE(run.received_ok);  // the receiver still ends cleanly
    EXPECT_EQ(run.received_order, c.received);
  }
}

// The single-argument sender reports the run by its last file, held back
// and sent last, but a match lost before it still fails the run.
TEST(BatchTest, SingleArgumentFailsWhenAnEarlierMatchWasLost) {
  TempDir dir;
  WriteBytes(dir / "out/A.BIN", RandomBytes(500));
  WriteBytes(dir / "out/B.BIN", RandomBytes(500));
  std::filesystem::create_directories(dir / "in");
  BatchRun run;
  const auto matches = run.Search(dir / "out/*.BIN");
  ASSERT_EQ(matches.size(), 2u);
  // The second match goes first; make it too large for the protocol.
  std::filesystem::resize_file(dir / ("out/" + matches[1]), protocol::kMaxTransferLength);

  const int level = run.Run(
      [&](run::Program& p) { setup::SendSingleArgument(p, dir / "out/*.BIN", 10); }, dir / "in");

  EXPECT_EQ(level, -1);
  EXPECT_EQ(run.received_order, std::vector<std::string>{matches[0]});
  EXPECT_FALSE(run.program->settings.TransferOk);
}

}  // namespace
}  // namespace mx::test
