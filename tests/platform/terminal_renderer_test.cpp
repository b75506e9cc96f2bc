#include "platform/terminal_renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/helpers/vt_screen.h"

namespace mx::platform {
namespace {

void Put(ScreenImage& image, int x, int y, std::string_view text, std::uint8_t attr) {
  for (char ch : text) image.cells[y - 1][x++ - 1] = Cell{static_cast<std::uint8_t>(ch), attr};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) {
    ++count;
  }
  return count;
}

TEST(TerminalRenderer, PcAttributesAsSgr) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {0x07, "\x1b[0;37;40m"},    // light grey on black
      {0x0F, "\x1b[0;97;40m"},    // white
      {0x1E, "\x1b[0;93;44m"},    // yellow on blue
      {0x70, "\x1b[0;30;47m"},    // black on light grey
      {0x79, "\x1b[0;94;47m"},    // light blue on light grey
      {0x30, "\x1b[0;30;46m"},    // black on cyan
      {0x4F, "\x1b[0;97;41m"},    // white on red
      {0x06, "\x1b[0;33;40m"},    // brown
      {0x0B, "\x1b[0;96;40m"},    // light cyan
      {0x0C, "\x1b[0;91;40m"},    // light red
      {0x0D, "\x1b[0;95;40m"},    // light magenta
      {0x08, "\x1b[0;90;40m"},    // dark grey
      {0x9F, "\x1b[0;97;44;5m"},  // blinking white on blue
  };
  for (auto [attr, sgr] : cases) EXPECT_EQ(SgrForAttribute(attr), sgr) << int{attr};
}

TEST(TerminalRenderer, OnlyChangedCellsAreSent) {
  ScreenImage shown;
  ScreenImage next = shown;
  EXPECT_EQ(ComposeFrame(shown, next, false), "");

  Put(next, 10, 5, "AB", 0x1E);
  Put(next, 13, 5, "C", 0x1E);
  Put(next, 1, 6, "D", 0x07);
  Put(next, 80, 7, "\xC9", 0x0F);
  Put(next, 1, 8, "E", 0x0F);
  EXPECT_EQ(ComposeFrame(shown, next, false),
            "\x1b[5;10H\x1b[0;93;44mAB"            // neighbours share one move and one colour
            "\x1b[5;13HC"                          // a gap: a move, the colour stays
            "\x1b[6;1H\x1b[0;37;40mD"              // a colour change
            "\x1b[7;80H\x1b[0;97;40m\xe2\x95\x94"  // the box corner as UTF-8
            "\x1b[8;1HE"                           // after the last column: placed anew
            "\x1b[1;1H");                          // the cursor back where the program has it

  // A short gap in the same colour is sent again rather than jumped.
  ScreenImage gap = shown;
  Put(gap, 10, 5, "A", 0x07);
  Put(gap, 14, 5, "B", 0x07);
  Put(gap, 19, 5, "C", 0x07);
  EXPECT_EQ(ComposeFrame(shown, gap, false), "\x1b[5;10H\x1b[0;37;40mA   B\x1b[5;19HC\x1b[1;1H");

  // A cell written again with the same character and colour is not sent.
  ScreenImage again = next;
  Put(again, 10, 5, "AB", 0x1E);
  Put(again, 11, 5, "b", 0x1E);
  EXPECT_EQ(ComposeFrame(next, again, false), "\x1b[5;11H\x1b[0;93;44mb\x1b[1;1H");
  // A colour change alone is a change.
  Put(again, 11, 5, "b", 0x9E);
  EXPECT_EQ(ComposeFrame(next, again, false), "\x1b[5;11H\x1b[0;93;44;5mb\x1b[1;1H");
}

TEST(TerminalRenderer, CursorPlaceAndShape) {
  ScreenImage shown;
  ScreenImage next = shown;
  next.cursor_x = 5;
  next.cursor_y = 7;
  EXPECT_EQ(ComposeFrame(shown, next, false), "\x1b[7;5H");
  shown = next;
  // Echo at the cursor: the terminal's cursor is already there and ends up
  // where the program's is.
  Put(next, 5, 7, "x", 0x07);
  next.cursor_x = 6;
  EXPECT_EQ(ComposeFrame(shown, next, false), "\x1b[0;37;40mx");
  shown = next;
  next.cursor_shape = CursorShape::kHidden;
  EXPECT_EQ(ComposeFrame(shown, next, false), "\x1b[?25l");
  shown = next;
  next.cursor_shape = CursorShape::kBlock;
  EXPECT_EQ(ComposeFrame(shown, next, false), "\x1b[1 q\x1b[?25h");
  TerminalTraits linux_console;
  linux_console.cursor_shapes = false;
  EXPECT_EQ(ComposeFrame(shown, next, false, linux_console), "\x1b[?25h");
  shown = next;
  next.cursor_shape = CursorShape::kNormal;
  EXPECT_EQ(ComposeFrame(shown, next, false), "\x1b[3 q\x1b[?25h");
}

TEST(TerminalRenderer, FullFrameClearsAndDrawsEveryCell) {
  ScreenImage next;
  Put(next, 1, 1, "\xB0\xB1\xB2\xDB", 0x79);
  TerminalTraits traits;
  traits.cursor_shapes = false;
  const std::string frame = ComposeFrame(next, next, true, traits);
  EXPECT_EQ(
      frame.rfind("\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0;94;47m\xe2\x96\x91\xe2\x96\x92\xe2\x96\x93"
                  "\xe2\x96\x88\x1b[0;37;40m ",
                  0),
      0u);
  EXPECT_EQ(Count(frame, " "), 2000u - 4u);
  EXPECT_EQ(Count(frame, "\x1b[0;"), 2u);  // one colour change in the whole frame
  EXPECT_EQ(frame.substr(frame.size() - 12), "\x1b[1;1H\x1b[?25h");
}

TEST(TerminalRenderer, SmallerTerminalGetsOnlyWhatFits) {
  ScreenImage shown;
  ScreenImage next = shown;
  Put(next, 41, 5, "x", 0x07);  // beyond 40 columns
  Put(next, 5, 11, "y", 0x07);  // beyond 10 rows
  next.cursor_x = 80;
  next.cursor_y = 25;
  TerminalTraits small;
  small.columns = 40;
  small.rows = 10;
  EXPECT_EQ(ComposeFrame(shown, next, false, small), "\x1b[10;40H");
  Put(next, 40, 10, "z", 0x07);
  EXPECT_EQ(ComposeFrame(shown, next, false, small), "\x1b[10;40H\x1b[0;37;40mz\x1b[10;40H");
}

TEST(TerminalRenderer, FarewellLeavesTheScreenTextAboveThePrompt) {
  const std::string reset = "\x1b[0m\x1b[0 q\x1b[?25h";
  struct Case {
    const char* what;
    int text_row;  // 0: none
    std::uint8_t attr;
    int cursor_y;
    int terminal_rows;
    std::string tail;
  };
  const Case cases[] = {
      {"blank screen", 0, 0x07, 1, 25, "\x1b[1;1H"},
      {"level box, prompt below it", 5, 0x1E, 6, 25, "\x1b[6;1H"},
      {"cursor lower than the text", 5, 0x1E, 12, 25, "\x1b[12;1H"},
      {"cursor above the text", 24, 0x70, 3, 25, "\x1b[25;1H"},
      {"blank row in colour counts", 10, 0x10, 1, 25, "\x1b[11;1H"},
      {"text on the last row", 25, 0x70, 25, 25, "\x1b[25;1H\r\n"},
      {"taller terminal", 25, 0x07, 1, 50, "\x1b[25;1H\r\n"},
      {"shorter terminal", 22, 0x07, 1, 20, "\x1b[20;1H\r\n"},
  };
  for (const Case& c : cases) {
    ScreenImage last;
    if (c.text_row > 0) {
      Put(last, 1, c.text_row, c.attr == 0x10 ? "  " : "Morvex", c.attr);
    }
    last.cursor_y = c.cursor_y;
    TerminalTraits traits;
    traits.rows = c.terminal_rows;
    EXPECT_EQ(ComposeFarewell(last, traits), reset + c.tail) << c.what;
  }
}

// A pipe stands in for the terminal.
class RendererOnPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TERM", "xterm", 1);  // a terminal that knows cursor shapes
    ASSERT_EQ(pipe(fds_), 0);
    drain_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t count = read(fds_[0], buffer, sizeof buffer);
        if (count <= 0) return;
        std::lock_guard lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(count));
      }
    });
  }
  void TearDown() override {
    if (drain_.joinable()) CloseAndDrain();
    close(fds_[0]);
  }
  // Ends the renderer and returns everything the "terminal" received.
  std::string CloseAndDrain() {
    renderer_.reset();
    close(fds_[1]);
    drain_.join();
    return received_;
  }
  TerminalRenderer& Renderer() {
    if (!renderer_) {
      renderer_ = std::make_unique<TerminalRenderer>(fds_[1], [this](ScreenImage& image) {
        std::lock_guard lock(mutex_);
        image = image_;
      });
    }
    return *renderer_;
  }
  void Set(int x, int y, char ch) {
    std::lock_guard lock(mutex_);
    image_.cells[y - 1][x - 1].ch = static_cast<std::uint8_t>(ch);
  }
  std::string Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  ScreenImage image_;
  std::string received_;
  std::thread drain_;
  std::unique_ptr<TerminalRenderer> renderer_;
};

TEST_F(RendererOnPipe, ManyChangesGiveFewFramesAndTheLastStateIsShown) {
  TerminalRenderer& renderer = Renderer();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    Set(1 + i % 80, 1 + (i / 80) % 25, static_cast<char>('a' + i % 26));
    renderer.Changed();
  }
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  EXPECT_LE(renderer.frames(),
            static_cast<std::uint64_t>(elapsed_ms * TerminalRenderer::kFramesPerSecond / 1000 + 2));
  Set(1, 1, '!');
  renderer.Changed();
  // Without a flush the thread draws the change within a frame interval,
  // and what the terminal shows is then the image, cell for cell.
  const auto shown = [&] {
    test_support::VtScreen terminal;
    terminal.Feed(Received());
    return terminal;
  };
  for (int i = 0; i < 1000 && shown().Row(1)[0] != '!'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const test_support::VtScreen terminal = shown();
  for (int y = 1; y <= kScreenRows; ++y) {
    std::string expected;
    for (const Cell& cell : image_.cells[y - 1]) expected += static_cast<char>(cell.ch);
    EXPECT_EQ(terminal.Row(y), expected) << "row " << y;
  }
  CloseAndDrain();
}

TEST_F(RendererOnPipe, FinishDrawsTheLastFrameOnceAndThenNothing) {
  TerminalRenderer& renderer = Renderer();
  Set(1, 1, 'x');
  renderer.Changed();
  renderer.DrawNow();
  const std::uint64_t frames = renderer.frames();
  EXPECT_GE(frames, 1u);
  Set(2, 1, 'y');
  renderer.Changed();
  renderer.Bell();
  renderer.Finish();
  renderer.Finish();
  Set(3, 1, 'z');
  renderer.Changed();
  renderer.DrawNow();
  const std::string received = CloseAndDrain();
  const std::string farewell_reset = "\x1b[0m\x1b[0 q\x1b[?25h";
  EXPECT_EQ(received.find("\x1b[?1049h"), std::string::npos);  // never the alternate screen
  EXPECT_NE(received.find('y'), std::string::npos);
  EXPECT_NE(received.find('\a'), std::string::npos);
  EXPECT_EQ(received.find('z'), std::string::npos);
  EXPECT_EQ(Count(received, farewell_reset), 1u);
  const std::size_t farewell = received.rfind(farewell_reset);
  EXPECT_GT(farewell, received.rfind('y'));
  // The prompt goes below the text on row 1.
  EXPECT_EQ(received.substr(farewell + farewell_reset.size()), "\x1b[2;1H");
}

}  // namespace
}  // namespace mx::platform
