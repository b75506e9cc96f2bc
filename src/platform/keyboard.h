// The keyboard of the screen kit: a queue of key codes filled by a reader
// thread from the terminal (raw, non-canonical, no echo) or from standard
// input, and by PushKeys. Polling KeyPressed costs no system call.
#pragma once

#include <termios.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mx::platform {

class Waiter;

// Turns the bytes a terminal sends for keys into PC key codes: Enter is 13,
// Backspace (DEL) is 8, Escape alone is 27; escape sequences (ESC [ ... and
// ESC O x, the arrows and function keys) give no key; UTF-8 characters become
// their code page 437 byte ('?' when there is none).
class KeyDecoder {
 public:
  // Feeds one byte; the keys it completes are appended to keys.
  void Feed(std::uint8_t byte, std::vector<int>& keys);
  // No byte followed within the escape time: a lone ESC becomes key 27.
  void Timeout(std::vector<int>& keys);
  // True while bytes wait for their sequence to complete.
  bool Pending() const { return state_ != State::kGround; }

 private:
  enum class State { kGround, kEscape, kCsi, kSs3, kUtf8 };
  State state_ = State::kGround;
  std::string utf8_;
  int utf8_left_ = 0;
};

class Keyboard {
 public:
  // Milliseconds after a lone ESC before it counts as the Escape key.
  static constexpr int kEscapeTimeMs = 40;

  explicit Keyboard(Waiter& waiter);
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  // Starts reading keys from fd (not owned). A terminal is put into raw,
  // non-canonical mode without echo (signals stay on, so Ctrl-C still ends
  // the run) until Stop.
  void Start(int fd, bool is_terminal);
  // Stops the reader and puts the terminal's modes back. Idempotent.
  void Stop();

  // Keys as if typed; the waiter is notified.
  void Push(std::string_view keys);
  bool HasKey();
  std::optional<int> TakeKey();
  // True when no more keys can come from outside: no source was started, or
  // it reached its end. Pushed keys still count.
  bool Ended();
  // Drops the next key when it is an LF (the LF of a CR LF line end).
  void SkipNextLf();

 private:
  void Run();
  void Enqueue(std::vector<int>& keys);  // moves the keys into the queue
  void DropSkippedLfLocked();

  Waiter& waiter_;
  std::mutex mutex_;
  std::deque<int> keys_;  // guarded by mutex_
  bool ended_ = true;     // guarded by mutex_
  bool skip_lf_ = false;  // guarded by mutex_

  int fd_ = -1;
  bool is_terminal_ = false;
  bool termios_saved_ = false;
  termios saved_termios_{};
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace mx::platform
