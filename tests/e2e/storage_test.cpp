// A receiving program whose files cannot grow: the file-size limit (ulimit
// -f) ends the run by itself with level 1 (the disk write error the
// session tests show) instead of by the signal that limit sends; the partial file is a correct
// prefix, the batch's earlier file stays whole, and the same command run again without the limit
// completes the file.
#include <sys/resource.h>

#include "transfer_test_support.h"

namespace mx::e2e {
namespace {

class StorageRun : public ::testing::Test {
 protected:
  void SetUp() override { PrepareSides(dir, sender, receiver); }

  // Both sides on a fresh line; the receiver starts under a file-size limit
  // of `limit` bytes (0: none). Returns the two exit levels.
  std::pair<int, int> Run(rlim_t limit) {
    LineSim line(dir);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    if (limit != 0) {
      rlimit lowered = old_limit;
      lowered.rlim_cur = limit;
      ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    auto rx = receiver.Start(line.SpecB());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    auto tx = sender.Start(line.SpecA());
    const int sender_level = tx->Wait();
    const int receiver_level = rx->Wait();
    line.Wait();
    return {sender_level, receiver_level};
  }

  TempDir dir;
  Side sender, receiver;
};

TEST_F(StorageRun, FileSizeLimitEndsTheReceiverWithLevelOneAndKeepsThePartialFile) {
  constexpr rlim_t kLimit = 100 * 1024;
  const auto small = RandomBytes(20000, 1);
  const auto big = RandomBytes(400000, 2);
  WriteBytes(dir / "tx/files/SMALL.BIN", small);
  WriteBytes(dir / "tx/files/BIG.BIN", big);
  sender.args = {"S", "-P1", "-B115200", dir / "tx/files/SMALL.BIN", dir / "tx/files/BIG.BIN"};

  const auto [sender_level, receiver_level] = Run(kLimit);

  EXPECT_EQ(receiver_level, 1);  // not 128 + SIGXFSZ
  EXPECT_EQ(sender_level, 1);
  // The run ended through its own exit steps, which leave the final screen.
  EXPECT_NE(ReadText(receiver.screen()).find("DOS Error Level = 1"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "rx/in/SMALL.BIN"), small);
  const auto partial = ReadBytes(dir / "rx/in/BIG.BIN");
  ASSERT_LE(partial.size(), kLimit);
  EXPECT_TRUE(std::equal(partial.begin(), partial.end(), big.begin()));

  const auto [sender_again, receiver_again] = Run(0);
  EXPECT_EQ(sender_again, 0);
  EXPECT_EQ(receiver_again, 0);
  EXPECT_EQ(ReadBytes(dir / "rx/in/BIG.BIN"), big);
  EXPECT_EQ(ReadBytes(dir / "rx/in/SMALL.BIN"), small);
}

}  // namespace
}  // namespace mx::e2e
