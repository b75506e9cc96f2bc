/*
 * Tests the setup dialogue, which asks eleven setting questions and a port question, writes a
 * control file for the port and ends by throwing ProgramExit. The fixture gives each test a fresh
 * temporary directory, a platform on a virtual clock whose keyboard is fed the typed keys, and an
 * error-box hook that records each call. Run queues the keys, runs the dialogue and returns the
 * level caught from ProgramExit. The tests compare the written bytes with a rebuilt default file,
 * patch single lines for answer mappings and check the port block at the file's end. They also
 * check the final screen, a file that cannot be created, and a forked run under a file-size limit
 * that must leave any old file untouched.
 */
#include "setup/setup_dialogue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace mx::setup {
namespace {

// One recorded error-box call; text and title are copied out of the string_views so they outlive
// the call.
struct ErrorBoxCall {
  std::string text;
  std::string title;
};

class SetupDialogueTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of the local buffer; home_ copies the result before the buffer
  // goes out of scope.
  SetupDialogueTest() {
    char pattern[] = "/tmp/mx_setup_XXXXXX";
    home_ = mkdtemp(pattern);
  }
  // Removes the directory and every control file the test wrote into it.
  ~SetupDialogueTest() override { std::filesystem::remove_all(home_); }

  // Runs the dialogue with the keys typed; returns the exit level.
  int Run(std::string_view keys, const std::string& port = "3") {
    // Keys are queued before the dialogue starts; any it does not read stay queued, which tests
    // check with KeyPressed.
    platform.crt.PushKeys(keys);
    const ErrorBoxFn error_box = [this](std::string_view text, std::string_view title) {
      error_boxes.push_back({std::string(text), std::string(title)});
    };
    // The dialogue should end only by throwing ProgramExit, so a normal return is recorded as a
    // failure and gives -1.
    try {
      SetupDialogue(platform, ControlPath(port), port, error_box);
    } catch (const platform::ProgramExit& exit) {
      return exit.level;
    }
    ADD_FAILURE() << "the dialogue returned";
    return -1;
  }

  // Port "3" gives home_ + "/MORVEX3.CTL".
  std::string ControlPath(const std::string& port) const {
    return home_ + "/MORVEX" + port + ".CTL";
  }

  std::string FileBytes(const std::string& port = "3") const {
    // Read in binary mode so CR LF pairs are compared byte for byte.
    std::ifstream in(ControlPath(port), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }

  // The answers to the eleven setting questions, each ended by Enter, then
  // the port question's keys.
  static std::string Keys(const std::vector<std::string>& answers, std::string_view port_keys) {
    // Missing answers are typed as empty and answers past the eleventh are ignored. Example:
    // Keys({"1024"}, "n\r") gives "1024\r", then ten "\r", then "n\r".
    std::string keys;
    for (std::size_t i = 0; i < 11; ++i) {
      keys += i < answers.size() ? answers[i] : "";
      keys += '\r';
    }
    keys += port_keys;
    return keys;
  }

  std::string home_;
  platform::VirtualClock clock;
  platform::Platform platform{clock};
  std::vector<ErrorBoxCall> error_boxes;
};

// Every line, the last included, ends with CR LF: {"a", "b"} gives "a\r\nb\r\n".
std::string CrLf(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

// The control file for port 3 with every answer empty and "n" at the port
// question, line by line as the setup writes it.
std::string DefaultPort3File() {
  const std::string rule =
      "# ===============================================================================";
  // The file puts the DOS_VER block before the UFB block, although the questions ask about UFB
  // first (see kDefaultLines).
  return CrLf({
      "#",
      rule,
      "#",
      "#          MORVEX3.CTL, Configuration file for Morvex Version 3.00.1P\xE1",
      "#        This file was created by Morvex Version 3.00.1P\xE1 as MORVEX3.CTL ",
      "#",
      "#",
      rule,
      "#",
      "#",
      "# DO NOT CHANGE THIS CTL_VERSION=<NUMBER> ITS FOR INTERNAL USE!!",
      "#",
      "CTL_VERSION=MX010193",
      "#",
      "# Morvex Control File, Line assignment : COM3",
      "#",
      "#",
      "# RBUFF means the Async Buffer Size in bytes, 1024,2048,4096 e.c",
      "#",
      "RBUFF=4096",
      "#",
      "#",
      "# LCK Means the DTE rate or Locked rate, 0=NOT LOCKED -B used! ",
      "#",
      "LCK=0",
      "#",
      "#",
      "# MBDSK means Morvex Disk buffer [ 1=ON AND 0=OFF ].           ",
      "#",
      "MBDSK=0",
      "#",
      "# Set Verification ON, DOS will verify for proper read/write operations",
      "#",
      "DOS_VER=1",
      "#",
      "# UFB means use FIFO Buffers -- [ 1=ON AND 0=OFF ].          ",
      "#",
      "UFB=0",
      "#",
      "#",
      "# BIOS, if FALSE Direct Screen writes are used, TRUE=BIOS    ",
      "#",
      "BIOS=FALSE",
      "#",
      "#",
      "# DTR_OFF IF this is 1 Morvex will Disconnect afterwards, 0=NOT (Default) ",
      "#",
      "DTR_OFF=0",
      "#",
      "#",
      "# HEADER_RETRY_COUNTER means how many times a header should be transfered ",
      "#",
      "HEADER_RETRY_COUNTER=12",
      "#",
      "#",
      "# USE_BBS_START_MODE - means send CR/LF=ON or S+CR/LF=S or OFF=Nothing!   ",
      "#",
      "USE_BBS_START_MODE=OFF",
      "#",
      "#",
      "# DOWNLOAD_PATH IF used it will overide the parameter D/L Path!           ",
      "#",
      "DOWNLOAD_PATH=NON",
      "#",
      "#",
      "# CALC_THROUGPUT Show in C=CPS or B=BPS or E=EFF in % (Default)!          ",
      "#",
      "CALC_THROUGHPUT=E",
      "#",
      "BASE_ADDRESS=N",
      "#",
      "IRQ_LINE=N",
      "#",
      "# ----------------------------- End CFG File ------------------------",
  });
}

// Exit level 1 is the normal end of a completed dialogue.
TEST_F(SetupDialogueTest, EmptyAnswersWriteTheDefaultControlFileByteForByte) {
  EXPECT_EQ(Run(Keys({}, "n\r")), 1);
  EXPECT_EQ(FileBytes(), DefaultPort3File());
  EXPECT_TRUE(error_boxes.empty());
  // Every key was taken: eleven answers, the port question and the final
  // "press any key".
  EXPECT_FALSE(platform.crt.KeyPressed());
}

// Both runs use the same fixture; the second run rewrites the file the first one wrote. The
// answers must come out the same whether each CR becomes LF or CR LF.
TEST_F(SetupDialogueTest, LfAndCrLfLineEndsEndAnAnswerAsCrDoes) {
  std::string keys = Keys({}, "n\r");
  std::string lf_keys;
  std::string crlf_keys;
  for (char ch : keys) {
    lf_keys += ch == '\r' ? '\n' : ch;
    crlf_keys += ch == '\r' ? std::string("\r\n") : std::string(1, ch);
  }
  EXPECT_EQ(Run(lf_keys), 1);
  EXPECT_EQ(FileBytes(), DefaultPort3File());

  EXPECT_EQ(Run(crlf_keys), 1);
  EXPECT_EQ(FileBytes(), DefaultPort3File());
}

// A 5000-byte old file is longer than the new one, so writing in place would leave stray bytes at
// the end; the bytes must equal the default file exactly.
TEST_F(SetupDialogueTest, ReplacesAnExistingFile) {
  {
    std::ofstream old(ControlPath("3"), std::ios::binary);
    old << std::string(5000, 'x');
  }
  EXPECT_EQ(Run(Keys({}, "n\r")), 1);
  EXPECT_EQ(FileBytes(), DefaultPort3File());
}

// The line each setting question writes for an empty answer, in the order
// the questions are asked.
const std::string kDefaultLines[] = {"RBUFF=4096",
                                     "LCK=0",
                                     "MBDSK=0",
                                     "UFB=0",
                                     "DOS_VER=1",
                                     "BIOS=FALSE",
                                     "DTR_OFF=0",
                                     "HEADER_RETRY_COUNTER=12",
                                     "USE_BBS_START_MODE=OFF",
                                     "DOWNLOAD_PATH=NON",
                                     "CALC_THROUGHPUT=E"};

struct AnswerCase {
  std::size_t question;  // 0: ring size ... 10: throughput unit
  std::string answer;
  std::string line;  // the line it writes
};

TEST_F(SetupDialogueTest, AnswerMappings) {
  const AnswerCase cases[] = {
      {0, "1024", "RBUFF=1024"},
      {0, "abc", "RBUFF=abc"},
      {1, "non", "LCK=0"},
      {1, "NON", "LCK=0"},
      {1, "Non", "LCK=Non"},
      {1, "19200", "LCK=19200"},
      {2, "y", "MBDSK=1"},
      {2, "Y", "MBDSK=1"},
      {2, "n", "MBDSK=0"},
      {2, "yes", "MBDSK=yes"},
      {3, "Y", "UFB=1"},
      {3, "N", "UFB=0"},
      {4, "n", "DOS_VER=0"},
      {4, "y", "DOS_VER=1"},
      {4, "off", "DOS_VER=off"},
      {5, "y", "BIOS=TRUE"},
      {5, "N", "BIOS=FALSE"},
      {5, "true", "BIOS=true"},
      {6, "Y", "DTR_OFF=1"},
      {6, "no", "DTR_OFF=no"},
      {7, "5", "HEADER_RETRY_COUNTER=5"},
      {8, "SE", "USE_BBS_START_MODE=SE"},
      {8, "on", "USE_BBS_START_MODE=on"},
      {9, "C:\\FILES\\", "DOWNLOAD_PATH=C:\\FILES\\"},
      {9, "non", "DOWNLOAD_PATH=non"},
      {10, "c", "CALC_THROUGHPUT=C"},
      {10, "b", "CALC_THROUGHPUT=B"},
      {10, "e", "CALC_THROUGHPUT=E"},
      {10, "B", "CALC_THROUGHPUT=B"},
      {10, "x", "CALC_THROUGHPUT=x"},
      {10, "cps", "CALC_THROUGHPUT=cps"},
      // Answers are used as typed: blanks stay.
      {7, " 7 ", "HEADER_RETRY_COUNTER= 7 "},
  };
  // Each case reruns the dialogue on the same fixture and overwrites the same file.
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "question " << c.question << " answer '" << c.answer << "'");
    // Every other answer stays empty, so exactly one line may differ from the default file.
    std::vector<std::string> answers(11);
    answers[c.question] = c.answer;
    ASSERT_EQ(Run(Keys(answers, "n\r")), 1);
    // The file differs from the default one in that line alone.
    std::string expected = DefaultPort3File();
    // Matching with CR LF on both sides finds the whole line, so "\r\nLCK=0\r\n" cannot match
    // inside a longer line.
    const std::string default_line = "\r\n" + kDefaultLines[c.question] + "\r\n";
    const std::size_t at = expected.find(default_line);
    ASSERT_NE(at, std::string::npos);
    // Example: case {2, "y", "MBDSK=1"} replaces "\r\nMBDSK=0\r\n" with "\r\nMBDSK=1\r\n".
    expected.replace(at, default_line.size(), "\r\n" + c.line + "\r\n");
    EXPECT_EQ(FileBytes(), expected);
  }
}

TEST_F(SetupDialogueTest, VerificationBlockComesBeforeTheFifoBlock) {
  // Answer 3 is the FIFO question and answer 4 the verification question. The file must still show
  // DOS_VER=0 before UFB=1, in file order rather than question order.
  ASSERT_EQ(Run(Keys({"", "", "", "y", "n"}, "n\r")), 1);
  EXPECT_NE(FileBytes().find(CrLf({"MBDSK=0", "#",
                                   "# Set Verification ON, DOS will verify for proper read/write "
                                   "operations",
                                   "#", "DOS_VER=0", "#",
                                   "# UFB means use FIFO Buffers -- [ 1=ON AND 0=OFF ].          ",
                                   "#", "UFB=1", "#", "#"})),
            std::string::npos);
}

struct PortCase {
  std::string keys;
  std::vector<std::string> lines;  // between the throughput block and the end line
};

// Only "y" or "Y" leads on to the address and IRQ questions. The address is written as typed with
// "$" in front, and an empty address or IRQ gives $0 and 0. Anything else, including "yes", "0" or
// an empty answer, writes N for both.
TEST_F(SetupDialogueTest, PortQuestion) {
  const PortCase cases[] = {
      {"Y\r2E8\r5\r", {"BASE_ADDRESS=$2E8", "#", "IRQ_LINE=5", "#"}},
      {"y\r\r\r", {"BASE_ADDRESS=$0", "#", "IRQ_LINE=0", "#"}},
      {"y\r3f8\r12\r", {"BASE_ADDRESS=$3f8", "#", "IRQ_LINE=12", "#"}},
      {"N\r", {"BASE_ADDRESS=N", "#", "IRQ_LINE=N", "#"}},
      {"0\r", {"BASE_ADDRESS=N", "#", "IRQ_LINE=N", "#"}},
      {"\r", {"BASE_ADDRESS=N", "#", "IRQ_LINE=N", "#"}},
      {"yes\r", {"BASE_ADDRESS=N", "#", "IRQ_LINE=N", "#"}},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_EQ(Run(Keys({}, c.keys)), 1);
    std::vector<std::string> tail = {"CALC_THROUGHPUT=E", "#"};
    tail.insert(tail.end(), c.lines.begin(), c.lines.end());
    tail.push_back("# ----------------------------- End CFG File ------------------------");
    const std::string bytes = FileBytes();
    const std::string expected_tail = CrLf(tail);
    // Only the tail is compared; the earlier bytes are the same for every case.
    ASSERT_GE(bytes.size(), expected_tail.size());
    EXPECT_EQ(bytes.substr(bytes.size() - expected_tail.size()), expected_tail);
    // All keys must be read: "y\r\r\r" answers the port question, the address and the IRQ, and the
    // final key press must take nothing more.
    EXPECT_FALSE(platform.crt.KeyPressed());
  }
}

TEST_F(SetupDialogueTest, PortCharacterNamesTheFile) {
  // The port string "7" is put into the file name, the header lines and the COM line.
  ASSERT_EQ(Run(Keys({}, "n\r"), "7"), 1);
  const std::string bytes = FileBytes("7");
  EXPECT_NE(bytes.find("\r\n#          MORVEX7.CTL, Configuration file for Morvex Version "
                       "3.00.1P\xE1\r\n"),
            std::string::npos);
  EXPECT_NE(bytes.find("\r\n# Morvex Control File, Line assignment : COM7\r\n"), std::string::npos);
  EXPECT_NE(bytes.find(" as MORVEX7.CTL \r\n"), std::string::npos);
}

TEST_F(SetupDialogueTest, EndsOnTheProductWindow) {
  ASSERT_EQ(Run(Keys({}, "n\r")), 1);
  platform::Crt& crt = platform.crt;
  // Row and column arguments follow the calls' own order; the expected cell codes are checked as
  // stored values.
  EXPECT_EQ(crt.TextAt(25, 6, 25), " Morvex<Tm> PTK Protocol ");
  EXPECT_EQ(crt.CellAt(3, 6).ch, 0xD5);
  EXPECT_EQ(crt.CellAt(1, 4).ch, 0xB1);
  // The cursor is left on row 24, column 1, in normal shape, with text attribute 0x0F.
  EXPECT_EQ(crt.WhereX(), 1);
  EXPECT_EQ(crt.WhereY(), 24);
  EXPECT_EQ(crt.cursor_shape(), platform::CursorShape::kNormal);
  EXPECT_EQ(crt.TextAttr(), 0x0F);
}

TEST_F(SetupDialogueTest, FileThatCannotBeCreatedShowsABoxAndAsksNothing) {
  // The path lies in directories that do not exist, so the control file cannot be created.
  const std::string missing_dir = home_ + "/no/such/dir/MORVEX3.CTL";
  platform.crt.PushKeys("4096\r");
  const ErrorBoxFn error_box = [this](std::string_view text, std::string_view title) {
    error_boxes.push_back({std::string(text), std::string(title)});
  };
  int level = -1;
  try {
    SetupDialogue(platform, missing_dir, "3", error_box);
  } catch (const platform::ProgramExit& exit) {
    level = exit.level;
  }
  // Creation failure still ends with level 1, after exactly one box naming the path.
  EXPECT_EQ(level, 1);
  ASSERT_EQ(error_boxes.size(), 1u);
  EXPECT_NE(error_boxes[0].text.find(missing_dir), std::string::npos);
  EXPECT_EQ(error_boxes[0].title, " Morvex Setup Error ");
  // No question was asked: the typed answer is still waiting.
  EXPECT_TRUE(platform.crt.KeyPressed());
}

// A dialogue that ends before its last answer (here a write refused by the
// file-size limit; a termination signal ends it the same way) leaves the
// old control file as it was, or none when there was none, so the port's
// next run is not stopped by a half-written file.
TEST_F(SetupDialogueTest, DialogueCutShortLeavesTheOldControlFile) {
  // A short old file that the tests compare against after a cut-short run.
  const std::string old_bytes = "# an older control file\r\nLCK=0\r\nCTL_VERSION=MX010193\r\n";
  struct Case {
    bool old_file;
    rlim_t size_limit;  // RLIM_INFINITY: the dialogue completes
  };
  // Each case runs with or without an old file, under a file-size limit of 300 bytes, 1000 bytes
  // or none. A finite limit cuts the dialogue's write short.
  const Case cases[] = {
      {true, 300}, {true, 1000}, {false, 1000}, {true, RLIM_INFINITY}, {false, RLIM_INFINITY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.old_file << " " << c.size_limit);
    // The directory is emptied and recreated so the listing below sees only what this case wrote.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    if (c.old_file) std::ofstream(ControlPath("3"), std::ios::binary) << old_bytes;
    // Forking keeps the file-size limit and the dialogue's exit inside the child process.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: the dialogue under the limit; its exit code tells the
      // level and whether an error box was shown.
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.size_limit, c.size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      platform::VirtualClock child_clock;
      platform::Platform child(child_clock);
      child.crt.PushKeys(Keys({}, "n\r"));
      int boxes = 0;
      const ErrorBoxFn error_box = [&](std::string_view, std::string_view) { ++boxes; };
      int level = -1;
      try {
        SetupDialogue(child, ControlPath("3"), "3", error_box);
      } catch (const platform::ProgramExit& exit) {
        level = exit.level;
      }
      // Exit code = level * 10 + boxes: 11 means level 1 after one error box, 10 means level 1
      // with no box. _exit skips the parent's test-framework cleanup in the child.
      _exit(level * 10 + boxes);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const bool cut_short = c.size_limit != RLIM_INFINITY;
    EXPECT_EQ(WEXITSTATUS(status), cut_short ? 11 : 10);
    std::vector<std::string> names;
    // The listing shows whether any extra or partly written file was left beside the control file.
    for (const auto& entry : std::filesystem::directory_iterator(home_)) {
      names.push_back(entry.path().filename().string());
    }
    // With no old file, a cut-short run must leave the directory empty.
    if (cut_short && !c.old_file) {
      EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
      continue;
    }
    EXPECT_EQ(names, std::vector<std::string>{"MORVEX3.CTL"});
    // A cut-short run keeps the old bytes unchanged; a completed run replaces them with the
    // default file.
    EXPECT_EQ(FileBytes(), cut_short ? old_bytes : DefaultPort3File());
  }
}

}  // namespace
}  // namespace mx::setup
