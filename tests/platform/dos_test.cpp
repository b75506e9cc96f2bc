#include "platform/dos.h"

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dos_test_fixture.h"

namespace mx::platform::dos_test {
namespace {

// ---- command line and environment ----

TEST_F(DosTest, ParametersReadEmptyBeyondTheEnd) {
  EXPECT_EQ(dos().ParamCount(), 3);
  EXPECT_EQ(dos().ParamStr(0), "MORVEX.EXE");
  EXPECT_EQ(dos().ParamStr(1), "R");
  EXPECT_EQ(dos().ParamStr(3), "-B38400");
  EXPECT_EQ(dos().ParamStr(4), "");
  EXPECT_EQ(dos().ParamStr(100), "");
  EXPECT_EQ(dos().ParamStr(-1), "");
}

TEST_F(DosTest, EnvironmentFromTheConfiguredMap) {
  EXPECT_EQ(dos().GetEnv("MXDRIVE_T"), dir_);
  EXPECT_TRUE(dos().HasEnv("MSE"));
  EXPECT_EQ(dos().GetEnv("MXLOG"), "");
  EXPECT_FALSE(dos().HasEnv("MXLOG"));
  dos().SetEnv("MXLOG", "");
  EXPECT_TRUE(dos().HasEnv("MXLOG"));
  EXPECT_EQ(dos().GetEnv("MXLOG"), "");
  // Names are exact, as the program compares them.
  EXPECT_EQ(dos().GetEnv("mse"), "");
}

TEST(DosEnvironment, ProcessEnvironmentIsReadAndNeverChanged) {
  VirtualClock clock;
  Platform platform(clock);  // no map: the process environment
  ASSERT_EQ(::setenv("MX_DOS_TEST_VALUE", "from process", 1), 0);
  EXPECT_EQ(platform.dos.GetEnv("MX_DOS_TEST_VALUE"), "from process");
  platform.dos.SetEnv("MX_DOS_TEST_VALUE", "changed");
  platform.dos.SetEnv("MX_DOS_TEST_NEW", "new");
  EXPECT_EQ(platform.dos.GetEnv("MX_DOS_TEST_VALUE"), "changed");
  EXPECT_EQ(platform.dos.GetEnv("MX_DOS_TEST_NEW"), "new");
  // The rest of the environment is still seen after the first change.
  EXPECT_EQ(platform.dos.HasEnv("PATH"), ::getenv("PATH") != nullptr);
  EXPECT_STREQ(::getenv("MX_DOS_TEST_VALUE"), "from process");
  EXPECT_EQ(::getenv("MX_DOS_TEST_NEW"), nullptr);
  ::unsetenv("MX_DOS_TEST_VALUE");
}

// ---- paths ----

TEST_F(DosTest, PathsMapSeparatorsAndDrives) {
  struct Case {
    const char* dos_path;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"T:\\IN\\FILE.ZIP", Host("IN/FILE.ZIP")},
      {"t:/IN/FILE.ZIP", Host("IN/FILE.ZIP")},
      {"T:FILE.ZIP", Host("FILE.ZIP")},
      {"T:\\\\IN\\\\", Host("IN")},
      {"T:", dir_},
      {"T:\\", dir_},
      {"\\usr\\NO_SUCH_DIR\\X", "/usr/NO_SUCH_DIR/X"},
      {"SUB\\FILE.TXT", "SUB/FILE.TXT"},
      {"./A/B", "./A/B"},
      {"Q:\\FILE.ZIP", std::nullopt},  // no MXDRIVE_Q
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dos().HostPath(c.dos_path), c.host) << c.dos_path;
  }
  // A mapping that ends in a slash gives no doubled separator.
  dos().SetEnv("MXDRIVE_D", dir_ + "/");
  EXPECT_EQ(dos().HostPath("D:\\X"), Host("X"));
  // A drive mapped to an empty value counts as unmapped.
  dos().SetEnv("MXDRIVE_E", "");
  EXPECT_EQ(dos().HostPath("E:\\X"), std::nullopt);
  EXPECT_EQ(dos().HostPath(std::string_view("T:\\A\0B", 6)), std::nullopt);
}

TEST_F(DosTest, NamesAreFoundWithoutRegardToCase) {
  WriteFile("Uploads/ReadMe.Txt", "hello");
  EXPECT_EQ(dos().HostPath("T:\\UPLOADS\\README.TXT"), Host("Uploads/ReadMe.Txt"));
  EXPECT_TRUE(dos().IsRegularFile("t:\\uploads\\readme.txt"));
  EXPECT_TRUE(dos().CanOpenReadWrite("T:\\UPLOADS\\README.TXT"));
  auto file = dos().OpenRead("T:/uploads/README.txt");
  ASSERT_NE(file, nullptr);
  char buffer[16];
  std::size_t done = 0;
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, done));
  EXPECT_EQ(std::string(buffer, done), "hello");
  auto found = dos().FindFirst("T:\\UPLOADS\\README.TXT", kAttrArchive).Next();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "ReadMe.Txt");

  // A new file goes into the directory found, with its name as given.
  ASSERT_NE(dos().Create("T:\\UPLOADS\\NewFile.Bin"), nullptr);
  EXPECT_TRUE(HostExists("Uploads/NewFile.Bin"));
  // Creating over an existing name in another case reuses that file.
  ASSERT_NE(dos().Create("T:\\UPLOADS\\README.TXT"), nullptr);
  EXPECT_EQ(ReadFile("Uploads/ReadMe.Txt"), "");
  EXPECT_FALSE(HostExists("Uploads/README.TXT"));
}

TEST_F(DosTest, RelativePathsStartAtTheCurrentDirectory) {
  WriteFile("Rel/File.Txt", "r");
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_EQ(dos().HostPath("REL\\FILE.TXT"), "Rel/File.Txt");
  EXPECT_TRUE(dos().IsRegularFile("rel\\file.txt"));
  auto found = dos().FindFirst("REL\\*.TXT", kAttrArchive).Next();
  EXPECT_TRUE(found && found->name == "File.Txt");
  auto top = dos().FindFirst("*.*", kAttrDirectory).Next();
  EXPECT_TRUE(top && top->name == "Rel");
  EXPECT_TRUE(dos().DiskFree("NEW\\FILE.ZIP"));
  EXPECT_TRUE(dos().DiskFree("."));
  std::filesystem::current_path(saved);
}

TEST_F(DosTest, ExactNameWinsAndTwoCaseMatchesFindNothing) {
  WriteFile("a.txt", "lower");
  WriteFile("A.TXT", "upper");
  EXPECT_EQ(dos().HostPath("T:\\a.txt"), Host("a.txt"));
  EXPECT_EQ(dos().HostPath("T:\\A.TXT"), Host("A.TXT"));
  // "a.TXT" matches both without regard to case: not one single match, so
  // the name stays as given and does not exist.
  EXPECT_EQ(dos().HostPath("T:\\a.TXT"), Host("a.TXT"));
  EXPECT_FALSE(dos().IsRegularFile("T:\\a.TXT"));
}

// ---- open mode 2 ----

TEST_F(DosTest, OpenModeTwoFollowsTheReadOnlyAttribute) {
  struct Case {
    const char* name;
    mode_t mode;
    bool counts;
  };
  const Case cases[] = {
      {"RW.DAT", 0644, true},      {"OWNER_W.DAT", 0200, true}, {"GROUP_W.DAT", 0464, true},
      {"OTHER_W.DAT", 0442, true}, {"RO.DAT", 0444, false},     {"NONE.DAT", 0000, false},
      {"EXEC.DAT", 0555, false},
  };
  for (const auto& c : cases) {
    WriteFile(c.name, "x", c.mode);
    EXPECT_EQ(dos().CanOpenReadWrite(std::string("T:\\") + c.name), c.counts) << c.name;
    EXPECT_EQ(dos().OpenReadWrite(std::string("T:\\") + c.name) != nullptr, c.counts) << c.name;
    EXPECT_TRUE(dos().IsRegularFile(std::string("T:\\") + c.name)) << c.name;
  }
  ASSERT_EQ(::mkdir(Host("DIR.DAT").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Host("FIFO.DAT").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("RW.DAT", Host("LINK.DAT").c_str()), 0);
  ASSERT_EQ(::symlink("MISSING.DAT", Host("DANGLING.DAT").c_str()), 0);
  EXPECT_FALSE(dos().CanOpenReadWrite("T:\\DIR.DAT"));
  EXPECT_FALSE(dos().CanOpenReadWrite("T:\\FIFO.DAT"));
  EXPECT_EQ(dos().OpenReadWrite("T:\\FIFO.DAT"), nullptr);  // and does not block
  EXPECT_TRUE(dos().CanOpenReadWrite("T:\\LINK.DAT"));
  EXPECT_NE(dos().OpenReadWrite("T:\\LINK.DAT"), nullptr);
  // A received file is never opened through a link that took its place.
  EXPECT_EQ(dos().OpenReadWrite("T:\\LINK.DAT", /*follow_links=*/false), nullptr);
  EXPECT_FALSE(dos().CanOpenReadWrite("T:\\DANGLING.DAT"));
  EXPECT_FALSE(dos().CanOpenReadWrite("T:\\MISSING.DAT"));
}

TEST_F(DosTest, FileOfAnotherOwnerCountsByItsBits) {
  // An installed program: owned by root, writable only by root.
  WriteFile("MORVEX.EXE", "MZ", 0755);
  if (IsRoot()) {
    // Given away, as root may, so that the current user is not the owner.
    ASSERT_EQ(::chown(Host("MORVEX.EXE").c_str(), 65534, 65534), 0);
  }
  EXPECT_TRUE(dos().CanOpenReadWrite("T:\\MORVEX.EXE"));
  auto file = dos().OpenReadWrite("T:\\MORVEX.EXE");
  ASSERT_NE(file, nullptr);
  char buffer[4];
  std::size_t done = 0;
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, done));
  EXPECT_EQ(std::string(buffer, done), "MZ");
  // A root-owned system binary seen from any user.
  struct stat st {};
  if (::stat("/bin/sh", &st) == 0 && (st.st_mode & 0222) != 0) {
    EXPECT_TRUE(dos().CanOpenReadWrite("/bin/sh"));
  }
}

TEST_F(DosTest, RunningExecutableOpensForReadingAndRefusesWrites) {
  // The test program itself is running: a read-write open is refused by the
  // system (ETXTBSY, also for root), so the descriptor is read-only.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  struct stat st {};
  ASSERT_EQ(::stat(self.c_str(), &st), 0);
  if ((st.st_mode & 0222) == 0) GTEST_SKIP() << "test program has no write bit";
  EXPECT_TRUE(dos().CanOpenReadWrite(self));
  auto file = dos().OpenReadWrite(self);
  ASSERT_NE(file, nullptr);
  char byte = 0;
  std::size_t done = 0;
  EXPECT_TRUE(file->Read(&byte, 1, done));
  EXPECT_EQ(done, 1u);
  EXPECT_FALSE(file->Write(&byte, 1, done));
  EXPECT_EQ(done, 0u);
}

// ---- binary files ----

TEST_F(DosTest, BinaryFileReadWriteSeekAndDate) {
  auto file = dos().Create("T:\\DATA.BIN");
  ASSERT_NE(file, nullptr);
  std::size_t done = 0;
  ASSERT_TRUE(file->Write("0123456789", 10, done));
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(file->Size(), 10u);
  EXPECT_EQ(file->Position(), 10u);
  ASSERT_TRUE(file->Seek(4));
  char buffer[16];
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, done));
  EXPECT_EQ(std::string(buffer, done), "456789");
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, done));
  EXPECT_EQ(done, 0u);  // end of file: success with nothing read
  const DosDateTime stamp = PackDateTime({1993, 6, 15, 12, 30, 0});
  ASSERT_TRUE(file->SetDate(stamp));
  EXPECT_EQ(file->GetDate(), stamp);
  EXPECT_TRUE(file->Sync());
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(file->IsOpen());
  EXPECT_FALSE(file->Close());
  EXPECT_FALSE(file->Read(buffer, 1, done));
  EXPECT_FALSE(file->Write(buffer, 1, done));
  EXPECT_FALSE(file->Seek(0));
  EXPECT_EQ(file->Size(), std::nullopt);
  // The date stays with the file after closing.
  auto found = dos().FindFirst("T:\\DATA.BIN", kAttrArchive).Next();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->time, stamp);
  EXPECT_EQ(found->size, 10u);

  // Re-opened in mode 2 and appended to at its end.
  auto again = dos().OpenReadWrite("T:\\data.bin");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->Seek(10));
  ASSERT_TRUE(again->Write("AB", 2, done));
  EXPECT_TRUE(again->Close());
  EXPECT_EQ(ReadFile("DATA.BIN"), "0123456789AB");
}

TEST_F(DosTest, CreateNewNeverReplacesOrFollowsALink) {
  WriteFile("OLD.BIN", "keep");
  EXPECT_EQ(dos().CreateNew("T:\\OLD.BIN"), nullptr);
  EXPECT_EQ(ReadFile("OLD.BIN"), "keep");
  ASSERT_EQ(::symlink(Host("TARGET.BIN").c_str(), Host("LINK.BIN").c_str()), 0);
  EXPECT_EQ(dos().CreateNew("T:\\LINK.BIN"), nullptr);
  EXPECT_FALSE(HostExists("TARGET.BIN"));
  auto file = dos().CreateNew("T:\\FRESH.BIN");
  ASSERT_NE(file, nullptr);
  std::size_t done = 0;
  EXPECT_TRUE(file->Write("new", 3, done));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ(ReadFile("FRESH.BIN"), "new");
}

// Programs on several ports may share one home and end at the same moment:
// every appended block lands whole, none over another (EXITCODE.INF).
TEST_F(DosTest, ConcurrentAppendsKeepEveryBlock) {
  WriteFile("SHARED.INF", "first\r\n");
  constexpr int kWriters = 4;
  constexpr int kBlocks = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      for (int b = 0; b < kBlocks; ++b) {
        const std::string line = "writer " + std::to_string(w) + " block " + std::to_string(b);
        EXPECT_TRUE(dos().WriteTextLines("T:\SHARED.INF", {line, line}, false));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string text = ReadFile("SHARED.INF");
  EXPECT_EQ(text.rfind("first\r\n", 0), 0u);
  for (int w = 0; w < kWriters; ++w) {
    for (int b = 0; b < kBlocks; ++b) {
      const std::string line = "writer " + std::to_string(w) + " block " + std::to_string(b);
      EXPECT_NE(text.find(line + "\r\n" + line + "\r\n"), std::string::npos) << line;
    }
  }
}

TEST_F(DosTest, ReadOnlyFilesAreSentButNotReplacedOrErased) {
  WriteFile("RO.ZIP", "zip", 0444);
  auto reader = dos().OpenRead("T:\\RO.ZIP");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(dos().Create("T:\\RO.ZIP"), nullptr);
  EXPECT_FALSE(dos().WriteTextLines("T:\\RO.ZIP", {"x"}, true));
  EXPECT_FALSE(dos().WriteTextLines("T:\\RO.ZIP", {"x"}, false));
  EXPECT_FALSE(dos().Erase("T:\\RO.ZIP"));
  EXPECT_EQ(ReadFile("RO.ZIP"), "zip");
  WriteFile("RW.ZIP", "zip");
  EXPECT_TRUE(dos().Erase("T:\\rw.zip"));
  EXPECT_FALSE(HostExists("RW.ZIP"));
  EXPECT_FALSE(dos().Erase("T:\\RW.ZIP"));
}

TEST_F(DosTest, BadInputGivesResultValues) {
  WriteFile("NOPERM.DAT", "secret", 0000);
  ASSERT_EQ(::mkdir(Host("DIR").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Host("FIFO").c_str(), 0666), 0);
  const char* unreachable[] = {"Q:\\FILE.ZIP", "T:\\NO\\SUCH\\DIR\\FILE.ZIP", "T:\\DIR", "T:\\FIFO",
                               ""};
  for (const char* path : unreachable) {
    EXPECT_EQ(dos().OpenRead(path), nullptr) << path;
    EXPECT_EQ(dos().OpenReadWrite(path), nullptr) << path;
    EXPECT_EQ(dos().OpenText(path), nullptr) << path;
    EXPECT_EQ(dos().Create(path), nullptr) << path;
    EXPECT_EQ(dos().CreateNew(path), nullptr) << path;
    EXPECT_FALSE(dos().Erase(path)) << path;
    EXPECT_FALSE(dos().WriteTextLines(path, {"x"}, false)) << path;
    EXPECT_FALSE(dos().IsRegularFile(path)) << path;
    EXPECT_FALSE(dos().CanOpenReadWrite(path)) << path;
    if (*path) {
      EXPECT_FALSE(dos().FindFirst(std::string(path) + "\\*.*", kAttrArchive).Next()) << path;
    }
  }
  EXPECT_FALSE(dos().WriteTextLines("Q:\\LOG", {"x"}, true));
  EXPECT_FALSE(dos().WriteTextLines("T:\\NO\\SUCH\\LOG", {"x"}, true));
  EXPECT_FALSE(dos().WriteTextLines("T:\\DIR", {"x"}, true));
  EXPECT_FALSE(HostExists("NO"));
  // A file without any permission: mode 2 says missing; reading is refused
  // unless the user is root, who may read anything.
  EXPECT_FALSE(dos().CanOpenReadWrite("T:\\NOPERM.DAT"));
  EXPECT_EQ(dos().OpenReadWrite("T:\\NOPERM.DAT"), nullptr);
  if (!IsRoot()) {
    EXPECT_EQ(dos().OpenRead("T:\\NOPERM.DAT"), nullptr);
    EXPECT_EQ(dos().OpenText("T:\\NOPERM.DAT"), nullptr);
  }
}

// ---- text files ----

// Reads every line of a text file with the given limit.
std::vector<std::string> ReadLines(Dos& dos, const std::string& path, std::size_t max_length) {
  std::vector<std::string> lines;
  auto reader = dos.OpenText(path);
  if (!reader) return {"<no file>"};
  while (auto line = reader->ReadLine(max_length)) lines.push_back(*line);
  EXPECT_TRUE(reader->Eof());
  EXPECT_EQ(reader->ReadLine(max_length), std::nullopt);
  return lines;
}

TEST_F(DosTest, TextLinesAreCutAndTheRestDropped) {
  for (const std::size_t limit : {std::size_t{80}, std::size_t{255}}) {
    const std::string exact(limit, 'e');
    const std::string longer = std::string(limit, 'l') + "TAIL";
    const std::string huge = std::string(limit, 'h') + std::string(200000, 'x');
    WriteFile("CUT.CTL", "first\r\n" + exact + "\r\n" + longer + "\r\n" + huge + "\nlast\r\n");
    const std::vector<std::string> expected = {"first", exact, std::string(limit, 'l'),
                                               std::string(limit, 'h'), "last"};
    EXPECT_EQ(ReadLines(dos(), "T:\\CUT.CTL", limit), expected) << limit;
  }
}

TEST_F(DosTest, TextLineEndsAndCtrlZ) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\r\n", {""}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n\r\nb\r\n", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\x1A"
       "c\r\nd\r\n",
       {"a", "b"}},
      {"a\r\n\x1A", {"a"}},
      {"\x1A"
       "a",
       {}},
      {std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    WriteFile("T.TXT", c.bytes);
    EXPECT_EQ(ReadLines(dos(), "T:\\T.TXT", 255), c.lines) << ::testing::PrintToString(c.bytes);
  }
}

TEST_F(DosTest, CrLfSplitAcrossTheReadBufferIsOneLineEnd) {
  // The reader takes the file in 64 KiB pieces: put the CR last in the first
  // piece and the LF first in the next.
  const std::string first(65535, 'a');
  WriteFile("SPLIT.TXT", first + "\r\nnext\r\n");
  const std::vector<std::string> expected = {std::string(255, 'a'), "next"};
  EXPECT_EQ(ReadLines(dos(), "T:\\SPLIT.TXT", 255), expected);
}

TEST_F(DosTest, EofBeforeAndAfterTheLastLine) {
  WriteFile("E.TXT", "one\r\n");
  auto reader = dos().OpenText("T:\\E.TXT");
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(reader->Eof());
  EXPECT_EQ(reader->ReadLine(80), "one");
  EXPECT_TRUE(reader->Eof());
  WriteFile("Z.TXT", "one\r\n\x1A\r\n");
  reader = dos().OpenText("T:\\Z.TXT");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->ReadLine(80), "one");
  EXPECT_TRUE(reader->Eof());  // at the Ctrl-Z
}

TEST_F(DosTest, TextLinesAreWrittenWithCrLf) {
  ASSERT_TRUE(dos().WriteTextLines("T:\\EXITCODE.INF", {"one", "", "three   "}, true));
  EXPECT_EQ(ReadFile("EXITCODE.INF"), "one\r\n\r\nthree   \r\n");
  ASSERT_TRUE(dos().WriteTextLines("T:\\exitcode.inf", {"four"}, false, true));
  EXPECT_EQ(ReadFile("EXITCODE.INF"), "one\r\n\r\nthree   \r\nfour\r\n");
  ASSERT_TRUE(dos().WriteTextLines("T:\\EXITCODE.INF", {""}, true));
  EXPECT_EQ(ReadFile("EXITCODE.INF"), "\r\n");
  // Appending never creates: a log deleted during a run stays deleted.
  EXPECT_FALSE(dos().WriteTextLines("T:\\XFER.LOG", {"S  1 "}, false));
  EXPECT_FALSE(HostExists("XFER.LOG"));
  // A Ctrl-Z that ends a DOS text file is replaced by the appended lines.
  WriteFile("OLD.LOG", "old\r\n\x1A");
  ASSERT_TRUE(dos().WriteTextLines("T:\\OLD.LOG", {"new"}, false));
  EXPECT_EQ(ReadFile("OLD.LOG"), "old\r\nnew\r\n");
  // A device takes lines too (a log sent to /dev/null).
  EXPECT_TRUE(dos().WriteTextLines("/dev/null", {"gone"}, false));
  EXPECT_TRUE(dos().WriteTextLines("/dev/null", {"gone"}, true));
}

// ---- free space ----

TEST_F(DosTest, FreeSpaceOfTheFileSystemHoldingThePath) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  const auto expected = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const auto free_dir = dos().DiskFree("T:\\");
  ASSERT_TRUE(free_dir);
  // Other programs write meanwhile: allow some movement.
  const std::uint64_t slack = 64ull << 20;
  EXPECT_LT(*free_dir > expected ? *free_dir - expected : expected - *free_dir, slack);
  // A file still to be received, even in a directory not made yet.
  const auto free_new = dos().DiskFree("T:\\NEW\\SUB\\FILE.ZIP");
  ASSERT_TRUE(free_new);
  EXPECT_LT(*free_new > expected ? *free_new - expected : expected - *free_new, slack);
  EXPECT_EQ(dos().DiskFree("Q:\\"), std::nullopt);
}

// ---- exit steps ----

TEST_F(DosTest, ExitThrowsTheLevel) {
  try {
    dos().Exit(1);
    FAIL() << "Exit returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.level, 1);
  }
  EXPECT_EQ(dos().ExitLevel(), 1);
}

TEST_F(DosTest, ExitStepsRunInReverseOrderOnce) {
  std::string order;
  dos().AddExitStep([&] { order += "screen "; });
  dos().AddExitStep([&] { order += "port "; });
  dos().AddExitStep([&] { order += "report "; });
  EXPECT_EQ(dos().RunExitSteps(0), 0);
  EXPECT_EQ(order, "report port screen ");
  EXPECT_EQ(dos().RunExitSteps(0), 0);
  EXPECT_EQ(order, "report port screen ");
}

TEST_F(DosTest, ExitInsideAStepEndsOnlyThatStep) {
  std::string order;
  dos().AddExitStep([&] { order += "screen "; });
  dos().AddExitStep([&] { order += "port "; });
  dos().AddExitStep([&] {
    order += "report ";
    dos().Exit(1);  // the report's error box ends with level 1
    order += "never ";
  });
  EXPECT_EQ(dos().RunExitSteps(0), 1);
  EXPECT_EQ(order, "report port screen ");
  EXPECT_EQ(dos().ExitLevel(), 1);
}

TEST_F(DosTest, ExitStepsRunAfterAFaultInOneStep) {
  std::string order;
  dos().AddExitStep([&] { order += "screen "; });
  dos().AddExitStep([&] { throw std::runtime_error("disk"); });
  dos().AddExitStep([&] { order += "report "; });
  EXPECT_THROW(dos().RunExitSteps(0), std::runtime_error);
  EXPECT_EQ(order, "report screen ");
}

// ---- heap figures ----

TEST_F(DosTest, HeapFiguresArePlausible) {
  const std::uint64_t max_avail = dos().MaxAvail();
  const std::uint64_t mem_avail = dos().MemAvail();
  // Enough for the largest ring the driver asks for.
  EXPECT_GE(max_avail, 32767u);
  // The two figures are read one after the other while other processes
  // allocate and free, so allow them to drift apart a little.
  constexpr std::uint64_t kDrift = 64ull << 20;
  EXPECT_GE(mem_avail + kDrift, max_avail);
}

}  // namespace
}  // namespace mx::platform::dos_test
