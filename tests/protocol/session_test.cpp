// Our sender against our receiver over the in-process null modem: whole
// files, batches, resumption, skipping, damaged lines and a cut carrier.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "platform/dos.h"
#include "protocol/entry.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

using protocol::ReceiveBatch;
using protocol::SendFile;

struct Outcome {
  std::vector<int> send_results;
  bool received_ok = false;
};

// Sends the files in order (the last with the end-of-batch mark) to a
// receiver writing into `receive_dir`.
Outcome Transfer(Session& session, const std::vector<std::string>& files,
                 const std::string& receive_dir) {
  Outcome outcome;
  session.Run(
      [&] {
        for (std::size_t i = 0; i < files.size(); ++i) {
          outcome.send_results.push_back(SendFile(session.sender.ctx, files[i], 0,
                                                  i + 1 == files.size(), session.pair.handle(0)));
        }
      },
      [&] {
        outcome.received_ok =
            ReceiveBatch(session.receiver.ctx, receive_dir, 0, session.pair.handle(1));
      });
  return outcome;
}

// Sends `file` to a receiver writing into `in` until both sides have ended,
// a fatal end included: each side's exit level (a receiver that fails
// without one counts as level 1).
struct EndLevels {
  int sender = 0;
  int receiver = 0;
};
EndLevels RunToTheEnd(Session& session, const std::string& file, const std::string& in) {
  EndLevels levels;
  session.Run(
      [&] {
        try {
          SendFile(session.sender.ctx, file, 0, true, session.pair.handle(0));
        } catch (const platform::ProgramExit& exit) {
          levels.sender = exit.level;
        }
      },
      [&] {
        try {
          if (!ReceiveBatch(session.receiver.ctx, in, 0, session.pair.handle(1))) {
            levels.receiver = 1;
          }
        } catch (const platform::ProgramExit& exit) {
          levels.receiver = exit.level;
        }
      });
  return levels;
}

TEST(SessionTest, BatchOfFilesArrivesIdenticalWithTheSendersDate) {
  TempDir dir;
  Session session;
  const time_t when = SampleTime();
  // Lengths around the block length: empty, one short block, an exact
  // multiple (ends with an empty subpacket), several blocks.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"EMPTY.DAT", 0}, {"SHORT.TXT", 100}, {"EXACT.BIN", 4096}, {"LONG.BIN", 50000}};
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    WriteBytes(dir / ("out/" + files[i].first),
               RandomBytes(files[i].second, static_cast<std::uint32_t>(i)), when);
    paths.push_back(dir / ("out/" + files[i].first));
  }
  std::filesystem::create_directories(dir / "in");

  const Outcome outcome = Transfer(session, paths, dir / "in");

  EXPECT_TRUE(outcome.received_ok);
  EXPECT_EQ(outcome.send_results, std::vector<int>(files.size(), protocol::kSendOk));
  for (const auto& [name, size] : files) {
    EXPECT_EQ(ReadBytes(dir / ("in/" + name)), ReadBytes(dir / ("out/" + name))) << name;
    EXPECT_EQ(ModifiedTime(dir / ("in/" + name)), when) << name;
  }
  EXPECT_EQ(session.receiver.status.Message, "Morvex: File Transfer completed");
}

TEST(SessionTest, LowerCaseNameArrivesInUpperCaseAndLogLinesAreWritten) {
  TempDir dir;
  SessionOptions options;
  options.env = {{"MXLOG", dir / "xfer.log"}};
  Session session(options);
  session.sender.ctx.ConnectText = "14400";
  WriteBytes(dir / "out/read.me", RandomBytes(1500));
  std::filesystem::create_directories(dir / "in");
  WriteBytes(dir / "xfer.log", {});

  const Outcome outcome = Transfer(session, {dir / "out/read.me"}, dir / "in");

  EXPECT_TRUE(outcome.received_ok);
  EXPECT_EQ(ReadBytes(dir / "in/READ.ME"), ReadBytes(dir / "out/read.me"));
  // Both sides append to the same log here; each line is written when the
  // file's transfer begins.
  const auto log = ReadBytes(dir / "xfer.log");
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("S  1500 14400 bps    64 2048 read.me -1 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("R  1500 38400 bps    64 2048 READ.ME -1 \r\n"), std::string::npos) << text;
}

TEST(SessionTest, PartialCopyIsResumedAtItsLength) {
  TempDir dir;
  Session session;
  const auto data = RandomBytes(30000);
  WriteBytes(dir / "out/PART.BIN", data);
  WriteBytes(dir / "in/PART.BIN", std::vector<std::uint8_t>(data.begin(), data.begin() + 1000));
  std::vector<std::int32_t> first_positions;
  session.receiver.ctx.FileCallback = [&] {
    first_positions.push_back(session.receiver.status.StartOffset);
  };

  const Outcome outcome = Transfer(session, {dir / "out/PART.BIN"}, dir / "in");

  EXPECT_TRUE(outcome.received_ok);
  EXPECT_EQ(outcome.send_results, std::vector<int>{protocol::kSendOk});
  EXPECT_EQ(ReadBytes(dir / "in/PART.BIN"), data);
  EXPECT_EQ(session.receiver.status.FileMode, protocol::kFileResumed);
  EXPECT_EQ(session.sender.status.FileMode, protocol::kFileResumed);
  EXPECT_EQ(session.sender.status.StartOffset, 1000);
  ASSERT_FALSE(first_positions.empty());
  EXPECT_EQ(first_positions.front(), 1000);
}

TEST(SessionTest, CompleteCopyIsSkippedAndTheBatchGoesOn) {
  TempDir dir;
  Session session;
  WriteBytes(dir / "out/HAVE.BIN", RandomBytes(1500, 1));
  WriteBytes(dir / "out/NEW.BIN", RandomBytes(2500, 2));
  const auto existing = RandomBytes(1500, 9);  // same length, other bytes: never overwritten
  WriteBytes(dir / "in/HAVE.BIN", existing);

  const Outcome outcome =
      Transfer(session, {dir / "out/HAVE.BIN", dir / "out/NEW.BIN"}, dir / "in");

  EXPECT_TRUE(outcome.received_ok);
  EXPECT_EQ(outcome.send_results, (std::vector<int>{protocol::kSendSkipped, protocol::kSendOk}));
  EXPECT_EQ(ReadBytes(dir / "in/HAVE.BIN"), existing);
  EXPECT_EQ(ReadBytes(dir / "in/NEW.BIN"), ReadBytes(dir / "out/NEW.BIN"));
}

TEST(SessionTest, DamagedBytesAreSentAgainFromTheLastGoodPosition) {
  TempDir dir;
  Session session;
  const auto data = RandomBytes(60000);
  WriteBytes(dir / "out/NOISY.BIN", data);
  std::filesystem::create_directories(dir / "in");
  // Damage inside the data stream and in the receiver's answers.
  for (std::uint64_t offset : {3000u, 9000u, 9100u, 30000u, 52000u}) {
    session.pair.wire.FlipAt(0, offset, 0x21);
  }
  session.pair.wire.DropAt(0, 20000);
  session.pair.wire.FlipAt(1, 60, 0x04);

  const Outcome outcome = Transfer(session, {dir / "out/NOISY.BIN"}, dir / "in");

  EXPECT_TRUE(outcome.received_ok);
  EXPECT_EQ(outcome.send_results, std::vector<int>{protocol::kSendOk});
  EXPECT_EQ(ReadBytes(dir / "in/NOISY.BIN"), data);
  EXPECT_GE(session.sender.status.ErrorCount, 3);  // each damage cost a repositioning
}

TEST(SessionTest, CarrierCutKeepsThePartialFileForALaterResume) {
  TempDir dir;
  const auto data = RandomBytes(80000);
  WriteBytes(dir / "out/CUT.BIN", data);
  std::filesystem::create_directories(dir / "in");
  {
    Session session;
    bool cut = false;
    session.sender.ctx.ProgressCallback = [&] {
      if (!cut && session.sender.ctx.TxPos > 30000) {
        cut = true;
        session.pair.wire.CutCarrier(true);
      }
    };
    bool received_ok = true;
    bool sender_stopped = false;
    session.Run(
        [&] {
          try {
            SendFile(session.sender.ctx, dir / "out/CUT.BIN", 0, true, session.pair.handle(0));
          } catch (const platform::ProgramExit& exit) {
            sender_stopped = exit.level == 1;
          }
        },
        [&] {
          received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
        });
    EXPECT_TRUE(sender_stopped);  // "Carrier Lost" ends the sending run
    EXPECT_FALSE(received_ok);
  }
  const auto partial = ReadBytes(dir / "in/CUT.BIN");
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), data.size());
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), data.begin()));

  Session again;
  const Outcome outcome = Transfer(again, {dir / "out/CUT.BIN"}, dir / "in");
  EXPECT_TRUE(outcome.received_ok);
  EXPECT_EQ(again.receiver.status.StartOffset, static_cast<std::int32_t>(partial.size()));
  EXPECT_EQ(ReadBytes(dir / "in/CUT.BIN"), data);
}

// CANs in the middle of a file. Five from the sender reach the receiver
// inside a subpacket and end both runs. Toward the sender, its interrupt
// check between blocks takes the first CAN and its header hunt needs six
// more in a row: five are not a cancel there (the transfer goes on and the
// file arrives whole), the ten of the cancel sequence are. Every run that
// ends keeps a correct prefix.
TEST(SessionTest, CansMidFileFromEitherSide) {
  TempDir dir;
  const auto data = RandomBytes(60000, 6);
  WriteBytes(dir / "out/CAN.BIN", data);
  struct Case {
    const char* name;
    int towards;
    std::size_t cans;
    int level;  // of both sides
  };
  const Case cases[] = {
      {"five from the sender", 1, 5, 1},
      {"five from the receiver", 0, 5, 0},
      {"ten from the receiver", 0, 10, 1},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / ("in" + std::to_string(run++));
    std::filesystem::create_directories(in);
    Session session;
    bool sent = false;
    session.sender.ctx.ProgressCallback = [&] {
      if (!sent && session.sender.ctx.TxPos > 20000) {
        sent = true;
        session.pair.wire.InjectUnits(c.towards, std::vector<std::uint16_t>(c.cans, protocol::CAN));
      }
    };
    const EndLevels levels = RunToTheEnd(session, dir / "out/CAN.BIN", in);
    EXPECT_TRUE(sent);
    EXPECT_EQ(levels.sender, c.level);
    EXPECT_EQ(levels.receiver, c.level);
    const auto partial = ReadBytes(in + "/CAN.BIN");
    if (c.level == 0) {
      EXPECT_EQ(partial, data);
    } else {
      ASSERT_LT(partial.size(), data.size());
      EXPECT_TRUE(std::equal(partial.begin(), partial.end(), data.begin()));
    }
  }
}

// Where a header of `type` starts in a recorded stream (its first pad), from
// `from` on; the binary form when `hex` is false.
std::uint64_t HeaderAt(const std::vector<std::uint8_t>& stream, std::uint8_t type, bool hex,
                       std::uint64_t from = 0) {
  using namespace protocol;
  const std::vector<std::uint8_t> pattern =
      hex ? std::vector<std::uint8_t>{ZPAD,
                                      ZPAD,
                                      ZDLE,
                                      ZHEX,
                                      static_cast<std::uint8_t>(kHexDigits[type >> 4]),
                                      static_cast<std::uint8_t>(kHexDigits[type & 15])}
          : std::vector<std::uint8_t>{ZPAD, ZDLE, ZBIN32, type};
  const auto at = std::search(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end(),
                              pattern.begin(), pattern.end());
  EXPECT_NE(at, stream.end()) << "header type " << int{type};
  return static_cast<std::uint64_t>(at - stream.begin());
}

// The carrier drops at each step of a file's session: before any data, in
// the middle, inside the last block, before ZEOF, after it, and while the
// receiver answers the closing ZFIN. The partial file is always a correct
// prefix, and the same transfer run again ends with the whole file.
TEST(SessionTest, CarrierCutAtEachStepThenTheSameRunAgainCompletesTheFile) {
  TempDir dir;
  const auto data = RandomBytes(20000, 5);
  WriteBytes(dir / "out/CUT.BIN", data);
  const std::string file = dir / "out/CUT.BIN";

  // A clean run, recorded, tells where each step begins on the wire.
  std::vector<std::uint8_t> streams[2];
  {
    std::filesystem::create_directories(dir / "clean");
    Session session;
    for (int side = 0; side < 2; ++side) {
      session.pair.wire.SetFilter(side, [&streams, side](std::uint64_t, std::uint8_t byte,
                                                         std::vector<std::uint16_t>& out) {
        streams[side].push_back(byte);
        out.push_back(byte);
      });
    }
    ASSERT_TRUE(Transfer(session, {file}, dir / "clean").received_ok);
  }
  const std::uint64_t data_at = HeaderAt(streams[0], protocol::ZDATA, false);
  const std::uint64_t eof_at = HeaderAt(streams[0], protocol::ZEOF, false, data_at);
  const std::uint64_t fin_at = HeaderAt(streams[0], protocol::ZFIN, false, eof_at);
  const std::uint64_t answer_at = HeaderAt(streams[1], protocol::ZFIN, true);
  struct Case {
    const char* name;
    int side;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"before any data", 0, data_at},
      {"in the middle", 0, data_at + data.size() / 2},
      {"inside the last block's check", 0, eof_at - 3},
      {"before ZEOF", 0, eof_at},
      {"after ZEOF", 0, fin_at},
      {"during the closing ZFIN", 1, answer_at + 3},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir / ("in" + std::to_string(run++));
    std::filesystem::create_directories(in);
    {
      Session session;
      session.pair.wire.CutAt(c.side, c.offset);
      RunToTheEnd(session, file, in);
    }
    if (std::filesystem::exists(in + "/CUT.BIN")) {
      const auto partial = ReadBytes(in + "/CUT.BIN");
      ASSERT_LE(partial.size(), data.size());
      EXPECT_TRUE(std::equal(partial.begin(), partial.end(), data.begin()));
    }
    Session again;
    EXPECT_TRUE(Transfer(again, {file}, in).received_ok);
    EXPECT_EQ(ReadBytes(in + "/CUT.BIN"), data);
  }
}

// The last buffered bytes cannot be written when the file is closed: the
// file is not complete, so the receiver does not announce readiness for the
// next one and the batch fails on both sides. The partial file stays.
TEST(SessionTest, FailedCloseFailsTheFile) {
  TempDir dir;
  Session session;
  const auto data = RandomBytes(6000);
  WriteBytes(dir / "out/LATE.BIN", data);
  std::filesystem::create_directories(dir / "in");
  // Received data waits in the disk buffer; the file may not grow beyond
  // 1000 bytes, so the write at the close fails.
  session.receiver.ctx.StoreSettingsRead = 1;
  session.receiver.ctx.DiskBufferOn = "1";
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit limit = old_limit;
  limit.rlim_cur = 1000;
  ::setrlimit(RLIMIT_FSIZE, &limit);

  bool received_ok = true;
  bool sender_stopped = false;
  session.Run(
      [&] {
        try {
          SendFile(session.sender.ctx, dir / "out/LATE.BIN", 0, true, session.pair.handle(0));
        } catch (const platform::ProgramExit&) {
          sender_stopped = true;  // the receiver's cancel sequence
        }
      },
      [&] {
        received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
      });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(received_ok);
  EXPECT_TRUE(sender_stopped);
  EXPECT_EQ(session.receiver.status.Message, "Morvex: Disk write error   ");
  EXPECT_LT(ReadBytes(dir / "in/LATE.BIN").size(), data.size());
}

TEST(SessionTest, SenderWithNothingToSendEndsTheReceiverCleanly) {
  Session session;
  bool received_ok = false;
  session.Run(
      [&] { protocol::EndSession(session.sender.ctx); },
      [&] { received_ok = ReceiveBatch(session.receiver.ctx, "", 0, session.pair.handle(1)); });
  EXPECT_TRUE(received_ok);
}

TEST(SessionTest, SilentReceiverGivesRetryResultAndSilentSenderFailsTheReceiver) {
  Session session;
  TempDir dir;
  WriteBytes(dir / "A.BIN", RandomBytes(10));
  int result = -1;
  // Side 1 takes no part at all: its port stays open but nothing answers.
  session.Run(
      [&] {
        result = SendFile(session.sender.ctx, dir / "A.BIN", 0, true, session.pair.handle(0));
      },
      [] {});
  EXPECT_EQ(result, protocol::kSendNoAnswer);

  Session other;
  bool received_ok = true;
  other.Run([] {},
            [&] { received_ok = ReceiveBatch(other.receiver.ctx, "", 0, other.pair.handle(1)); });
  EXPECT_FALSE(received_ok);
  EXPECT_EQ(other.receiver.status.Message, "Morvex: Timeout                 ");
}

}  // namespace
}  // namespace mx::test
