/*
 * Keeps a PC text screen in memory: a grid of character and attribute cells, a window and a
 * cursor, changed under mutex_, with each change passed through Changed to the terminal renderer,
 * which copies cells and cursor through the callback given in the constructor. Writes follow the
 * CRT unit's rules: control bytes act, and the cursor wraps at the window's right edge and scrolls
 * at its bottom. ReadKey and ReadLine take keys from a Keyboard, idling the platform while nothing
 * is typed. Restore tears everything down once; EmergencyRestore uses only write and tcsetattr on
 * descriptors saved at construction.
 */
#include "platform/crt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/keyboard.h"
#include "platform/platform.h"
#include "platform/terminal_renderer.h"

namespace mx::platform {

namespace {

constexpr std::uint8_t kBlinkBit = 0x80;
constexpr std::uint8_t kIntensityBit = 0x08;

bool OnScreen(int x, int y) {
  return x >= 1 && x <= kScreenColumns && y >= 1 && y <= kScreenRows;
}

}  // namespace

Crt::Crt(Platform& platform, CrtConfig config)
    : platform_(platform),
      config_(std::move(config)),
      keyboard_(std::make_unique<Keyboard>(platform.waiter)) {
  if (config_.output == CrtConfig::Output::kTerminal) {
    // A terminal path is used only when it opens and is a terminal; otherwise no renderer is made
    // and the screen lives in memory only.
    const std::string path = config_.terminal_path.empty() ? "/dev/tty" : config_.terminal_path;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && ::isatty(fd)) {
      terminal_fd_ = fd;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (terminal_fd_ >= 0) {
    renderer_ = std::make_unique<TerminalRenderer>(terminal_fd_, [this](ScreenImage& image) {
      std::lock_guard lock(mutex_);
      std::memcpy(image.cells, cells_, sizeof cells_);
      image.cursor_x = cursor_x_;
      image.cursor_y = cursor_y_;
      image.cursor_shape = cursor_shape_;
    });
  }
  // Keys come from standard input when so configured, else from the terminal if one opened; their
  // modes are saved for EmergencyRestore only when that source is a terminal.
  const int keys_fd = config_.keys_from_stdin ? STDIN_FILENO : terminal_fd_;
  if (keys_fd >= 0) {
    const bool is_terminal = ::isatty(keys_fd) != 0;
    if (is_terminal && ::tcgetattr(keys_fd, &emergency_modes_) == 0) {
      emergency_modes_fd_ = keys_fd;
    }
    keyboard_->Start(keys_fd, is_terminal);
  }
  // Kept apart from terminal_fd_ so that Restore can disable the emergency path before it closes
  // the descriptor.
  emergency_draw_fd_ = terminal_fd_;
  emergency_cursor_shapes_ = TerminalKnowsCursorShapes();
}

Crt::~Crt() {
  Restore();
}

void Crt::Changed() {
  if (renderer_) renderer_->Changed();
}

// --- video buffer ---

Cell Crt::CellAt(int x, int y) const {
  if (!OnScreen(x, y)) return Cell{};
  std::lock_guard lock(mutex_);
  return cells_[y - 1][x - 1];
}

std::string Crt::TextAt(int x, int y, int len) const {
  std::string text;
  // Reading stops at the screen's last column, so a length past the edge returns fewer characters;
  // a row outside the screen gives an empty string.
  if (y < 1 || y > kScreenRows || x < 1) return text;
  std::lock_guard lock(mutex_);
  for (int col = x; col < x + len && col <= kScreenColumns; ++col) {
    text.push_back(static_cast<char>(cells_[y - 1][col - 1].ch));
  }
  return text;
}

std::uint8_t Crt::AttrAt(int x, int y) const {
  return CellAt(x, y).attr;
}

// Screen coordinates, not window-relative; a cell off the screen is ignored.
void Crt::PutCell(int x, int y, Cell cell) {
  if (!OnScreen(x, y)) return;
  {
    std::lock_guard lock(mutex_);
    cells_[y - 1][x - 1] = cell;
  }
  Changed();
}

// --- window and cursor ---

void Crt::Window(int left, int top, int right, int bottom) {
  // As the CRT unit does, a window that does not fit the screen is ignored.
  if (left < 1 || left > right || right > kScreenColumns || top < 1 || top > bottom ||
      bottom > kScreenRows) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    win_left_ = left;
    win_top_ = top;
    win_right_ = right;
    win_bottom_ = bottom;
    cursor_x_ = left;
    cursor_y_ = top;
  }
  Changed();
}

int Crt::WindowLeft() const {
  return win_left_;
}
int Crt::WindowTop() const {
  return win_top_;
}
int Crt::WindowRight() const {
  return win_right_;
}
int Crt::WindowBottom() const {
  return win_bottom_;
}

void Crt::GotoXY(int x, int y) {
  // A position outside the window leaves the cursor where it is.
  if (x < 1 || y < 1 || x > win_right_ - win_left_ + 1 || y > win_bottom_ - win_top_ + 1) return;
  {
    std::lock_guard lock(mutex_);
    // Window-relative to screen: with the window's corner at column 10, row 5, GotoXY(3, 2) puts
    // the cursor at column 12, row 6.
    cursor_x_ = win_left_ + x - 1;
    cursor_y_ = win_top_ + y - 1;
  }
  Changed();
}

int Crt::WhereX() const {
  return cursor_x_ - win_left_ + 1;
}
int Crt::WhereY() const {
  return cursor_y_ - win_top_ + 1;
}

void Crt::ClrScr() {
  {
    std::lock_guard lock(mutex_);
    for (int y = win_top_; y <= win_bottom_; ++y) {
      for (int x = win_left_; x <= win_right_; ++x) cells_[y - 1][x - 1] = Cell{' ', attr_};
    }
    cursor_x_ = win_left_;
    cursor_y_ = win_top_;
  }
  Changed();
}

void Crt::ClrEol() {
  {
    std::lock_guard lock(mutex_);
    for (int x = cursor_x_; x <= win_right_; ++x) cells_[cursor_y_ - 1][x - 1] = Cell{' ', attr_};
  }
  Changed();
}

void Crt::SetCursorShape(CursorShape shape) {
  {
    std::lock_guard lock(mutex_);
    cursor_shape_ = shape;
  }
  Changed();
}

CursorShape Crt::cursor_shape() const {
  return cursor_shape_;
}

// --- colours ---

void Crt::TextColor(int colour) {
  // Colours above 15 add blink: TextColor(17) with background 0x10 gives (0x10 & 0x70) | 0x01 |
  // 0x80 = 0x91; intensity comes from bit 3 of colour.
  std::uint8_t foreground = static_cast<std::uint8_t>(colour & 0x0F);
  if (colour > 15) foreground |= kBlinkBit;
  attr_ = static_cast<std::uint8_t>((attr_ & 0x70) | foreground);
}

void Crt::TextBackground(int colour) {
  // Only three background bits are taken: TextBackground(9) sets 0x10, keeping blink and
  // foreground.
  attr_ = static_cast<std::uint8_t>((attr_ & 0x8F) | ((colour & 0x07) << 4));
}

void Crt::HighVideo() {
  attr_ = static_cast<std::uint8_t>(attr_ | kIntensityBit);
}

// Low intensity also ends blinking: the status callbacks rely on it to leave
// the attribute plain after a highlighted field.
void Crt::LowVideo() {
  attr_ = static_cast<std::uint8_t>(attr_ & ~(kIntensityBit | kBlinkBit));
}

std::uint8_t Crt::TextAttr() const {
  return attr_;
}
void Crt::SetTextAttr(std::uint8_t attr) {
  attr_ = attr;
}

// --- writing ---

void Crt::ScrollUpLocked() {
  for (int y = win_top_; y < win_bottom_; ++y) {
    // cells_[y] is the row below 1-based row y, so each window row moves up one; only the window's
    // columns move, and the bottom row is then blanked with the current attribute.
    std::copy(&cells_[y][win_left_ - 1], &cells_[y][win_right_], &cells_[y - 1][win_left_ - 1]);
  }
  for (int x = win_left_; x <= win_right_; ++x) cells_[win_bottom_ - 1][x - 1] = Cell{' ', attr_};
}

void Crt::LineFeedLocked() {
  if (cursor_y_ < win_bottom_) {
    ++cursor_y_;
  } else {
    ScrollUpLocked();
  }
}

void Crt::PutCharLocked(std::uint8_t ch) {
  // Bell, backspace, line feed and carriage return act without writing; backspace stops at the
  // window's left edge and blanks nothing; every other byte, other control bytes included, is
  // stored as a glyph.
  switch (ch) {
    case 7:
      if (renderer_) renderer_->Bell();
      return;
    case 8:
      if (cursor_x_ > win_left_) --cursor_x_;
      return;
    case 10:
      LineFeedLocked();
      return;
    case 13:
      cursor_x_ = win_left_;
      return;
    default:
      break;
  }
  cells_[cursor_y_ - 1][cursor_x_ - 1] = Cell{ch, attr_};
  // The cursor never rests beyond the window's right edge: writing the last
  // column moves it to the next line at once, and writing the window's last
  // cell scrolls the window.
  if (cursor_x_ < win_right_) {
    ++cursor_x_;
  } else {
    cursor_x_ = win_left_;
    LineFeedLocked();
  }
}

void Crt::WriteLocked(std::string_view text) {
  for (char ch : text) PutCharLocked(static_cast<std::uint8_t>(ch));
}

void Crt::Write(std::string_view text) {
  // Empty text changes nothing and skips the redraw notice.
  if (text.empty()) return;
  {
    std::lock_guard lock(mutex_);
    WriteLocked(text);
  }
  Changed();
}

void Crt::WriteChar(char ch) {
  Write(std::string_view(&ch, 1));
}

void Crt::WriteLn(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    WriteLocked(text);
    WriteLocked("\r\n");
  }
  Changed();
}

void Crt::WriteNumber(long long value, int width) {
  // WriteNumber(42, 5) writes "   42"; a wider number, its minus sign counted in its length, is
  // never cut.
  std::string digits = std::to_string(value);
  if (width > 0 && digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), ' ');
  }
  Write(digits);
}

void Crt::SetDirectVideo(bool direct) {
  direct_video_ = direct;
}
bool Crt::direct_video() const {
  return direct_video_;
}

// --- keyboard ---

bool Crt::KeyPressed() {
  return keyboard_->HasKey();
}

int Crt::ReadKey() {
  // Loops until a key arrives or key input ends, passing through the platform's idle step between
  // tries.
  bool shown = false;
  for (;;) {
    if (auto key = keyboard_->TakeKey()) return *key;
    // Nothing can come any more (no key source, or its end): Enter, so that
    // a "press a key" pause or a piped dialogue does not wait for ever.
    if (keyboard_->Ended()) return 13;
    if (!shown) {
      Flush();  // the user sees the prompt before the wait
      shown = true;
    }
    platform_.Idle();
  }
}

std::string Crt::ReadLine(std::size_t max_length) {
  std::string line;
  // Takes back the last character typed: the cursor steps back (over the
  // window's left edge to the line above) and the cell is blanked.
  const auto rub_out = [&] {
    line.pop_back();
    {
      std::lock_guard lock(mutex_);
      if (cursor_x_ > win_left_) {
        --cursor_x_;
      } else if (cursor_y_ > win_top_) {
        cursor_x_ = win_right_;
        --cursor_y_;
      }
      cells_[cursor_y_ - 1][cursor_x_ - 1] = Cell{' ', attr_};
    }
    Changed();
  };
  for (;;) {
    const int key = ReadKey();
    if (key == 13 || key == 10) {
      // After a 13 the keyboard is told to skip the next line feed; a 10 on its own also ends the
      // line.
      if (key == 13) keyboard_->SkipNextLf();
      WriteLn();
      return line;
    }
    if (key == 8 || key == 127) {
      if (!line.empty()) rub_out();
    } else if (key == 27) {
      while (!line.empty()) rub_out();  // Escape takes back the whole line
    } else if (key >= 32 && key <= 255 && line.size() < max_length) {
      // Keys 32..255 are taken only while the line is shorter than max_length; other keys are
      // dropped without echo.
      line.push_back(static_cast<char>(key));
      WriteChar(static_cast<char>(key));
    }
  }
}

void Crt::PushKeys(std::string_view keys) {
  keyboard_->Push(keys);
}

// --- terminal ---

void Crt::Flush() {
  if (renderer_) renderer_->DrawNow();
}

void Crt::EmergencyRestore() noexcept {
  // Resets the cursor shape and the attributes, shows the cursor and starts a new line; the shape
  // reset is left out when emergency_cursor_shapes_ is false.
  static constexpr char kWithShape[] = "\x1b[0 q\x1b[0m\x1b[?25h\r\n";
  static constexpr char kWithoutShape[] = "\x1b[0m\x1b[?25h\r\n";
  if (emergency_draw_fd_ >= 0) {
    const char* reset = emergency_cursor_shapes_ ? kWithShape : kWithoutShape;
    const std::size_t size = emergency_cursor_shapes_ ? sizeof kWithShape : sizeof kWithoutShape;
    // size - 1 leaves the terminating zero out.
    [[maybe_unused]] const ssize_t written = ::write(emergency_draw_fd_, reset, size - 1);
  }
  // Puts back the terminal modes read in the constructor.
  if (emergency_modes_fd_ >= 0) ::tcsetattr(emergency_modes_fd_, TCSANOW, &emergency_modes_);
}

void Crt::Restore() {
  // Runs once; the destructor calls it too.
  if (restored_) return;
  restored_ = true;
  if (keyboard_) keyboard_->Stop();
  if (renderer_) renderer_->Finish();
  // Cleared before the descriptor is closed, so a later EmergencyRestore cannot write to a closed
  // or reused descriptor.
  emergency_draw_fd_ = -1;
  emergency_modes_fd_ = -1;
  if (terminal_fd_ >= 0) {
    ::close(terminal_fd_);
    terminal_fd_ = -1;
  }
}

}  // namespace mx::platform
