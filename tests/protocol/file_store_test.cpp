/*
 * Tests the transfer file store against a platform whose drive C: is a scratch directory. The
 * tests cover the optional disk buffer switched by the MBDSK line of the control file, opening,
 * seeking and reading for a send, file lookup, the transfer length limit, the whole-file CRC-32
 * and free space. The fixture builds the platform, the COM driver and the context, then opens the
 * status window. That lets each test check the files on the host and the words and colours the
 * store paints.
 */
#include "protocol/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "platform/platform.h"
#include "protocol/crc.h"
#include "serial/com.h"

namespace mx::protocol {
namespace {

namespace fs = std::filesystem;

// Window position (x, y) of the status window on the screen.
constexpr int ScreenX(int x) {
  return x + 3;
}
constexpr int ScreenY(int y) {
  return y + 8;
}

constexpr std::uint8_t kActive = 0x30;   // black on cyan
constexpr std::uint8_t kStopped = 0x4F;  // white on red

// A fresh platform on a virtual clock, a scratch directory as drive C: and
// the status window active as during a transfer.
class FileStoreTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before Config reads it, and status_
  // exists before ctx_ keeps a reference to it.
  FileStoreTest()
      : dir_(MakeDir()),
        platform_(clock_, Config(dir_)),
        com_(platform_),
        ctx_(platform_, com_, status_) {
    // Window-relative (1,1) lands on screen (4,9), which is why ScreenX adds 3 and ScreenY adds 8:
    // Screen(54, 9, 9) reads from column 57, row 17.
    platform_.crt.Window(4, 9, 75, 22);
    ctx_.ControlFilePath = "C:\\MORVEX1.CTL";
    // Counts progress-bar resets. The read-only test expects two after one refused and one
    // accepted open.
    ctx_.ClearBarCallback = [this] { ++bar_resets_; };
  }
  ~FileStoreTest() override {
    // The open files are dropped before the tree is removed, so no handle still points into the
    // deleted directory.
    ctx_.RxFile.reset();
    ctx_.TxFile.reset();
    fs::remove_all(dir_);
  }

  static fs::path MakeDir() {
    // mkdtemp rewrites the XXXXXX in place, so the name must be a writable array, not a pointer to
    // a literal.
    char name[] = "/tmp/mx_file_store_XXXXXX";
    return fs::path(mkdtemp(name));
  }
  static platform::PlatformConfig Config(const fs::path& dir) {
    platform::PlatformConfig config;
    config.dos.env = std::map<std::string, std::string>{{"MXDRIVE_C", dir.string()}};
    config.machine.host_lines = false;
    return config;
  }

  void WriteHostFile(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string ReadHostFile(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string Screen(int x, int y, int len) {
    return platform_.crt.TextAt(ScreenX(x), ScreenY(y), len);
  }
  std::uint8_t Attr(int x, int y) { return platform_.crt.AttrAt(ScreenX(x), ScreenY(y)); }
  // The hold-buffer field up to the first blank.
  std::string HoldField() {
    // The field is eight characters wide, so "30720   " gives "30720".
    const std::string text = Screen(20, 7, 8);
    return text.substr(0, text.find(' '));
  }

  fs::path dir_;
  platform::VirtualClock clock_;
  platform::Platform platform_;
  serial::ComDriver com_;
  TransferStatus status_;
  TransferContext ctx_;
  int bar_resets_ = 0;
};

// Counting bytes that wrap past 255, e.g. seed 99 gives 99, 100, 101 and so on, so each block is
// told apart in the final file.
std::vector<std::uint8_t> Block(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> block(n);
  std::iota(block.begin(), block.end(), seed);
  return block;
}

TEST_F(FileStoreTest, DiskBufferFlushesAtTheSixteenthBlock) {
  // The # line is skipped, so the later MBDSK=1 turns the buffer on.
  WriteHostFile("MORVEX1.CTL", "# MBDSK=0\r\nMBDSK=1\r\n");
  ASSERT_TRUE(CreateNew(ctx_, ctx_.RxFile, "C:\\DATA.BIN"));
  EXPECT_EQ(bar_resets_, 1);
  EXPECT_EQ(Screen(54, 9, 9), "  Make   ");
  std::string expected;
  for (int i = 0; i < 15; ++i) {
    const auto block = Block(2048, static_cast<std::uint8_t>(i));
    expected.append(block.begin(), block.end());
    ASSERT_TRUE(WriteBlock(ctx_, ctx_.RxFile, block.data(), 2048));
  }
  // Fifteen blocks of 2048 bytes make 30720, all still held and none on disk.
  EXPECT_EQ(ctx_.DiskBufferCount, 30720);
  EXPECT_EQ(HoldField(), "30720");
  EXPECT_EQ(Screen(54, 5, 9), " Buffer  ");
  EXPECT_EQ(Attr(54, 5), kActive);
  EXPECT_EQ(fs::file_size(dir_ / "DATA.BIN"), 0u);
  EXPECT_EQ(Screen(41, 6, 12), "  DATA      ");

  // The sixteenth block does not join the held ones. The fifteen go to disk in one write, and this
  // block becomes the only held data.
  const auto sixteenth = Block(2048, 99);
  expected.append(sixteenth.begin(), sixteenth.end());
  ASSERT_TRUE(WriteBlock(ctx_, ctx_.RxFile, sixteenth.data(), 2048));
  EXPECT_EQ(fs::file_size(dir_ / "DATA.BIN"), 30720u);  // one write of the fifteen
  EXPECT_EQ(ctx_.DiskBufferCount, 2048);
  EXPECT_EQ(HoldField(), "2048");

  // Close writes what is still held (and flushes it to stable storage with
  // DOS_VER).
  ctx_.DosVerify = true;
  EXPECT_TRUE(CloseTransferFile(ctx_, ctx_.RxFile));
  EXPECT_EQ(Screen(54, 9, 9), "  Close  ");
  EXPECT_EQ(ReadHostFile("DATA.BIN"), expected);
  EXPECT_EQ(ctx_.DiskBufferCount, 0);
}

// Each case leaves the buffer off, so the block reaches the file before WriteBlock returns; only
// the word in the status line tells the cases apart.
TEST_F(FileStoreTest, WithoutTheBufferEveryBlockGoesToDisk) {
  struct Case {
    const char* name;
    const char* control;  // nullptr: no control file
    const char* status_word;
  } cases[] = {
      {"off", "MBDSK=0\r\n", "  DATA      "},
      {"no line", "LCK=0\r\n", "  DATA      "},
      {"comment", "#MBDSK=1\r\n", "  DATA      "},
      {"last wins", "MBDSK=1\r\nMBDSK=0\r\n", "  DATA      "},
      {"no control file", nullptr, "  SYNC 1    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "MORVEX1.CTL");
    if (c.control) WriteHostFile("MORVEX1.CTL", c.control);
    // Clearing both fields makes the store read the control file again; otherwise the first case's
    // setting would stay for the whole run.
    ctx_.StoreSettingsRead = 0;
    ctx_.DiskBufferOn.clear();
    // The status field is blanked so each case sees the word it wrote and not one left over from
    // the previous case.
    platform_.crt.GotoXY(41, 6);
    platform_.crt.Write("            ");
    ASSERT_TRUE(CreateNew(ctx_, ctx_.RxFile, "C:\\OUT.BIN"));
    const auto block = Block(1000, 7);
    ASSERT_TRUE(WriteBlock(ctx_, ctx_.RxFile, block.data(), 1000));
    EXPECT_EQ(fs::file_size(dir_ / "OUT.BIN"), 1000u);
    EXPECT_EQ(HoldField(), "1000");
    EXPECT_EQ(Screen(54, 5, 9), "  Write  ");
    EXPECT_EQ(Screen(41, 6, 12), c.status_word);
    EXPECT_TRUE(CloseTransferFile(ctx_, ctx_.RxFile));
  }
}

TEST_F(FileStoreTest, SettingIsReadOnceARun) {
  WriteHostFile("MORVEX1.CTL", "MBDSK=1\r\n");
  ASSERT_TRUE(CreateNew(ctx_, ctx_.RxFile, "C:\\A.BIN"));
  const auto block = Block(10, 0);
  ASSERT_TRUE(WriteBlock(ctx_, ctx_.RxFile, block.data(), 10));
  // The changed control file is not read again, so both 10-byte blocks stay held and the count is
  // 20.
  WriteHostFile("MORVEX1.CTL", "MBDSK=0\r\n");
  ASSERT_TRUE(WriteBlock(ctx_, ctx_.RxFile, block.data(), 10));
  EXPECT_EQ(ctx_.DiskBufferCount, 20);
}

// A file opened read-only accepts a buffered write. Only the flush at close fails, and even then
// the handle is reset.
TEST_F(FileStoreTest, FailedFlushAtCloseIsReported) {
  // A file open for reading only: the buffered bytes cannot reach it.
  WriteHostFile("MORVEX1.CTL", "MBDSK=1\r\n");
  WriteHostFile("PART.BIN", "abc");
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.RxFile, "C:\\PART.BIN", FileAccess::kReadOnly));
  const auto block = Block(2048, 1);
  EXPECT_TRUE(WriteBlock(ctx_, ctx_.RxFile, block.data(), 2048));  // only buffered
  EXPECT_FALSE(CloseTransferFile(ctx_, ctx_.RxFile));
  EXPECT_EQ(ctx_.RxFile, nullptr);
  // A direct write fails at once.
  ctx_.DiskBufferOn = "0";
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.RxFile, "C:\\PART.BIN", FileAccess::kReadOnly));
  EXPECT_FALSE(WriteBlock(ctx_, ctx_.RxFile, block.data(), 2048));
  EXPECT_TRUE(CloseTransferFile(ctx_, ctx_.RxFile));
  // A buffer flush in the middle of a file fails the write that caused it.
  ctx_.DiskBufferOn = "1";
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.RxFile, "C:\\PART.BIN", FileAccess::kReadOnly));
  bool all_ok = true;
  // The call comes first so all sixteen writes run; with all_ok first, && would stop calling after
  // the first failure and the flushing write would never happen.
  for (int i = 0; i < 16; ++i) all_ok = WriteBlock(ctx_, ctx_.RxFile, block.data(), 2048) && all_ok;
  EXPECT_FALSE(all_ok);
  EXPECT_EQ(ReadHostFile("PART.BIN"), "abc");
  // Closing a file that is not open is harmless.
  EXPECT_TRUE(CloseTransferFile(ctx_, ctx_.TxFile));
}

// A file without write permission is refused for read-write but opens read-only, even when named
// in lower case as ro.txt.
TEST_F(FileStoreTest, ReadOnlyFilesCanBeSentButNotResumed) {
  WriteHostFile("RO.TXT", "0123456789");
  fs::permissions(dir_ / "RO.TXT", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_FALSE(OpenExisting(ctx_, ctx_.RxFile, "C:\\RO.TXT", FileAccess::kReadWrite));
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.TxFile, "C:\\ro.txt", FileAccess::kReadOnly));
  EXPECT_EQ(Screen(54, 9, 9), "  Open   ");
  EXPECT_EQ(bar_resets_, 2);

  std::uint8_t buffer[16] = {};
  std::uint16_t got = 0;
  ASSERT_TRUE(SeekTransferFile(ctx_, ctx_.TxFile, 4));
  EXPECT_EQ(Screen(54, 9, 9), "  Seek   ");
  EXPECT_EQ(Screen(54, 7, 9), "  Read   ");
  // The Read label is painted but not highlighted until a read actually happens.
  EXPECT_NE(Attr(54, 7), kActive);
  ASSERT_TRUE(ReadBlock(ctx_, ctx_.TxFile, buffer, 4, got));
  EXPECT_EQ(got, 4);
  EXPECT_EQ(std::string(buffer, buffer + 4), "4567");
  EXPECT_EQ(Attr(54, 7), kActive);
  EXPECT_EQ(Screen(54, 3, 9), "  Flow   ");
  // From offset 8 only "89" is left, so a 16-byte request returns 2 bytes and still succeeds at
  // the end of the file.
  ASSERT_TRUE(ReadBlock(ctx_, ctx_.TxFile, buffer, 16, got));
  EXPECT_EQ(got, 2);  // the end of the file
  EXPECT_EQ(std::string(buffer, buffer + 2), "89");
  EXPECT_TRUE(CloseTransferFile(ctx_, ctx_.TxFile));
}

// A missing file paints Stop in the stopped colours, then puts the text colour back.
TEST_F(FileStoreTest, FindFileInfo) {
  FileInfo info;
  EXPECT_FALSE(FindFileInfo(ctx_, "C:\\NONE.TXT", info));
  EXPECT_EQ(Screen(54, 9, 9), "  Stop   ");
  EXPECT_EQ(Attr(54, 9), kStopped);
  // Colours go back to white on blue afterwards.
  EXPECT_EQ(platform_.crt.TextAttr(), 0x1F);

  // The date is set through an upper-case name and found through a wildcard, yet the name reported
  // keeps the host's mixed case.
  WriteHostFile("Read.Me", std::string(1500, 'x'));
  const auto date = platform::PackDateTime({1993, 6, 15, 12, 30, 0});
  ASSERT_TRUE(SetFileTime(ctx_, "C:\\READ.ME", date));
  ASSERT_TRUE(FindFileInfo(ctx_, "C:\\*.ME", info));
  EXPECT_EQ(info.Name, "Read.Me");
  EXPECT_EQ(info.Length, 1500u);
  EXPECT_EQ(info.Time, date);
  EXPECT_TRUE(info.FitsTransfer());
}

// Both sizes are reported exactly; only the size just below kMaxTransferLength fits a transfer.
TEST_F(FileStoreTest, FilesOfTwoGigabytesAreReportedAsNotCarried) {
  for (std::uint64_t size : {kMaxTransferLength - 1, kMaxTransferLength}) {
    std::ofstream(dir_ / "BIG.BIN").close();
    fs::resize_file(dir_ / "BIG.BIN", size);  // sparse
    FileInfo info;
    ASSERT_TRUE(FindFileInfo(ctx_, "C:\\BIG.BIN", info));
    EXPECT_EQ(info.Length, size);
    EXPECT_EQ(info.FitsTransfer(), size < kMaxTransferLength);
  }
}

// The result is the raw register: the empty file gives the start value 0xFFFFFFFF. DIGITS shows
// that the file is read from its start despite the seek to 5, and that the position is left at 0
// afterwards.
TEST_F(FileStoreTest, FileCrc32IsTheRegisterOverTheWholeFile) {
  WriteHostFile("EMPTY", "");
  WriteHostFile("DIGITS", "123456789");
  WriteHostFile("LONG", std::string(5000, 'a'));
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.TxFile, "C:\\EMPTY", FileAccess::kReadOnly));
  EXPECT_EQ(FileCrc32(ctx_, *ctx_.TxFile), 0xFFFFFFFFu);
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.TxFile, "C:\\DIGITS", FileAccess::kReadOnly));
  ASSERT_TRUE(ctx_.TxFile->Seek(5));
  EXPECT_EQ(FileCrc32(ctx_, *ctx_.TxFile), ~0xCBF43926u);  // not complemented
  EXPECT_EQ(ctx_.TxFile->Position(), 0u);
  ASSERT_TRUE(OpenExisting(ctx_, ctx_.TxFile, "C:\\LONG", FileAccess::kReadOnly));
  const std::string text(5000, 'a');
  EXPECT_EQ(
      FileCrc32(ctx_, *ctx_.TxFile),
      Crc32Block(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0xFFFFFFFFu));
}

TEST_F(FileStoreTest, FreeSpaceIsThatOfTheReceiveDirectory) {
  fs::create_directory(dir_ / "IN");
  ctx_.RxDir = "C:\\IN\\";
  const auto expected = platform_.dos.DiskFree("C:\\IN\\");
  ASSERT_TRUE(expected.has_value());
  // Free space is capped at 0x7FFFFFFF so that it fits the signed 32-bit result.
  EXPECT_EQ(FreeSpace(ctx_),
            static_cast<std::int32_t>(std::min<std::uint64_t>(*expected, 0x7FFFFFFF)));
  EXPECT_GT(FreeSpace(ctx_), 0);
  // A receive directory on a drive that does not exist has no free space,
  // whatever the current directory has.
  ctx_.RxDir = "Q:\\IN\\";
  EXPECT_EQ(FreeSpace(ctx_), -1);
  // With no receive directory the current directory is measured instead, which has space.
  ctx_.RxDir.clear();
  EXPECT_GT(FreeSpace(ctx_), 0);
}

}  // namespace
}  // namespace mx::protocol
