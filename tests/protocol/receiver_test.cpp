// Our receiver against senders played by a script: commands, runs of bad
// positions, hostile file names, stale information bytes, end-of-file
// frames at other positions and a damaged information block.
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include "protocol/entry.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

using namespace mx::protocol;

std::string Info(std::string_view name, std::string_view rest) {
  std::string info(name);
  info.push_back('\0');
  info += rest;
  return info;
}

// A scripted sender's file: data frame, end of file, and the receiver's
// readiness for the next one.
void SendWholeFile(TransferContext& ctx, const std::vector<std::uint8_t>& data) {
  SendBin(ctx, ZDATA, 0);
  SendSubpacket(ctx, CrcEndE, static_cast<std::uint16_t>(data.size()), data.data());
  SendBin(ctx, ZEOF, static_cast<std::int32_t>(data.size()));
}

void EndScript(TransferContext& ctx) {
  SendBin(ctx, ZFIN);
  ExpectHeader(ctx, ZFIN);
}

TEST(ReceiverTest, CommandIsAnsweredWithCompletionAndNeverCarriedOut) {
  TempDir dir;
  Session session;
  const std::string command = "touch " + (dir / "EXECUTED");
  int wait_result = -99;
  int completions = 0;
  session.Run(
      [&] {
        TransferContext& ctx = session.sender.ctx;
        // The receiver sends its next ZCOMPL only after its own header wait
        // timed out: wait longer than that.
        ctx.RxTimeout = 400;
        ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
        SendBin(ctx, ZCOMMAND);
        SendSubpacket(ctx, CrcEndW, static_cast<std::uint16_t>(command.size()),
                      reinterpret_cast<const std::uint8_t*>(command.data()));
        while (ReceiveHeader(ctx) == ZCOMPL) {
          if (++completions == 3) SendBin(ctx, ZFIN);
          if (completions == 4) break;  // the one sent after our ZFIN
        }
      },
      [&] {
        TransferContext& ctx = session.receiver.ctx;
        ctx.RinitType = ZRINIT;
        wait_result = WaitForFile(ctx);
      });
  EXPECT_EQ(wait_result, kSenderDone);
  EXPECT_EQ(completions, 4);
  EXPECT_FALSE(std::filesystem::exists(dir / "EXECUTED"));
}

// Every ZDATA at a position other than the one asked for costs a try; the
// steps count the tries from 10 to below 0, so the eleventh ends the file.
TEST(ReceiverTest, RunOfBadPositionsEndsTheFileAfterElevenErrors) {
  TempDir dir;
  Session session;
  std::filesystem::create_directories(dir / "in");
  int repositions = 0;
  int bad_frames = 0;
  bool received_ok = true;
  session.Run(
      [&] {
        TransferContext& ctx = session.sender.ctx;
        try {
          ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
          OfferInfo(ctx, Info("bad.bin", "5000 0"));
          while (ReceiveHeader(ctx) == ZRPOS) {
            ++repositions;
            EXPECT_EQ(ctx.RxPos, 0);
            SendBin(ctx, ZDATA, 100);
            ++bad_frames;
          }
        } catch (const platform::ProgramExit&) {
          // The receiver's cancel sequence ends this side's header hunt.
        }
      },
      [&] {
        received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
      });
  EXPECT_FALSE(received_ok);
  EXPECT_EQ(bad_frames, 11);
  EXPECT_EQ(repositions, 11);
  EXPECT_EQ(session.receiver.status.ErrorCount, 11);
  EXPECT_EQ(session.receiver.status.Message, "Morvex: Bad Position in file  ");
}

// Names are confined to the receive directory: drive and directories of
// either kind are removed; what is left must name a file there.
TEST(ReceiverTest, FileNamesStayInsideTheReceiveDirectory) {
  struct Case {
    std::string sent;
    std::string stored;  // empty: refused, ZSKIP announced, the batch goes on
  };
  const Case cases[] = {
      {"C:\\UPLOAD\\NEWS.TXT", "NEWS.TXT"},
      {"read.me", "READ.ME"},
      {"../escape.txt", "ESCAPE.TXT"},
      {"/etc/passwd", "PASSWD"},
      {"..\\..\\up.txt", "UP.TXT"},
      {"a/b\\c:d/e.txt", "E.TXT"},
      {"sub/..", ""},
      {"C:..", ""},
      {"..", ""},
      {"dir/", ""},
      {std::string("bad\x01name", 8), ""},
      {"del\x7f", ""},
      {"*.*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    TempDir dir;
    Session session;
    std::filesystem::create_directories(dir / "deep/in");
    const auto data = RandomBytes(10);
    int answer = -99;
    bool received_ok = false;
    std::string message;
    session.receiver.ctx.FileCallback = [&] { message = session.receiver.status.Message; };
    session.Run(
        [&] {
          TransferContext& ctx = session.sender.ctx;
          ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
          OfferInfo(ctx, Info(c.sent, "10 0"));
          answer = ReceiveHeader(ctx);
          if (answer == ZRPOS) {
            SendWholeFile(ctx, data);
            ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
          }
          EndScript(ctx);
        },
        [&] {
          received_ok =
              ReceiveBatch(session.receiver.ctx, dir / "deep/in", 0, session.pair.handle(1));
        });
    EXPECT_TRUE(received_ok);
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) stored.push_back(entry.path().string());
    }
    if (c.stored.empty()) {
      EXPECT_EQ(answer, ZSKIP);
      EXPECT_TRUE(stored.empty());
      std::string shown = c.sent;
      for (char& ch : shown) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
      }
      EXPECT_EQ(message, "Morvex: Unable to create " + shown);
    } else {
      EXPECT_EQ(answer, ZRPOS);
      EXPECT_EQ(stored, std::vector<std::string>{dir / ("deep/in/" + c.stored)});
      EXPECT_EQ(ReadBytes(dir / ("deep/in/" + c.stored)), data);
    }
  }
}

// An existing entry that is not a plain file is never written through.
TEST(ReceiverTest, SymbolicLinkInTheReceiveDirectoryIsNeverFollowed) {
  TempDir dir;
  Session session;
  std::filesystem::create_directories(dir / "in");
  const auto target = RandomBytes(5, 3);
  WriteBytes(dir / "TARGET.TXT", target);
  std::filesystem::create_symlink(dir / "TARGET.TXT", dir / "in/LINK.TXT");
  int answer = -99;
  session.Run(
      [&] {
        TransferContext& ctx = session.sender.ctx;
        ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
        OfferInfo(ctx, Info("LINK.TXT", "100 0"));  // longer: would be resumed
        answer = ReceiveHeader(ctx);
        EndScript(ctx);
      },
      [&] { ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1)); });
  EXPECT_EQ(answer, ZSKIP);
  EXPECT_EQ(ReadBytes(dir / "TARGET.TXT"), target);
}

// Only the bytes of the last information subpacket count: leftovers of a
// longer earlier one must not lengthen the length or the date.
TEST(ReceiverTest, LeftoverBytesOfAnEarlierOfferAreNotRead) {
  TempDir dir;
  Session session;
  WriteBytes(dir / "in/A.TXT", RandomBytes(10));
  std::int32_t size_seen = -1;
  session.receiver.ctx.FileCallback = [&] {
    if (session.receiver.ctx.FileName == "B.TXT") size_seen = session.receiver.status.TotalSize;
  };
  const auto data = RandomBytes(5);
  session.Run(
      [&] {
        TransferContext& ctx = session.sender.ctx;
        ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
        // Without the resume flag: the existing A.TXT is skipped.
        OfferInfo(ctx, Info("A.TXT", "1234567 05407340310"), 0);
        ASSERT_EQ(ExpectHeader(ctx, ZSKIP), ZSKIP);
        OfferInfo(ctx, Info("B.TXT", "5"));  // no blank, no date
        ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
        SendWholeFile(ctx, data);
        ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
        EndScript(ctx);
      },
      [&] { ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1)); });
  EXPECT_EQ(size_seen, 5);
  EXPECT_EQ(ReadBytes(dir / "in/B.TXT"), data);
  // An empty date text: 1980-01-01 00:00:00.
  std::tm parts{};
  parts.tm_year = 80;
  parts.tm_mday = 1;
  parts.tm_isdst = -1;
  EXPECT_EQ(ModifiedTime(dir / "in/B.TXT"), std::mktime(&parts));
}

// A ZEOF at another position than the bytes received is ignored without a
// new ZRPOS; a damaged information block is answered with ZNAK.
TEST(ReceiverTest, EndOfFileElsewhereIsIgnoredAndDamagedInformationIsRefused) {
  TempDir dir;
  Session session;
  std::filesystem::create_directories(dir / "in");
  const auto data = RandomBytes(10);
  int answer_to_damage = -99;
  int after_eofs = -99;
  session.Run(
      [&] {
        TransferContext& ctx = session.sender.ctx;
        ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
        // An information block whose check fails.
        SendBinFlags(ctx, ZFILE, {0, 0, 0, kResumeFlag});
        for (char ch : std::string("x.txt\0"
                                   "10 0",
                                   10))
          SendByte(ctx, static_cast<std::uint8_t>(ch));
        SendByte(ctx, ZDLE);
        SendByte(ctx, CrcEndW);
        for (int i = 0; i < 4; ++i) SendByte(ctx, 0x41);
        answer_to_damage = ReceiveHeader(ctx);
        OfferInfo(ctx, Info("x.txt", "10 0"));
        ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
        SendBin(ctx, ZDATA, 0);
        SendSubpacket(ctx, CrcEndE, 10, data.data());
        SendBin(ctx, ZEOF, 7);
        SendBin(ctx, ZEOF, 10);
        after_eofs = ReceiveHeader(ctx);
        EndScript(ctx);
      },
      [&] { ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1)); });
  EXPECT_EQ(answer_to_damage, ZNAK);
  EXPECT_EQ(after_eofs, ZRINIT);
  EXPECT_EQ(ReadBytes(dir / "in/X.TXT"), data);
}

// Whether an offered file exists is decided by the same resolution its open
// uses: a dot-named file is seen and resumed, a name that matches several
// entries differing only in case is refused, and "FOO." is not "FOO".
TEST(ReceiverTest, ExistenceIsDecidedByTheEntryTheOpenUses) {
  using Files = std::map<std::string, std::vector<std::uint8_t>>;
  const auto offered = RandomBytes(10, 5);
  const std::vector<std::uint8_t> head(offered.begin(), offered.begin() + 4);
  const auto other = RandomBytes(20, 6);
  struct Case {
    Files before;
    std::string sent;
    int answer;         // ZRPOS or ZSKIP
    std::int32_t from;  // the position asked for
    Files after;
  };
  const Case cases[] = {
      {{{".profile", head}}, ".profile", ZRPOS, 4, {{".profile", offered}}},
      {{{"read.me", head}}, "read.me", ZRPOS, 4, {{"read.me", offered}}},
      {{{"Read.Me", head}, {"read.me", other}},
       "read.me",
       ZSKIP,
       0,
       {{"Read.Me", head}, {"read.me", other}}},
      {{{"FOO", other}}, "foo.", ZRPOS, 0, {{"FOO", other}, {"FOO.", offered}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    TempDir dir;
    std::filesystem::create_directories(dir / "in");
    for (const auto& [name, bytes] : c.before) WriteBytes(dir / ("in/" + name), bytes);
    Session session;
    int answer = -99;
    std::int32_t from = -1;
    bool received_ok = false;
    session.Run(
        [&] {
          TransferContext& ctx = session.sender.ctx;
          try {
            ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
            OfferInfo(ctx, Info(c.sent, "10 0"));
            answer = ReceiveHeader(ctx);
            from = ctx.RxPos;
            if (answer == ZRPOS) {
              SendBin(ctx, ZDATA, from);
              SendSubpacket(ctx, CrcEndE, static_cast<std::uint16_t>(10 - from),
                            offered.data() + from);
              SendBin(ctx, ZEOF, 10);
              ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
            }
            EndScript(ctx);
          } catch (const platform::ProgramExit&) {
            // A receiver that cancels the batch ends this side's header hunt.
          }
        },
        [&] {
          received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
        });
    EXPECT_TRUE(received_ok);
    EXPECT_EQ(answer, c.answer);
    if (c.answer == ZRPOS) {
      EXPECT_EQ(from, c.from);
    }
    Files after;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "in")) {
      after[entry.path().filename().string()] = ReadBytes(entry.path().string());
    }
    EXPECT_EQ(after, c.after);
  }
}

// A sender may stream past the length it announced: one block more is
// taken (a file that grew while it was sent); beyond that the file fails,
// keeping what arrived, and no position ever wraps past 2^31 - 1.
TEST(ReceiverTest, DataBeyondTheAnnouncedLengthIsBounded) {
  constexpr std::int64_t kTwoGiB = std::int64_t{1} << 31;
  struct Case {
    std::int64_t partial;    // length of a partial copy present (-1: none)
    std::int64_t announced;  // length in the information block
    std::int64_t streamed;   // the sender's data ends here
    bool ok;
    std::int64_t kept;  // length of the file afterwards
    std::string message;
  };
  const Case cases[] = {
      {-1, 1000, 3048, true, 3048, "Morvex: File Transfer completed"},
      {-1, 1000, 3049, false, 2048, "Morvex: File longer than announced"},
      {-1, 0, 6000, false, 2048, "Morvex: File longer than announced"},
      {kTwoGiB - 12288, kTwoGiB - 10241, kTwoGiB + 100, false, kTwoGiB - 10240,
       "Morvex: File longer than announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    TempDir dir;
    std::filesystem::create_directories(dir / "in");
    if (c.partial >= 0) {
      { std::ofstream partial(dir / "in/GROW.BIN"); }
      std::filesystem::resize_file(dir / "in/GROW.BIN", static_cast<std::uintmax_t>(c.partial));
      // The free-space test must pass for the announced length.
      if (std::filesystem::space(dir.path()).available <
          static_cast<std::uintmax_t>(c.announced) + 20480) {
        std::cout << "not enough free space for a " << c.announced << "-byte file\n";
        continue;
      }
    }
    // A receive ring that holds all the sender streams after the receiver
    // has given up, so the sender is never held back waiting for CTS.
    SessionOptions options;
    options.ring_size = 32768;
    Session session(options);
    const auto block = RandomBytes(2048);
    bool received_ok = true;
    session.Run(
        [&] {
          TransferContext& ctx = session.sender.ctx;
          try {
            ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
            OfferInfo(ctx, Info("grow.bin", std::to_string(c.announced) + " 0"));
            ASSERT_EQ(ExpectHeader(ctx, ZRPOS), ZRPOS);
            std::int64_t at = ctx.RxPos;
            SendBin(ctx, ZDATA, ctx.RxPos);
            while (at < c.streamed) {
              const auto n =
                  static_cast<std::uint16_t>(std::min<std::int64_t>(2048, c.streamed - at));
              at += n;
              SendSubpacket(ctx, at < c.streamed ? CrcEndG : CrcEndE, n, block.data());
            }
            SendBin(ctx, ZEOF, static_cast<std::int32_t>(at));
            ASSERT_EQ(ExpectHeader(ctx, ZRINIT), ZRINIT);
            EndScript(ctx);
          } catch (const platform::ProgramExit&) {
            // The receiver's cancel sequence ends this side's header hunt.
          }
        },
        [&] {
          received_ok = ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
        });
    EXPECT_EQ(received_ok, c.ok);
    EXPECT_EQ(session.receiver.status.Message, c.message);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(dir / "in/GROW.BIN")), c.kept);
  }
}

TEST(ReceiverTest, ConfinedFileNameRules) {
  EXPECT_EQ(ConfinedFileName("c:\\dl\\file.zip"), "FILE.ZIP");
  EXPECT_EQ(ConfinedFileName("A:B:NAME"), "NAME");
  EXPECT_EQ(ConfinedFileName("x/y/z.doc"), "Z.DOC");
  EXPECT_EQ(ConfinedFileName("\xe4pfel"), "\xe4PFEL");  // only a..z change case
  EXPECT_EQ(ConfinedFileName("."), "");
  EXPECT_EQ(ConfinedFileName("what?"), "");
  EXPECT_EQ(ConfinedFileName(""), "");
}

}  // namespace
}  // namespace mx::test
