// Shows the screen kit's video buffer on a terminal: code page 437 as UTF-8,
// the PC's sixteen colours and blink as SGR, the cursor as DECTCEM/DECSCUSR.
// Only cells that differ from what the terminal already shows are sent, at
// most kFramesPerSecond frames a second; a change that arrives too soon after
// a frame is drawn by the renderer's own thread once the interval is over, so
// the last state before a long wait is always shown.
//
// The screen is drawn in the terminal's main screen (no alternate screen),
// so the final frame stays readable in the scrollback after the program ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/crt.h"

namespace mx::platform {

// What the terminal should show: the buffer, the cursor and its shape.
struct ScreenImage {
  Cell cells[kScreenRows][kScreenColumns];
  int cursor_x = 1, cursor_y = 1;  // screen positions
  CursorShape cursor_shape = CursorShape::kNormal;
};

// The terminal a frame is composed for.
struct TerminalTraits {
  int columns = kScreenColumns;  // cells beyond the terminal's size are not drawn
  int rows = kScreenRows;
  bool cursor_shapes = true;  // DECSCUSR understood (not on the Linux console)
};

// False for the Linux console, which takes "CSI n q" for its keyboard
// lights; true for the terminal emulators, which take it as DECSCUSR.
bool TerminalKnowsCursorShapes();

// The escape sequences that turn what the terminal shows (`shown`) into
// `next`. full: the terminal's contents are unknown; the screen is cleared and
// every cell drawn. Empty when nothing changed. Pure, so the frame logic is
// tested without a terminal.
std::string ComposeFrame(const ScreenImage& shown, const ScreenImage& next, bool full,
                         const TerminalTraits& traits = {});

// The SGR sequence for a PC attribute byte (always starting from a reset):
// PC colour order mapped to ANSI order, bright foregrounds as 90-97, the
// blink bit as 5.
std::string SgrForAttribute(std::uint8_t attr);

// The text that puts the terminal back after the last frame: attributes
// reset, cursor shown in the terminal's own shape, and the cursor at the
// start of the first row below the screen's last visible text (or at the
// program's cursor row when that is lower), so the shell's prompt
// overwrites nothing.
std::string ComposeFarewell(const ScreenImage& last, const TerminalTraits& traits = {});

class TerminalRenderer {
 public:
  static constexpr int kFramesPerSecond = 30;

  // fd: the terminal (not owned). snapshot copies the current screen under
  // the owner's lock.
  TerminalRenderer(int fd, std::function<void(ScreenImage&)> snapshot);
  ~TerminalRenderer();
  TerminalRenderer(const TerminalRenderer&) = delete;
  TerminalRenderer& operator=(const TerminalRenderer&) = delete;

  // The buffer changed: a frame follows within one frame interval.
  void Changed();
  // Draws the changed cells now.
  void DrawNow();
  // Sounds the terminal's bell with the next frame.
  void Bell();
  // Stops the thread, draws the last frame and puts the terminal's
  // attributes and cursor back. Idempotent.
  void Finish();

  // Frames that sent anything to the terminal so far.
  std::uint64_t frames() const { return frames_; }

 private:
  void Run();
  void DrawFrame();
  // Called with draw_mutex_ held.
  void DrawFrameLocked();
  void WriteAll(const std::string& text);
  TerminalTraits CurrentTraits() const;

  const int fd_;
  std::function<void(ScreenImage&)> snapshot_;

  std::mutex draw_mutex_;  // one frame at a time; guards the fields below
  ScreenImage shown_;
  bool shown_valid_ = false;
  TerminalTraits shown_traits_;
  bool cursor_shapes_ = true;
  bool broken_ = false;  // a write failed: the terminal is gone
  bool finished_ = false;

  std::atomic<bool> dirty_{false};
  std::atomic<bool> bell_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;                                   // guarded by wake_mutex_
  std::chrono::steady_clock::time_point last_frame_{};  // guarded by wake_mutex_
  std::thread thread_;
};

}  // namespace mx::platform
