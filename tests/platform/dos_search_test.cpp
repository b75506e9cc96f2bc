/*
 * Tests wildcard name matching and directory searches through the DOS layer. DosNameMatches is
 * checked against a table of pattern and name pairs, then against many-star patterns that must
 * still answer quickly. DosSearchTest fills the T: directory with entries of several kinds, and
 * Names drains one FindFirst search into a list. That list shows which entries an attribute mask
 * lets through. The expected lists are sorted by byte value, with the dot name first and lowercase
 * last, so results must come back in that order.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/dos.h"
#include "platform/dos_test_fixture.h"

namespace mx::platform::dos_test {
namespace {

TEST(DosWildcard, MatchesAsDosDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // Matching ignores case, and an omitted extension in the name matches "*" or "?" in the
  // pattern's extension.
  const Case cases[] = {
      // Everything.
      {"*", "FILE.ZIP", true},
      {"*", "README", true},
      {"*", "archive.tar.gz", true},
      {"*.*", "README", true},
      {"*.*", "FILE.ZIP", true},
      // An extension.
      {"*.ZIP", "FILE.ZIP", true},
      {"*.ZIP", "file.zip", true},
      {"*.zip", "FILE.ZIP", true},
      {"*.ZIP", "FILE.ZIPX", false},
      {"*.ZIP", "FILE.ARC", false},
      {"*.ZIP", "ZIP", false},
      {"*.ZIP", "a.b.zip", true},
      {"*.GZ", "archive.tar.gz", true},
      {"*.Z*", "FILE.ZIP", true},
      // "?" is one character, or none at the end of its part.
      {"A?.*", "AB.TXT", true},
      {"A?.*", "A.TXT", true},
      {"A?.*", "AB", true},
      {"a?.*", "AX.TXT", true},
      {"A?.*", "ABC.TXT", false},
      {"A?.*", "BA.TXT", false},
      {"?????.ZIP", "FILE.ZIP", true},
      {"?????.ZIP", "FILES1.ZIP", false},
      {"F?LE.ZIP", "FILE.ZIP", true},
      {"F?LE.ZIP", "FLE.ZIP", false},
      {"FILE.???", "FILE.ZI", true},
      {"FILE.??", "FILE.ZIP", false},
      {"MORVEX?.CTL", "morvex1.ctl", true},
      // Without an extension.
      {"README", "README", true},
      {"README", "readme", true},
      {"README", "README.TXT", false},
      {"READ*", "README", true},
      {"READ*", "README.TXT", false},
      {"FILE.", "FILE", true},
      {"FILE.", "FILE.TXT", false},
      // Text after "*" still counts.
      {"*X.ZIP", "AX.ZIP", true},
      {"*X.ZIP", "AB.ZIP", false},
      {"*A*B*", "XAYBZ", true},
      {"*A*B*", "XBYAZ", false},
      {"**?", "", true},
      {"*?", "ABC", true},
  };
  for (const auto& c : cases) {
    // The pattern and name are printed so a failing row can be told apart.
    EXPECT_EQ(DosNameMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
  // Many "*" against a long name: answered at once, not after trying every
  // way of splitting the name among them (a send control file line of this
  // kind used to stop the run for ever).
  std::string stars_a;
  // Thirty "*A" pairs make a 60-character pattern with 31 stars once "*B" is added.
  for (int i = 0; i < 30; ++i) stars_a += "*A";
  // No name ending in "O" exists, so every split among the 61 stars must fail; the test only
  // finishes if that is found without trying them all.
  EXPECT_FALSE(DosNameMatches(std::string(61, '*') + "O", "DONE"));
  EXPECT_TRUE(DosNameMatches(std::string(40, '*') + "E", "DONE"));
  EXPECT_FALSE(DosNameMatches(stars_a + "*B", std::string(250, 'A')));
  EXPECT_TRUE(DosNameMatches(stars_a + "*B", std::string(250, 'A') + "B"));
}

// Each entry tests one attribute rule: RO.ZIP read-only, SUB.ZIP a directory, PIPE.ZIP and
// SOCK.ZIP special files, LINK.ZIP a live link and DEAD.ZIP a dangling one.
class DosSearchTest : public DosTest {
 protected:
  void SetUp() override {
    DosTest::SetUp();
    WriteFile("B.ZIP", "bb");
    WriteFile("a.zip", "a");
    WriteFile("C.TXT", "ccc");
    WriteFile("README", "r");
    WriteFile(".hidden.zip", "h");
    WriteFile("RO.ZIP", "ro", 0444);
    ASSERT_EQ(::mkdir(Host("SUB.ZIP").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(Host("PIPE.ZIP").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("a.zip", Host("LINK.ZIP").c_str()), 0);
    ASSERT_EQ(::symlink("GONE.ZIP", Host("DEAD.ZIP").c_str()), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Host("SOCK.ZIP");
    // sun_path must hold the path and its terminating NUL, which the memcpy below copies.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file SOCK.ZIP in the directory.
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    // The socket is closed before the base teardown removes the directory.
    if (socket_ >= 0) ::close(socket_);
    DosTest::TearDown();
  }

  std::vector<std::string> Names(const std::string& pattern, std::uint8_t attr) {
    std::vector<std::string> names;
    DosSearch search = dos().FindFirst(pattern, attr);
    while (auto rec = search.Next()) names.push_back(rec->name);
    // Once exhausted, a search keeps returning nothing.
    EXPECT_FALSE(search.Next());
    return names;
  }

  // Starts at -1 so TearDown skips close if SetUp failed before the socket was made.
  int socket_ = -1;
};

TEST_F(DosSearchTest, ArchiveAttributeFindsRegularFilesOnly) {
  using V = std::vector<std::string>;
  // LINK.ZIP counts as a regular file through its target, but DEAD.ZIP, whose target is missing,
  // never appears in any list.
  EXPECT_EQ(Names("T:\\*.ZIP", kAttrArchive), (V{"B.ZIP", "LINK.ZIP", "RO.ZIP", "a.zip"}));
  EXPECT_EQ(Names("T:\\*.*", kAttrArchive),
            (V{"B.ZIP", "C.TXT", "LINK.ZIP", "README", "RO.ZIP", "a.zip"}));
  EXPECT_EQ(Names("T:\\*", kAttrArchive),
            (V{"B.ZIP", "C.TXT", "LINK.ZIP", "README", "RO.ZIP", "a.zip"}));
  EXPECT_EQ(Names("T:\\readme", kAttrArchive), (V{"README"}));
  EXPECT_EQ(Names("T:\\A.ZIP", kAttrArchive), (V{"a.zip"}));
  // "?" at the end of the name part allows one character or none, so the two-letter RO.ZIP is left
  // out.
  EXPECT_EQ(Names("T:\\?.ZIP", kAttrArchive), (V{"B.ZIP", "a.zip"}));
  EXPECT_EQ(Names("T:\\*.EXE", kAttrArchive), V{});
}

TEST_F(DosSearchTest, OtherEntriesOnlyWhenAskedFor) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names("T:\\*.ZIP", kAttrArchive | kAttrDirectory),
            (V{"B.ZIP", "LINK.ZIP", "RO.ZIP", "SUB.ZIP", "a.zip"}));
  EXPECT_EQ(Names("T:\\*.ZIP", kAttrArchive | kAttrHidden),
            (V{".hidden.zip", "B.ZIP", "LINK.ZIP", "RO.ZIP", "a.zip"}));
  // The system bit admits the fifo and the socket, but not the directory or the dot name.
  EXPECT_EQ(Names("T:\\*.ZIP", kAttrArchive | kAttrSystem),
            (V{"B.ZIP", "LINK.ZIP", "PIPE.ZIP", "RO.ZIP", "SOCK.ZIP", "a.zip"}));
}

TEST_F(DosSearchTest, RecordsCarryAttributeSizeAndDate) {
  // An even second count keeps the stamp exact at two-second resolution.
  const DosDateTime stamp = PackDateTime({2001, 2, 3, 4, 5, 6});
  {
    auto file = dos().OpenReadWrite("T:\\B.ZIP");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->SetDate(stamp));
  }
  DosSearch search = dos().FindFirst("T:\\*.ZIP", kAttrArchive | kAttrDirectory);
  std::map<std::string, SearchRec> found;
  while (auto rec = search.Next()) found[rec->name] = *rec;
  EXPECT_EQ(found["B.ZIP"].attr, kAttrArchive);
  EXPECT_EQ(found["B.ZIP"].size, 2u);
  EXPECT_EQ(found["B.ZIP"].time, stamp);
  EXPECT_EQ(found["RO.ZIP"].attr, kAttrArchive | kAttrReadOnly);
  EXPECT_EQ(found["SUB.ZIP"].attr, kAttrDirectory);
  EXPECT_EQ(found["SUB.ZIP"].size, 0u);
  // a.zip holds one byte.
  EXPECT_EQ(found["LINK.ZIP"].size, 1u);  // the file the link names
}

TEST_F(DosSearchTest, DirectoryPartOfThePattern) {
  using V = std::vector<std::string>;
  WriteFile("Files/One.Zip", "1");
  EXPECT_EQ(Names("T:\\FILES\\*.ZIP", kAttrArchive), V{"One.Zip"});
  EXPECT_EQ(Names("t:/files/*.zip", kAttrArchive), V{"One.Zip"});
  // A pattern ending in a separator has an empty name part and matches nothing.
  EXPECT_EQ(Names("T:\\FILES\\", kAttrArchive), V{});
  EXPECT_EQ(Names("T:\\NOWHERE\\*.*", kAttrArchive), V{});
  EXPECT_EQ(Names("Q:\\*.*", kAttrArchive), V{});
  // A drive with no separator after it searches the drive's top directory.
  EXPECT_EQ(Names("T:*.TXT", kAttrArchive), V{"C.TXT"});
  EXPECT_EQ(Names("", kAttrArchive), V{});
}

}  // namespace
}  // namespace mx::platform::dos_test
