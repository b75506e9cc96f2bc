/*
 * Turns command-line parameters and control-file lines into values: number conversion,
 * fixed-position parameter slices, the home and control-file paths, key look-up over control-file
 * lines, and the log writer. Each parameter helper reads a fixed parameter position through
 * platform::Dos, cuts it to a fixed width, then tests its two-letter prefix. ReadControlValue
 * chains ReadControlLines and ControlValue, so the control-file line rules live in those two
 * alone. The home directory and control-file path are cut to kPathLength characters.
 */
#include "common/run_params.h"

#include <limits>
#include <vector>

#include "platform/dos.h"

namespace mx::common {
namespace {

// Gives the value of one hexadecimal digit in either case. A result of -1 marks a non-digit, which
// makes the whole conversion fail.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Characters from..from+count-1 (0-based) of a text, fewer when it is shorter.
std::string Slice(std::string_view text, std::size_t from, std::size_t count) {
  // substr throws std::out_of_range when from is past the end, so that case returns an empty text
  // instead.
  if (from >= text.size()) return {};
  return std::string(text.substr(from, count));
}

bool StartsWithEither(std::string_view text, std::string_view upper, std::string_view lower) {
  return text.starts_with(upper) || text.starts_with(lower);
}

// The longest path HomeDirectory and ControlFilePath return; both cut their result to it.
constexpr std::size_t kPathLength = 255;

}  // namespace

std::optional<std::int32_t> TryConvertNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  // A text made only of blanks, a sign or "$" has no digits and fails here; "+" alone gives
  // std::nullopt.
  if (i >= text.size()) return std::nullopt;
  // Accumulated as a magnitude; the negative side reaches one further.
  const std::int64_t limit = negative ? std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1
                                      : std::int64_t{std::numeric_limits<std::int32_t>::max()};
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit =
        base == 16 ? HexValue(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
    // Any other character fails the whole conversion, including trailing blanks and a second sign.
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Checked after every digit, so the 64-bit value never overflows. "-2147483648" reaches
    // exactly the negative limit 2147483648 and passes, while "2147483648" exceeds the positive
    // limit and fails. "$FF" gives 255.
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::int32_t ConvertNumber(std::string_view text) {
  // A failed text and "0" both give 0, so callers cannot tell them apart.
  return TryConvertNumber(text).value_or(0);
}

std::string PortText(const platform::Dos& dos) {
  if (dos.ParamCount() < 1) return {};
  // Cut to three characters so at most one port character follows the prefix; "-P4x" gives "4".
  const std::string param = dos.ParamStr(2).substr(0, 3);
  if (!StartsWithEither(param, "-P", "-p")) return {};
  return Slice(param, 2, 1);
}

std::string ConnectParam(const platform::Dos& dos) {
  const std::string param = dos.ParamStr(3).substr(0, 8);
  // "0" stands for no connect rate, and ParseTransferLine treats it as missing, so "-C0" counts as
  // missing too.
  if (!StartsWithEither(param, "-C", "-c")) return "0";
  return Slice(param, 2, 6);
}

std::optional<std::string> RateText(const platform::Dos& dos) {
  // Same parameter as ConnectParam, which may carry "-C" instead. Eight characters leave at most
  // six for the rate: "-B115200" gives "115200".
  const std::string param = dos.ParamStr(3).substr(0, 8);
  if (!StartsWithEither(param, "-B", "-b")) return std::nullopt;
  return Slice(param, 2, 6);
}

std::string DirectoryPart(std::string_view path) {
  // A drive colon counts as a separator too: "A:FILE" gives "A:", and "C:\IN\X.ZIP" gives
  // "C:\IN\".
  const std::size_t last = path.find_last_of(":/\\");
  if (last == std::string_view::npos) return ".";
  return std::string(path.substr(0, last + 1));
}

std::optional<std::string> HomeDirectory(const platform::Dos& dos) {
  const std::string mse = dos.GetEnv("MSE");
  if (mse.empty()) return std::nullopt;
  // The backslash goes on even when MSE already ends in one: installations
  // rely on the name they configured, doubled separator and all.
  return (mse + "\\").substr(0, kPathLength);
}

std::string ControlFilePath(std::string_view home_dir, std::string_view port_text) {
  std::string path(home_dir);
  path += "MORVEX";
  path += port_text;
  path += ".CTL";
  return path.substr(0, kPathLength);
}

std::optional<std::vector<std::string>> ReadControlLines(platform::Dos& dos, std::string_view path,
                                                         std::size_t max_length) {
  auto reader = dos.OpenText(path);
  // Callers use std::nullopt to tell an unopenable file from a file without the key.
  if (!reader) return std::nullopt;
  std::vector<std::string> lines;
  while (auto line = reader->ReadLine(max_length)) {
    // Only a "#" in the first column marks a comment; empty lines are kept.
    if (!line->empty() && (*line)[0] == '#') continue;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::optional<std::string> ControlValue(const std::vector<std::string>& lines, std::string_view key,
                                        std::size_t width) {
  std::optional<std::string> value;
  for (const std::string& line : lines) {
    // There is no break, so a later line with the key overwrites an earlier value. starts_with
    // ties the key to column one.
    if (line.starts_with(key)) value = Slice(line, key.size(), width);
  }
  return value;
}

std::optional<std::string> ReadControlValue(platform::Dos& dos, std::string_view path,
                                            std::string_view key, std::size_t width) {
  // Uses the default 80-character line length, so a value running past column 80 comes back cut.
  const auto lines = ReadControlLines(dos, path);
  if (!lines) return std::nullopt;
  return ControlValue(*lines, key, width);
}

bool FileExists(const platform::Dos& dos, std::string_view path) {
  return dos.CanOpenReadWrite(path);
}

void LogLine(platform::Dos& dos, std::string_view text, bool restart, bool sync) {
  const std::string path = dos.GetEnv("MXLOG");
  // An unset MXLOG turns logging off for every call.
  if (path.empty()) return;
  if (text == "!") return;
  // A line that cannot be written is lost without a word: the log must
  // never stop a transfer.
  (void)dos.WriteTextLines(path, {std::string(text)}, restart, sync);
}

}  // namespace mx::common
