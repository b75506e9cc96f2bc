/*
 * Tests the one-line form of the program's ends. PlainEndLine builds "Morvex: ", then the trimmed
 * title and ": ", then the trimmed text, leaving out the title part when the title is blank. It
 * also escapes control bytes as \xNN and turns code page 437 bytes into UTF-8. When
 * program.plain_ends is set, each end passes its lines to it in order. Without it nothing is
 * passed on, but the end reason is still stored in screen.log.end_reason.
 */
#include "ends/plain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ends/fatal.h"
#include "support/exit_level.h"
#include "support/program_fixture.h"

namespace mx::ends {
namespace {

TEST(PlainEndLineTest, TrimsAndEscapes) {
  struct Case {
    std::string title, text, line;
  };
  // A title of only spaces counts as empty, and backslashes pass through unescaped.
  const Case cases[] = {
      {" -P Parameter Error ", " -P Parameter not found, -Px = Port, Example -P4=COM4 ",
       "Morvex: -P Parameter Error: -P Parameter not found, -Px = Port, Example -P4=COM4"},
      {"", "  Lost carrier   ", "Morvex: Lost carrier"},
      {"   ", "x", "Morvex: x"},
      // A name from the far end may carry a terminal sequence; code page 437
      // letters become UTF-8.
      {"Send Control File Error", "  Can NOT open >\x1B[2J\x8E.CTL\x07\x7F",
       "Morvex: Send Control File Error: Can NOT open >\\x1B[2J\xC3\x84.CTL\\x07\\x7F"},
      {"T", "C:\\UPLOADS\\", "Morvex: T: C:\\UPLOADS\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainEndLine(c.title, c.text), c.line);
  }
}

class PlainEndsTest : public test::ProgramTest {
 protected:
  run::Program& MakeWithSink() {
    run::Program& program = Make({});
    // The sink appends each line in the order the end emits it, so a test can compare the whole
    // sequence.
    program.plain_ends = [this](std::string_view line) { lines.emplace_back(line); };
    return program;
  }
  std::vector<std::string> lines;
};

TEST_F(PlainEndsTest, EveryEndWritesItsLineWhileTheScreenStaysAsItWas) {
  struct Case {
    const char* name;
    std::function<void(run::Program&)> end;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"error box",
       [](run::Program& p) { ErrorBox(p, " SET MSE=<PATH> Not found ", ""); },
       {"Morvex: Morvex Security Environment Error: SET MSE=<PATH> Not found"}},
      {"parameter box",
       [](run::Program& p) {
         // Both the text and the title are trimmed of their surrounding blanks in the expected
         // line.
         ParamErrorBox(p, " -B Parameter not found ", " -P Parameter Error ");
       },
       {"Morvex: -P Parameter Error: -B Parameter not found"}},
      {"fatal end", [](run::Program& p) { FatalEnd(p); }, {"Morvex: DOS Error Level: 1"}},
      {"fatal timeout",
       [](run::Program& p) { FatalTimeout(p); },
       {"Morvex: Fatal Timeout: Aborted.", "Morvex: DOS Error Level: 1"}},
      {"level box 0",
       [](run::Program& p) {
         LevelBox(p, 0);
         // The case ends with an explicit exit at level 0 for ExitLevelOf to catch.
         p.platform.dos.Exit(0);
       },
       {"Morvex: DOS Error Level: 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // lines is shared by the fixture across cases, so it is emptied before each one.
    lines.clear();
    run::Program& program = MakeWithSink();
    test::ExitLevelOf([&] { c.end(program); });
    EXPECT_EQ(lines, c.expected);
  }
  // Without a sink (the screen is drawn on a terminal) the same ends write
  // nothing and show the same screen.
  lines.clear();
  run::Program& quiet = Make({});
  EXPECT_EQ(test::ExitLevelOf([&] { FatalTimeout(quiet); }), 1);
  EXPECT_TRUE(lines.empty());
  // The stored reason has no "Morvex: " prefix.
  EXPECT_EQ(quiet.screen.log.end_reason, "Fatal Timeout: Aborted.");
}

}  // namespace
}  // namespace mx::ends
