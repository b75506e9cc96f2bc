#include "platform/terminal_renderer.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mx::platform {

namespace {

constexpr auto kFrameInterval =
    std::chrono::microseconds(1'000'000 / TerminalRenderer::kFramesPerSecond);

constexpr int kMaxBridgeCells = 3;

// PC colour order (blue, green, cyan, red, magenta, brown, grey) to ANSI's
// (red, green, yellow, blue, magenta, cyan, white).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

void AppendGlyph(std::string& out, std::uint8_t ch) {
  // The NUL cell is blank on the PC; a terminal must not receive the byte.
  AppendUtf8(out, ch == 0 ? U' ' : Cp437ToUnicode(ch));
}

void AppendCursorTo(std::string& out, int x, int y) {
  out += "\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "H";
}

void AppendShape(std::string& out, CursorShape shape, bool cursor_shapes) {
  switch (shape) {
    case CursorShape::kHidden:
      out += "\x1b[?25l";
      return;
    case CursorShape::kNormal:
      if (cursor_shapes) out += "\x1b[3 q";  // the PC's blinking underline
      out += "\x1b[?25h";
      return;
    case CursorShape::kBlock:
      if (cursor_shapes) out += "\x1b[1 q";  // blinking block
      out += "\x1b[?25h";
      return;
  }
}

bool SameCell(const Cell& a, const Cell& b) {
  return a.ch == b.ch && a.attr == b.attr;
}

bool Visible(const Cell& cell) {
  const bool blank = cell.ch == 0 || cell.ch == ' ' || cell.ch == 0xFF;
  return !blank || (cell.attr & 0x70) != 0;
}

}  // namespace

std::string SgrForAttribute(std::uint8_t attr) {
  const int foreground = attr & 0x0F;
  const int background = (attr >> 4) & 0x07;
  std::string sgr = "\x1b[0;";
  sgr += std::to_string((foreground >= 8 ? 90 : 30) + kAnsiColour[foreground & 7]);
  sgr += ";";
  sgr += std::to_string(40 + kAnsiColour[background]);
  if ((attr & 0x80) != 0) sgr += ";5";
  sgr += "m";
  return sgr;
}

std::string ComposeFrame(const ScreenImage& shown, const ScreenImage& next, bool full,
                         const TerminalTraits& traits) {
  const int columns = std::clamp(traits.columns, 1, kScreenColumns);
  const int rows = std::clamp(traits.rows, 1, kScreenRows);
  std::string out;
  if (full) out += "\x1b[0m\x1b[H\x1b[2J";
  int attr = -1;  // the terminal's current SGR state: unknown
  // Where the terminal's cursor is (0-based): where the last frame left it.
  int at_x = full ? -1 : std::clamp(shown.cursor_x, 1, columns) - 1;
  int at_y = full ? -1 : std::clamp(shown.cursor_y, 1, rows) - 1;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const Cell& cell = next.cells[y][x];
      if (!full && SameCell(cell, shown.cells[y][x])) continue;
      if (at_x != x || at_y != y) {
        // A short gap of unchanged cells in the current colour is cheaper
        // sent again than jumped over.
        bool bridge = at_y == y && at_x >= 0 && at_x < x && x - at_x <= kMaxBridgeCells;
        for (int gap = at_x; bridge && gap < x; ++gap) bridge = next.cells[y][gap].attr == attr;
        if (bridge) {
          for (int gap = at_x; gap < x; ++gap) AppendGlyph(out, next.cells[y][gap].ch);
        } else {
          AppendCursorTo(out, x + 1, y + 1);
        }
      }
      if (cell.attr != attr) {
        out += SgrForAttribute(cell.attr);
        attr = cell.attr;
      }
      AppendGlyph(out, cell.ch);
      at_y = y;
      // After the last column a terminal waits to wrap: place anew.
      at_x = x + 1 < columns ? x + 1 : -1;
    }
  }
  const int cursor_x = std::clamp(next.cursor_x, 1, columns);
  const int cursor_y = std::clamp(next.cursor_y, 1, rows);
  if (at_x != cursor_x - 1 || at_y != cursor_y - 1) AppendCursorTo(out, cursor_x, cursor_y);
  if (full || next.cursor_shape != shown.cursor_shape) {
    AppendShape(out, next.cursor_shape, traits.cursor_shapes);
  }
  return out;
}

std::string ComposeFarewell(const ScreenImage& last, const TerminalTraits& traits) {
  int last_text_row = 0;
  for (int y = 0; y < kScreenRows; ++y) {
    for (const Cell& cell : last.cells[y]) {
      if (Visible(cell)) {
        last_text_row = y + 1;
        break;
      }
    }
  }
  std::string out = "\x1b[0m";
  if (traits.cursor_shapes) out += "\x1b[0 q";
  out += "\x1b[?25h";
  const int rows = std::clamp(traits.rows, 1, kScreenRows);
  const int row = std::max(last_text_row + 1, last.cursor_y);
  if (row <= rows) {
    AppendCursorTo(out, 1, row);
  } else {
    // The screen's last row holds text: a new line below it, scrolling the
    // terminal when it has no more rows.
    AppendCursorTo(out, 1, rows);
    out += "\r\n";
  }
  return out;
}

bool TerminalKnowsCursorShapes() {
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strncmp(term, "linux", 5) != 0;
}

TerminalRenderer::TerminalRenderer(int fd, std::function<void(ScreenImage&)> snapshot)
    : fd_(fd), snapshot_(std::move(snapshot)), cursor_shapes_(TerminalKnowsCursorShapes()) {
  thread_ = std::thread([this] { Run(); });
}

TerminalRenderer::~TerminalRenderer() {
  Finish();
}

void TerminalRenderer::Changed() {
  if (!dirty_.exchange(true)) {
    std::lock_guard lock(wake_mutex_);
    wake_.notify_one();
  }
}

void TerminalRenderer::Bell() {
  bell_ = true;
  Changed();
}

void TerminalRenderer::DrawNow() {
  DrawFrame();
}

void TerminalRenderer::Run() {
  std::unique_lock lock(wake_mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || dirty_.load(); });
    if (stop_) return;
    const auto due = last_frame_ + kFrameInterval;
    if (std::chrono::steady_clock::now() < due) {
      if (wake_.wait_until(lock, due, [&] { return stop_; })) return;
    }
    lock.unlock();
    DrawFrame();
    lock.lock();
  }
}

void TerminalRenderer::DrawFrame() {
  std::lock_guard lock(draw_mutex_);
  if (finished_) return;
  // Nothing was ever written: the terminal keeps what it shows.
  if (!shown_valid_ && !dirty_) return;
  DrawFrameLocked();
}

TerminalTraits TerminalRenderer::CurrentTraits() const {
  TerminalTraits traits;
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    traits.columns = size.ws_col;
    traits.rows = size.ws_row;
  }
  traits.cursor_shapes = cursor_shapes_;
  return traits;
}

void TerminalRenderer::DrawFrameLocked() {
  dirty_ = false;
  ScreenImage next;
  snapshot_(next);
  const TerminalTraits traits = CurrentTraits();
  std::string out;
  if (bell_.exchange(false)) out += '\a';
  if (!shown_valid_) {
    // Scroll what the terminal showed into its scrollback rather than
    // erase it: one line feed per row moves every line above the cursor out.
    out.append(static_cast<std::size_t>(traits.rows), '\n');
  }
  const bool full =
      !shown_valid_ || traits.columns != shown_traits_.columns || traits.rows != shown_traits_.rows;
  out += ComposeFrame(shown_, next, full, traits);
  if (!out.empty()) {
    WriteAll(out);
    ++frames_;
  }
  shown_ = next;
  shown_valid_ = true;
  shown_traits_ = traits;
  std::lock_guard wake_lock(wake_mutex_);
  last_frame_ = std::chrono::steady_clock::now();
}

void TerminalRenderer::Finish() {
  {
    std::lock_guard lock(wake_mutex_);
    stop_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(draw_mutex_);
  if (finished_) return;
  if (shown_valid_ || dirty_) {
    DrawFrameLocked();
    WriteAll(ComposeFarewell(shown_, shown_traits_));
  }
  finished_ = true;
}

void TerminalRenderer::WriteAll(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size() && !broken_) {
    const ssize_t count = ::write(fd_, text.data() + done, text.size() - done);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && errno == EAGAIN) {
      pollfd out{fd_, POLLOUT, 0};
      ::poll(&out, 1, 100);
    } else {
      broken_ = true;  // the terminal is gone; the buffer goes on without it
    }
  }
}

}  // namespace mx::platform
