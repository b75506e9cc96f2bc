// Our sender against our receiver when the receiving disk refuses bytes: a
// file system that fills up during the file, a read-only receive directory
// and a read-only partial file. The receiver ends the batch with a clear
// message (level 1 for the run), the partial file stays a correct prefix of
// the sent one, and the batch's other files stay as they were.
//
// The small file systems are tmpfs mounts; where this process may not
// mount (not root, or no mount namespace rights), those cases are skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "protocol/entry.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

using protocol::ReceiveBatch;
using protocol::SendFile;

// A tmpfs of `size` mounted on `path` for the life of the object.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  std::uint64_t FreeBytes() const {
    struct statvfs vfs {};
    ::statvfs(path_.c_str(), &vfs);
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

struct Result {
  bool received_ok = true;
  bool sender_stopped = false;
  std::string message;  // the receiver's last message
};

// Sends the files in order (the last with the end-of-batch mark); a
// receiver's cancel sequence stops the sender.
Result Transfer(Session& session, const std::vector<std::string>& files,
                const std::string& receive_dir) {
  Result result;
  session.Run(
      [&] {
        try {
          for (std::size_t i = 0; i < files.size(); ++i) {
            SendFile(session.sender.ctx, files[i], 0, i + 1 == files.size(),
                     session.pair.handle(0));
          }
        } catch (const platform::ProgramExit&) {
          result.sender_stopped = true;
        }
      },
      [&] {
        result.received_ok =
            ReceiveBatch(session.receiver.ctx, receive_dir, 0, session.pair.handle(1));
      });
  result.message = session.receiver.status.Message;
  return result;
}

bool IsPrefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The file system fills up while the second file arrives: written straight
// through, and through the disk buffer (whose lost bytes must fail the file
// too, never pass silently).
TEST(SessionStorageTest, FileSystemFillingUpFailsTheFileAndKeepsACorrectPrefix) {
  for (const bool disk_buffer : {false, true}) {
    SCOPED_TRACE(disk_buffer ? "disk buffer" : "direct writes");
    TempDir dir;
    SmallFileSystem disk(dir / "in", "1m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto first = RandomBytes(10000, 1);
    const auto second = RandomBytes(300000, 2);
    WriteBytes(dir / "out/FIRST.BIN", first);
    WriteBytes(dir / "out/SECOND.BIN", second);
    Session session;
    session.receiver.ctx.StoreSettingsRead = 1;
    session.receiver.ctx.DiskBufferOn = disk_buffer ? "1" : "0";
    // Once the second file is open, all but 40 KB of the disk is taken.
    bool filled = false;
    session.receiver.ctx.FileCallback = [&] {
      if (filled || session.receiver.ctx.FileName != "SECOND.BIN" ||
          !session.receiver.status.Message.starts_with("Morvex: Receive Data")) {
        return;
      }
      filled = true;
      WriteBytes(dir / "in/FILLER", std::vector<std::uint8_t>(disk.FreeBytes() - 40960, 0xEE));
    };

    const Result result =
        Transfer(session, {dir / "out/FIRST.BIN", dir / "out/SECOND.BIN"}, dir / "in");

    EXPECT_TRUE(filled);
    EXPECT_FALSE(result.received_ok);
    EXPECT_TRUE(result.sender_stopped);
    EXPECT_EQ(result.message, "Morvex: Disk write error   ");
    EXPECT_EQ(ReadBytes(dir / "in/FIRST.BIN"), first);
    const auto partial = ReadBytes(dir / "in/SECOND.BIN");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), second.size());
    EXPECT_TRUE(IsPrefix(partial, second));
  }
}

// A receive directory or a partial file that cannot be written: the offer
// fails with its message, nothing in the directory changes.
TEST(SessionStorageTest, ReadOnlyDirectoryOrPartialFileFailsWithAMessageAndChangesNothing) {
  struct Case {
    std::string name;
    bool read_only_directory;  // else the partial file alone is read-only
    bool partial_exists;
    std::vector<std::string> messages;  // any of these
  };
  const Case cases[] = {
      {"new file, read-only directory", true, false, {"Morvex: Unable to create DATA.BIN"}},
      {"resume, read-only directory",
       true,
       true,
       {"Morvex: Error opening DATA.BIN", "Morvex: Disk write error   "}},
      {"resume, read-only partial file",
       false,
       true,
       {"Morvex: Error opening DATA.BIN", "Morvex: Disk write error   "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallFileSystem disk(dir / "in", "4m");
    if (c.read_only_directory && !disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto data = RandomBytes(50000, 3);
    const auto other = RandomBytes(1000, 4);
    const std::vector<std::uint8_t> partial(data.begin(), data.begin() + 12345);
    WriteBytes(dir / "out/DATA.BIN", data);
    WriteBytes(dir / "in/OTHER.TXT", other);
    if (c.partial_exists) WriteBytes(dir / "in/DATA.BIN", partial);
    if (c.read_only_directory) {
      ASSERT_TRUE(disk.MakeReadOnly());
    } else {
      ::chmod((dir / "in/DATA.BIN").c_str(), 0444);
    }
    Session session;

    const Result result = Transfer(session, {dir / "out/DATA.BIN"}, dir / "in");

    EXPECT_FALSE(result.received_ok);
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), result.message), c.messages.end())
        << result.message;
    EXPECT_EQ(ReadBytes(dir / "in/OTHER.TXT"), other);
    EXPECT_EQ(std::filesystem::exists(dir / "in/DATA.BIN"), c.partial_exists);
    if (c.partial_exists) {
      EXPECT_EQ(ReadBytes(dir / "in/DATA.BIN"), partial);
    }
  }
}

}  // namespace
}  // namespace mx::test
