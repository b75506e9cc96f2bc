// The screen kit: an 80x25 text screen of (code page 437 character,
// attribute) cells with text windows, colours, cursor and keyboard, in the
// manner of the PC's CRT unit. Positions are 1-based; cursor positions are
// relative to the current window. Strings are code page 437 bytes.
//
// A renderer shows the buffer on a terminal (code page 437 to UTF-8, PC
// colours to SGR, only changed cells, throttled, and always a last frame at
// exit). With no terminal it draws nowhere; the buffer is written all the same,
// so tests read it.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mx::platform {

class Platform;
class TerminalRenderer;
class Keyboard;

// Where the screen and the keys come from.
struct CrtConfig {
  enum class Output {
    kNone,      // nothing drawn, no keys read (tests; MXSCREEN=none or log)
    kTerminal,  // the terminal at terminal_path (or the controlling terminal)
  };
  Output output = Output::kNone;
  // The terminal to draw on and read keys from; empty: the controlling
  // terminal (/dev/tty).
  std::string terminal_path;
  // Read keys from standard input (when it is not a terminal and does not
  // carry the line) instead of the terminal; with either output.
  bool keys_from_stdin = false;
};

// The 16 PC text colours.
namespace colour {
inline constexpr int kBlack = 0;
inline constexpr int kBlue = 1;
inline constexpr int kGreen = 2;
inline constexpr int kCyan = 3;
inline constexpr int kRed = 4;
inline constexpr int kMagenta = 5;
inline constexpr int kBrown = 6;
inline constexpr int kLightGrey = 7;
inline constexpr int kDarkGrey = 8;
inline constexpr int kLightBlue = 9;
inline constexpr int kLightGreen = 10;
inline constexpr int kLightCyan = 11;
inline constexpr int kLightRed = 12;
inline constexpr int kLightMagenta = 13;
inline constexpr int kYellow = 14;
inline constexpr int kWhite = 15;
}  // namespace colour

inline constexpr int kScreenColumns = 80;
inline constexpr int kScreenRows = 25;

struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = 0x07;
};

enum class CursorShape { kNormal, kHidden, kBlock };

class Crt {
 public:
  Crt(Platform& platform, CrtConfig config);
  ~Crt();
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;

  // --- video buffer (screen positions) ---
  Cell CellAt(int x, int y) const;
  // len characters of row y from column x.
  std::string TextAt(int x, int y, int len) const;
  std::uint8_t AttrAt(int x, int y) const;
  // Writes straight into the buffer at a screen position, no cursor move.
  void PutCell(int x, int y, Cell cell);

  // --- window and cursor ---
  void Window(int left, int top, int right, int bottom);  // screen positions
  int WindowLeft() const;
  int WindowTop() const;
  int WindowRight() const;
  int WindowBottom() const;
  void GotoXY(int x, int y);  // window positions
  int WhereX() const;         // window positions
  int WhereY() const;
  void ClrScr();  // clears the window in the current attribute, cursor home
  void ClrEol();
  void SetCursorShape(CursorShape shape);
  CursorShape cursor_shape() const;

  // --- colours ---
  // A foreground above 15 blinks (colour - 16 with the blink bit); a
  // background above 7 takes its low three bits.
  void TextColor(int colour);
  void TextBackground(int colour);
  void HighVideo();  // sets the intensity bit
  void LowVideo();   // clears the intensity and blink bits
  std::uint8_t TextAttr() const;
  void SetTextAttr(std::uint8_t attr);

  // --- writing at the cursor, with wrap and scroll inside the window ---
  void Write(std::string_view text);
  void WriteChar(char ch);
  void WriteLn(std::string_view text = {});
  // A number right-aligned in width characters (no padding when width <=
  // the digits).
  void WriteNumber(long long value, int width = 0);

  // The CRT unit's switch between direct video writes and BIOS output. Both
  // write the same buffer here.
  void SetDirectVideo(bool direct);
  bool direct_video() const;

  // --- keyboard ---
  bool KeyPressed();
  // Waits (through the idle step) for a key. Escape alone is 27, Enter 13,
  // Backspace 8; a terminal's escape sequences (arrows, function keys) give
  // no key; typed UTF-8 arrives as code page 437. When no key can come any
  // more (no key source at all, as in tests without PushKeys, or the end of
  // piped input) and none is queued, it returns 13 at once instead of
  // waiting for ever.
  int ReadKey();
  // Reads a line with editing and echo at the cursor, up to max_length
  // characters (more are refused); CR or LF ends it (CR LF counts once) and
  // moves the cursor to the next line. Backspace (8 or 127) takes back a
  // character, Escape the whole line; other control keys are ignored.
  std::string ReadLine(std::size_t max_length = 255);
  // Tests and pipes: key codes as if typed (bytes taken as they are).
  void PushKeys(std::string_view keys);

  // --- terminal ---
  // Draws the changed cells now (the renderer also draws on its own, a few
  // dozen frames a second at most).
  void Flush();
  // The last frame, then the terminal put back as it was found. Safe to call
  // more than once; also called from the destructor. Not for a signal
  // handler: it joins threads and takes locks.
  void Restore();
  // For the run-time error path inside a signal handler (async-signal-safe,
  // no last frame): attributes reset, cursor shown, terminal modes back.
  void EmergencyRestore() noexcept;

 private:
  // Called with mutex_ held.
  void PutCharLocked(std::uint8_t ch);
  void LineFeedLocked();
  void ScrollUpLocked();
  void WriteLocked(std::string_view text);
  // The buffer changed: the renderer draws it soon.
  void Changed();

  Platform& platform_;
  CrtConfig config_;
  // Guards the buffer, cursor and shape against the renderer's thread.
  mutable std::mutex mutex_;
  Cell cells_[kScreenRows][kScreenColumns];
  int win_left_ = 1, win_top_ = 1, win_right_ = kScreenColumns, win_bottom_ = kScreenRows;
  int cursor_x_ = 1, cursor_y_ = 1;  // screen positions
  std::uint8_t attr_ = 0x07;
  CursorShape cursor_shape_ = CursorShape::kNormal;
  bool direct_video_ = true;
  int terminal_fd_ = -1;  // owned; -1 when headless
  bool restored_ = false;
  // What EmergencyRestore needs, fixed once the constructor has run.
  int emergency_draw_fd_ = -1;
  int emergency_modes_fd_ = -1;
  bool emergency_cursor_shapes_ = true;
  termios emergency_modes_{};
  std::unique_ptr<TerminalRenderer> renderer_;
  std::unique_ptr<Keyboard> keyboard_;
};

// Code page 437 byte to Unicode code point (0x00..0x1F as the PC's glyphs).
char32_t Cp437ToUnicode(std::uint8_t ch);
// Appends a code point of the Basic Multilingual Plane (every glyph of code
// page 437 is one) to out as UTF-8.
void AppendUtf8(std::string& out, char32_t code_point);
// UTF-8 text to code page 437 bytes ('?' for what has no place there).
std::string Utf8ToCp437(std::string_view utf8);

}  // namespace mx::platform
