/*
 * Turns bytes from a terminal or standard input into PC key codes on a reader thread and queues
 * them for the program thread. Run polls the input and a stop pipe, feeds each byte to a
 * KeyDecoder, and moves the finished keys into the mutex-guarded queue, notifying the Waiter each
 * time. While an escape or UTF-8 sequence is pending, poll times out after kEscapeTimeMs so that
 * the decoder can settle it. Start sets raw terminal mode and launches the thread; Stop writes to
 * the pipe, joins, closes the pipe and restores the saved modes. HasKey and TakeKey drop one
 * leading LF after SkipNextLf.
 */
#include "platform/keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/crt.h"

namespace mx::platform {

namespace {

constexpr std::uint8_t kEsc = 0x1B;

// Gives the total byte count of a UTF-8 character from its lead byte, or 0 for a byte that cannot
// start one (continuation bytes 0x80-0xBF, 0xC0, 0xC1, 0xF5 and up). For example, 0xC3 gives 2 and
// 0xE2 gives 3.
int Utf8Length(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

void KeyDecoder::Feed(std::uint8_t byte, std::vector<int>& keys) {
  switch (state_) {
    case State::kGround:
      if (byte == kEsc) {
        state_ = State::kEscape;
      } else if (byte == 0x7F) {
        keys.push_back(8);  // the terminal's Backspace is DEL; the PC's is 8
      } else if (byte < 0x80) {
        keys.push_back(byte);
      } else if (const int length = Utf8Length(byte); length > 0) {
        utf8_.assign(1, static_cast<char>(byte));
        utf8_left_ = length - 1;
        state_ = State::kUtf8;
      } else {
        keys.push_back('?');
      }
      return;
    // ESC [ enters CSI and ESC O enters SS3, so the arrow ESC [ A gives no key, while ESC x gives
    // 27 and then x.
    case State::kEscape:
      if (byte == '[') {
        state_ = State::kCsi;
      } else if (byte == 'O') {
        state_ = State::kSs3;
      } else if (byte == kEsc) {
        keys.push_back(27);  // Escape twice: the first one stands alone
      } else {
        // Escape followed by a plain key (Alt and a key on most terminals):
        // both keys count.
        keys.push_back(27);
        state_ = State::kGround;
        // The byte is decoded afresh from ground, so a high byte after ESC still starts a UTF-8
        // character.
        Feed(byte, keys);
      }
      return;
    case State::kCsi:
      // A CSI sequence may carry any number of parameter bytes; the decoder stays here until a
      // final byte comes.
      if (byte >= 0x20 && byte <= 0x3F) return;  // parameters and intermediates
      state_ = State::kGround;
      if (byte >= 0x40 && byte <= 0x7E) return;  // the final byte ends the sequence
      Feed(byte, keys);                          // a broken sequence: the byte is a key
      return;
    case State::kSs3:
      state_ = State::kGround;
      // SS3 takes exactly one more byte; a control byte in its place ends the sequence and is
      // decoded as a key (ESC O then CR gives 13).
      if (byte >= 0x20 && byte <= 0x7E) return;
      Feed(byte, keys);
      return;
    case State::kUtf8:
      // A byte whose top bits are not 10 ends the character early: '?' stands for the broken
      // character, then the byte is decoded on its own.
      if ((byte & 0xC0) != 0x80) {
        keys.push_back('?');
        state_ = State::kGround;
        Feed(byte, keys);
        return;
      }
      utf8_.push_back(static_cast<char>(byte));
      if (--utf8_left_ == 0) {
        state_ = State::kGround;
        const std::string ch = Utf8ToCp437(utf8_);
        // Only the first byte of the conversion becomes the key.
        keys.push_back(ch.empty() ? '?' : static_cast<std::uint8_t>(ch[0]));
      }
      return;
  }
}

void KeyDecoder::Timeout(std::vector<int>& keys) {
  if (state_ == State::kEscape) keys.push_back(27);
  if (state_ == State::kUtf8) keys.push_back('?');
  // A sequence cut short gives nothing.
  state_ = State::kGround;
}

Keyboard::Keyboard(Waiter& waiter) : waiter_(waiter) {}

Keyboard::~Keyboard() {
  Stop();
}

void Keyboard::Start(int fd, bool is_terminal) {
  if (thread_.joinable()) return;
  // Run's poll watches the pipe's read end for Stop's byte. If the pipe cannot be made, no thread
  // starts and Ended keeps its value (true after construction).
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  fd_ = fd;
  is_terminal_ = is_terminal;
  // Modes change only when the current ones could be saved, so Stop can restore exactly what it
  // found; termios_saved_ records that.
  if (is_terminal_ && ::tcgetattr(fd_, &saved_termios_) == 0) {
    termios raw = saved_termios_;
    // Keys one at a time, unechoed, CR as CR; ISIG stays so that Ctrl-C still
    // ends the run through the signal path.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
    // With VMIN 1 and VTIME 0, read returns as soon as one byte is there and keeps no timer
    // between bytes; poll does the escape timing.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) == 0) termios_saved_ = true;
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared before the thread starts, so Ended is already false when Start returns.
    ended_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void Keyboard::Stop() {
  if (thread_.joinable()) {
    const char stop = 1;
    // The write is retried on EINTR. One byte is enough, because Run returns on any event at the
    // pipe's read end.
    while (::write(stop_pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int& end : stop_pipe_) {
    if (end >= 0) ::close(end);
    end = -1;
  }
  // Restored only after the join, so the reader never runs against the restored modes.
  if (termios_saved_) {
    ::tcsetattr(fd_, TCSANOW, &saved_termios_);
    termios_saved_ = false;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
}

void Keyboard::Run() {
  KeyDecoder decoder;
  std::vector<int> keys;
  std::uint8_t buffer[256];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // With nothing pending, poll waits without limit. With a sequence pending it waits 40 ms: the
    // bytes of an arrow key arrive together and stay one sequence, while an ESC typed alone
    // becomes key 27.
    const int ready = ::poll(fds, 2, decoder.Pending() ? kEscapeTimeMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // Stop: ended_ is set there
    if (ready == 0) {
      decoder.Timeout(keys);
      Enqueue(keys);
      continue;
    }
    // POLLNVAL means fd_ is not an open descriptor; leaving the loop marks the input as ended.
    if ((fds[0].revents & POLLNVAL) != 0) break;
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;  // end of input, or the terminal hung up
    for (ssize_t i = 0; i < count; ++i) decoder.Feed(buffer[i], keys);
    Enqueue(keys);
  }
  // At end of input a pending ESC or partial character is still delivered before ended_ is set.
  decoder.Timeout(keys);
  Enqueue(keys);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  waiter_.Notify();  // a ReadKey waiting for ever learns that nothing comes
}

void Keyboard::Enqueue(std::vector<int>& keys) {
  // keys is the reader's scratch vector. An empty batch wakes nobody, and clearing the vector lets
  // the next batch start empty.
  if (keys.empty()) return;
  {
    std::lock_guard lock(mutex_);
    keys_.insert(keys_.end(), keys.begin(), keys.end());
  }
  keys.clear();
  waiter_.Notify();
}

void Keyboard::Push(std::string_view keys) {
  {
    std::lock_guard lock(mutex_);
    // Pushed text goes in byte by byte as it is, with no DEL-to-8 or UTF-8 conversion.
    for (char ch : keys) keys_.push_back(static_cast<std::uint8_t>(ch));
  }
  waiter_.Notify();
}

// Runs with mutex_ held. The skip is spent on the first key present, LF or not, and it waits while
// the queue is empty. With 10 then 'a' queued, 'a' comes next; with 'a' queued, 'a' stays and the
// skip is gone.
void Keyboard::DropSkippedLfLocked() {
  if (!skip_lf_ || keys_.empty()) return;
  skip_lf_ = false;
  if (keys_.front() == 10) keys_.pop_front();
}

bool Keyboard::HasKey() {
  std::lock_guard lock(mutex_);
  DropSkippedLfLocked();
  return !keys_.empty();
}

std::optional<int> Keyboard::TakeKey() {
  std::lock_guard lock(mutex_);
  DropSkippedLfLocked();
  if (keys_.empty()) return std::nullopt;
  const int key = keys_.front();
  keys_.pop_front();
  return key;
}

bool Keyboard::Ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Keyboard::SkipNextLf() {
  std::lock_guard lock(mutex_);
  skip_lf_ = true;
}

}  // namespace mx::platform
