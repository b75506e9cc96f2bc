// A small terminal for tests: applies what the screen kit's renderer sends
// (cursor moves, clears, UTF-8 text, line feeds; colours and modes are
// passed over) to a grid of characters, so a test can read the screen the
// user would see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mx::platform::test_support {

// Feed runs each byte through a small state machine: state 0 is plain text, 1 follows ESC, 2
// collects CSI parameters up to the final byte, and 3 gathers a UTF-8 sequence.
class VtScreen {
 public:
  VtScreen(int columns = 80, int rows = 25)
      : columns_(columns), rows_(rows), grid_(rows, std::u32string(columns, U' ')) {}

  void Feed(std::string_view bytes) {
    for (char byte : bytes) Byte(static_cast<unsigned char>(byte));
  }

  // Row y (1-based) as UTF-8.
  std::string Row(int y) const {
    std::string out;
    // y is not range-checked; it must lie in 1..rows.
    for (char32_t c : grid_[y - 1]) Utf8(out, c);
    return out;
  }
  int cursor_x() const { return x_ + 1; }
  int cursor_y() const { return y_ + 1; }

 private:
  // Encodes at most three bytes, so only code points below 0x10000 come out right.
  static void Utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // On the bottom row a line feed scrolls: the top row is dropped and a blank row is appended. The
  // column is left unchanged.
  void LineFeed() {
    if (y_ + 1 < rows_) {
      ++y_;
    } else {
      grid_.erase(grid_.begin());
      grid_.emplace_back(columns_, U' ');
    }
  }
  void Print(char32_t c) {
    if (x_ >= columns_) {  // the wrap a terminal keeps pending after the last column
      x_ = 0;
      LineFeed();
    }
    grid_[y_][x_++] = c;
  }
  // Parameters become numbers split at ';', and a missing number counts as 0. "5;10H" puts the
  // cursor at row 5, column 10 (y_ 4, x_ 9). Only H without '?' and "2J" act; any other sequence
  // is consumed and ignored.
  void Csi(char final) {
    std::vector<int> numbers{0};
    for (char c : params_) {
      if (c >= '0' && c <= '9') {
        numbers.back() = numbers.back() * 10 + (c - '0');
      } else if (c == ';') {
        numbers.push_back(0);
      }
    }
    if (final == 'H' && params_.find('?') == std::string::npos) {
      // Row 0 or a missing row means 1, and 30 on a 25-row grid clamps to 25. The column is also
      // capped at columns_.
      y_ = std::max(1, std::min(numbers[0] == 0 ? 1 : numbers[0], rows_)) - 1;
      const int x = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 1;
      x_ = std::min(x, columns_) - 1;
    } else if (final == 'J' && numbers[0] == 2) {
      // Clearing the whole screen leaves the cursor where it was.
      for (auto& row : grid_) row.assign(columns_, U' ');
    }
  }
  void Byte(unsigned char b) {
    switch (state_) {
      case 0:
        if (b == 0x1B) {
          state_ = 1;
        } else if (b == '\r') {
          x_ = 0;
        } else if (b == '\n') {
          LineFeed();
        } else if (b >= 0xC0) {
          // Lead bytes from 0xE0 keep four payload bits and expect two continuation bytes;
          // 0xC0..0xDF keep five and expect one. Stray 0x80..0xBF bytes and controls other than CR
          // and LF are dropped.
          code_point_ = b & (b >= 0xE0 ? 0x0F : 0x1F);
          left_ = b >= 0xE0 ? 2 : 1;
          state_ = 3;
        } else if (b >= 0x20 && b < 0x7F) {
          Print(b);
        }
        return;
      case 1:
        params_.clear();
        // ESC followed by anything but '[' is discarded together with that byte.
        state_ = b == '[' ? 2 : 0;
        return;
      case 2:
        if (b >= 0x40 && b <= 0x7E) {
          Csi(static_cast<char>(b));
          state_ = 0;
        } else {
          params_ += static_cast<char>(b);
        }
        return;
      case 3:
        code_point_ = (code_point_ << 6) | (b & 0x3F);
        if (--left_ == 0) {
          Print(code_point_);
          state_ = 0;
        }
        return;
    }
  }

  int columns_, rows_;
  std::vector<std::u32string> grid_;
  int x_ = 0, y_ = 0;
  int state_ = 0;
  std::string params_;
  char32_t code_point_ = 0;
  int left_ = 0;
};

}  // namespace mx::platform::test_support
