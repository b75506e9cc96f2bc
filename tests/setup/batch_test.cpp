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
  explicit BatchRun(std::vector<std::string> params = {"S", "-P1", "-B38400"},
                    std::map<std::string, std::string> env = {})
      : wire(platform::NullModem::kDefaultCapacity) {
    for (int side = 0; side < 2; ++side) {
      platform::PlatformConfig config = NullModemPlatformConfig(side == 0 ? env : decltype(env){});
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
// The command line of a send run over `arguments` (paths under dir); a
// leading "@" puts the rest in dir/SEND.CTL instead, one line each.
std::vector<std::string> SendParams(const TempDir& dir, const std::vector<std::string>& arguments) {
  const bool control_file = !arguments.empty() && arguments.front() == "@";
  std::vector<std::string> params = {"S", "-P1", "-B38400"};
  std::string lines;
  for (const std::string& argument : arguments) {
    if (argument == "@") continue;
    if (control_file) {
      lines += (dir / argument) + "\r\n";
    } else {
      params.push_back(dir / argument);
    }
  }
  WriteBytes(dir / "SEND.CTL", std::vector<std::uint8_t>(lines.begin(), lines.end()));
  return params;
}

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
  {
    // 2^32 + 1 bytes: a length that would read as 1 if it were cut to 32 bits.
    std::ofstream huge(dir / "out/HUGE.BIN");
  }
  std::filesystem::resize_file(dir / "out/HUGE.BIN", (std::uint64_t{1} << 32) + 1);
  std::filesystem::create_directories(dir / "in");

  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> received;
  };
  const Case cases[] = {
      {{dir / "out/BIG.BIN", dir / "out/OK.BIN"}, {"OK.BIN"}},
      {{dir / "out/OK.BIN", dir / "out/NONE*.BIN"}, {"OK.BIN"}},  // final argument: no match
      {{dir / "out/OK.BIN", dir / "out/BIG.BIN"}, {"OK.BIN"}},
      {{dir / "out/HUGE.BIN", dir / "out/OK.BIN"}, {"OK.BIN"}},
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

// Doubled or mixed line ends leave a stray CR or LF, which is skipped like
// control information; only CR LF CR LF is an empty line. A line is taken
// whole, however long its path.
TEST(BatchTest, ControlFileLinesEndedTwiceAndLongPathsAreRead) {
  TempDir dir;
  const std::string deep = dir / ("out/" + std::string(250, 'd') + "/");
  WriteBytes(dir / "out/A.ZIP", RandomBytes(300, 1));
  WriteBytes(dir / "out/B.ZIP", RandomBytes(300, 2));
  WriteBytes(deep + "C.ZIP", RandomBytes(300, 3));
  const std::string a = dir / "out/A.ZIP";
  const std::string b = dir / "out/B.ZIP";
  struct Case {
    std::string text;
    int level;
    std::vector<std::string> received;  // the first file is held back and sent last
  };
  const Case cases[] = {
      {a + "\r\r\n" + b + "\r\n", 0, {"B.ZIP", "A.ZIP"}},
      {a + "\n\r" + b + "\r\n", 0, {"B.ZIP", "A.ZIP"}},
      {a + "\r\n\n" + b + "\r\n", 0, {"B.ZIP", "A.ZIP"}},
      {"\n" + a + "\r\n" + b + "\r\n", 0, {"B.ZIP", "A.ZIP"}},
      {a + "\r\n" + deep + "C.ZIP\r\n", 0, {"C.ZIP", "A.ZIP"}},
      {a + "\r\n\r\n" + b + "\r\n", 1, {}},  // a real empty line: the box
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::filesystem::remove_all(dir / "in");
    std::filesystem::create_directories(dir / "in");
    WriteBytes(dir / "SEND.CTL", std::vector<std::uint8_t>(c.text.begin(), c.text.end()));
    BatchRun run;
    const int level = run.Run(
        [&](run::Program& p) { setup::SendControlFile(p, "@" + (dir / "SEND.CTL"), false); },
        dir / "in");
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(run.received_order, c.received);
    if (c.level == 0) {
      EXPECT_EQ(ReadBytes(dir / "in/C.ZIP").empty(),
                std::find(c.received.begin(), c.received.end(), "C.ZIP") == c.received.end());
      if (std::filesystem::exists(dir / "in/C.ZIP")) {
        EXPECT_EQ(ReadBytes(dir / "in/C.ZIP"), ReadBytes(deep + "C.ZIP"));
      }
    } else {
      EXPECT_NE(run.platforms[0]->crt.TextAt(1, 5, 80).find(" Empty Control File "),
                std::string::npos);
    }
  }
}

// A wildcard that matches nothing loses no file; a name without wildcards
// that matches nothing is a lost file. The same holds for control file lines.
TEST(BatchTest, OnlyAMissingPlainNameIsALostFile) {
  TempDir dir;
  WriteBytes(dir / "out/A.ZIP", RandomBytes(200, 1));
  WriteBytes(dir / "out/B.ZIP", RandomBytes(200, 2));
  WriteBytes(dir / "out/A.ARJ", RandomBytes(200, 3));
  struct Case {
    std::vector<std::string> arguments;  // "@" first: lines of a control file
    int level;
    std::vector<std::string> arrived;
  };
  const std::vector<std::string> all = {"A.ZIP", "B.ZIP", "A.ARJ"};
  const std::vector<std::string> listed = {"A.ZIP", "A.ARJ"};
  const Case cases[] = {
      {{"out/*.ZIP", "out/*.TXT", "out/A.ARJ"}, 0, all},
      {{"out/*.ZIP", "out/B?.TXT", "out/A.ARJ"}, 0, all},
      {{"out/*.ZIP", "out/NONE.TXT", "out/A.ARJ"}, 1, all},
      {{"@", "out/A.ZIP", "out/*.TXT", "out/A.ARJ"}, 0, listed},
      {{"@", "out/A.ZIP", "out/NONE.TXT", "out/A.ARJ"}, 1, listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::filesystem::remove_all(dir / "in");
    std::filesystem::create_directories(dir / "in");
    const bool control_file = c.arguments.front() == "@";
    const std::vector<std::string> params = SendParams(dir, c.arguments);
    BatchRun run(params);
    const int level = run.Run(
        [&](run::Program& p) {
          if (control_file) {
            setup::SendControlFile(p, "@" + (dir / "SEND.CTL"), false);
          } else {
            setup::SendArgumentList(p, 4, 10, false);
          }
        },
        dir / "in");
    EXPECT_EQ(level, c.level);
    EXPECT_TRUE(run.received_ok);
    for (const std::string& name : c.arrived) {
      EXPECT_EQ(ReadBytes(dir / ("in/" + name)), ReadBytes(dir / ("out/" + name))) << name;
    }
  }
}

// A batch that lost a file ends with level 1 and keeps the transfer log as
// written: one line for every file offered, as after a successful batch.
TEST(BatchTest, FailedBatchKeepsTheTransferLog) {
  TempDir dir;
  WriteBytes(dir / "out/A.BIN", RandomBytes(500, 1));
  WriteBytes(dir / "out/B.BIN", RandomBytes(700, 2));
  const std::string log = dir / "XFER.LOG";
  struct Case {
    std::vector<std::string> arguments;
    int level;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {{"out/A.BIN", "out/B.BIN"},
       0,
       {"500 38400 bps    64 2048 A.BIN", "700 38400 bps    64 2048 B.BIN"}},
      {{"out/A.BIN", "out/NONE.BIN", "out/B.BIN"},
       1,
       {"500 38400 bps    64 2048 A.BIN", "700 38400 bps    64 2048 B.BIN"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::filesystem::remove_all(dir / "in");
    std::filesystem::create_directories(dir / "in");
    WriteBytes(log, {});
    std::vector<std::string> params = {"S", "-P1", "-B38400"};
    for (const std::string& argument : c.arguments) params.push_back(dir / argument);
    BatchRun run(params, {{"MXLOG", log}});
    const int level =
        run.Run([&](run::Program& p) { setup::SendArgumentList(p, 4, 10, false); }, dir / "in");
    EXPECT_EQ(level, c.level);
    const auto bytes = ReadBytes(log);
    std::string expected;
    for (const std::string& line : c.logged) expected += "S  " + line + " -1 \r\n";
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  }
}

// Names that differ only in case arrive under one upper-case name: the
// second of them in a batch is not sent (the receiver would append it to the
// first, or skip it) and the batch ends with level 1.
TEST(BatchTest, SecondNameThatFoldsToAnEarlierOneIsNotSent) {
  TempDir dir;
  WriteBytes(dir / "out/readme", RandomBytes(300, 1));
  WriteBytes(dir / "out/README", RandomBytes(900, 2));  // longer: would be resumed
  WriteBytes(dir / "out/OTHER", RandomBytes(100, 3));
  struct Case {
    std::vector<std::string> arguments;  // "@" first: lines of a control file
    int level;
    std::string sent;  // the file that arrived as README
  };
  const Case cases[] = {
      {{"out/readme", "out/OTHER"}, 0, "readme"},
      {{"out/readme", "out/README"}, 1, "readme"},
      {{"out/README", "out/readme", "out/OTHER"}, 1, "README"},
      {{"@", "out/readme", "out/README"}, 1, "README"},  // the held first line comes last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    std::filesystem::remove_all(dir / "in");
    std::filesystem::create_directories(dir / "in");
    const bool control_file = c.arguments.front() == "@";
    const std::vector<std::string> params = SendParams(dir, c.arguments);
    BatchRun run(params);
    bool refusal_shown = false;
    run.program->transfer.ProgressCallback = [&] {
      if (run.program->status.Message == "Morvex: Name already sent in this batch") {
        refusal_shown = true;
      }
    };
    const int level = run.Run(
        [&](run::Program& p) {
          if (control_file) {
            setup::SendControlFile(p, "@" + (dir / "SEND.CTL"), false);
          } else {
            setup::SendArgumentList(p, 4, 10, false);
          }
        },
        dir / "in");
    EXPECT_EQ(level, c.level);
    EXPECT_TRUE(run.received_ok);
    EXPECT_EQ(ReadBytes(dir / "in/README"), ReadBytes(dir / ("out/" + c.sent)));
    EXPECT_EQ(refusal_shown, c.level == 1);
  }
}

}  // namespace
}  // namespace mx::test
