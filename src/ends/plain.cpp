/*
 * Turns code page 437 screen texts into plain UTF-8 lines of the form "Morvex: title: text". It
 * keeps the reason a run ends, then passes each line to the program's plain_ends callback when one
 * is set. WriteStandardErrorLine writes whole lines to standard error.
 */
#include "ends/plain.h"

#include <unistd.h>

#include <cstdint>

#include "platform/crt.h"
#include "run/program.h"

namespace mx::ends {
namespace {

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string PlainText(std::string_view cp437) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char raw : Trimmed(cp437)) {
    const auto ch = static_cast<std::uint8_t>(raw);
    // Control bytes are shown in hex, so a byte 0x07 becomes the four characters \x07.
    if (ch < 0x20 || ch == 0x7F) {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      platform::AppendUtf8(out, platform::Cp437ToUnicode(ch));
    }
  }
  return out;
}

std::string PlainEndLine(std::string_view title, std::string_view text) {
  std::string line = "Morvex: ";
  const std::string plain_title = PlainText(title);
  if (!plain_title.empty()) line += plain_title + ": ";
  line += PlainText(text);
  return line;
}

void PlainEnd(run::Program& program, std::string_view title, std::string_view text) {
  const std::string line = PlainEndLine(title, text);
  // Why the run ends, for the end line of the file it interrupts.
  if (title != kLevelTitle) program.screen.log.end_reason = line.substr(line.find(' ') + 1);
  if (program.plain_ends) program.plain_ends(line);
}

void WriteStandardErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t done = ::write(STDERR_FILENO, data, left);
    // Partial writes are resumed, and an error or a zero-byte write drops the rest of the line.
    if (done <= 0) return;
    data += done;
    left -= static_cast<std::size_t>(done);
  }
}

}  // namespace mx::ends
