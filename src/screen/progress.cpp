#include "screen/progress.h"

#include "platform/crt.h"
#include "platform/dos.h"
#include "platform/platform.h"
#include "screen/paint.h"

namespace mx::screen {
namespace {

using namespace platform::colour;

constexpr std::string_view kEmptyCell = "\xB1\xB1";  // medium shade
constexpr std::string_view kFullCell = "\xB2\xB2";   // dark shade
constexpr std::string_view kMarkCell = "\xDB\xDB";   // full block

constexpr int kTopRow = 2;
constexpr int kBottomRow = 12;

}  // namespace

void ClearBar(platform::Crt& crt) {
  for (int y = kBottomRow; y >= kTopRow; --y) {
    Colours(crt, kLightGrey, kBlue);
    PutAt(crt, kBarX, y, kEmptyCell);
  }
  Colours(crt, kWhite, kBlue);
  PutAt(crt, kPercentX, kPercentY, "      ");
}

void FillBar(platform::Crt& crt) {
  for (int y = kBottomRow; y >= kTopRow; --y) {
    Colours(crt, kYellow, kLightGrey);
    PutAt(crt, kBarX, y, kFullCell);
  }
  Colours(crt, kWhite, kBlue);
}

void ShowBar(platform::Crt& crt, std::int32_t size, std::int32_t position, std::int16_t height,
             bool mark) {
  if (position >= 1 && size >= 1) {
    if (position > size || size < 2048) FillBar(crt);
    Colours(crt, kYellow, kLightGrey);
    const double share = static_cast<double>(position) / static_cast<double>(size);
    long n = static_cast<long>(share * height);
    if (n > height) n = height;
    if (n > 0) {
      if (mark) {
        Colours(crt, kRed, kLightGrey);
        PutAt(crt, kBarX, 13 - static_cast<int>(n), kMarkCell);
      } else {
        for (long k = n; k >= 1; --k) PutAt(crt, kBarX, 13 - static_cast<int>(k), kFullCell);
      }
    }
  }
  Colours(crt, kWhite, kBlue);
}

void ShowPercent(platform::Crt& crt, std::int32_t size, std::int32_t position) {
  if (position < 1 || size < 1) return;
  const double share = static_cast<double>(position) / static_cast<double>(size);
  const long long percent = static_cast<long long>(share * 100.0);
  Colours(crt, kWhite, kBlue);
  crt.GotoXY(kPercentX, kPercentY);
  crt.WriteNumber(percent);
  Colours(crt, kYellow, kBlue);
  PutAt(crt, kPercentX + 3, kPercentY, " %");
  Colours(crt, kWhite, kBlue);
}

std::string TwoDigits(std::uint16_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(0, 2 - text.size(), '0');
  return text;
}

void EndPause(platform::Platform& platform) {
  platform.DelayMs(5);
}

void ReadThroughputChoice(platform::Dos& dos, std::string_view control_file_path,
                          ThroughputState& state) {
  if (state.ReadCount > 0) return;
  state.CFlag = false;
  state.BFlag = false;
  std::string value;
  if (auto reader = dos.OpenText(control_file_path)) {
    constexpr std::string_view kKey = "CALC_THROUGHPUT=";
    while (auto line = reader->ReadLine(255)) {
      if (line->empty() || (*line)[0] == '#') continue;
      if (std::string_view(*line).substr(0, kKey.size()) != kKey) continue;
      value = line->size() > kKey.size() ? line->substr(kKey.size(), 1) : std::string();
    }
  }
  // A file that cannot be opened counts as read as well: the choice is made
  // once per run and never costs a file open per data block.
  ++state.ReadCount;
  if (value == "E") state.CFlag = false;
  if (value == "C") state.CFlag = true;
  if (value == "B") state.BFlag = true;
}

Throughput ComputeThroughput(std::uint32_t now_ticks, std::uint32_t start_tick,
                             std::int32_t bytes_moved, std::int32_t rate_bps) {
  Throughput t;
  // The tick count is monotonic here, but a start tick set after "now" (or
  // left over from another file) must not show a negative time.
  t.ElapsedSeconds = static_cast<std::int32_t>(now_ticks - start_tick) / 18;
  if (t.ElapsedSeconds < 0) t.ElapsedSeconds = 0;
  t.Measured = t.ElapsedSeconds > 0 ? static_cast<std::uint16_t>(bytes_moved / t.ElapsedSeconds)
                                    : std::uint16_t{0};
  const std::int32_t nominal = rate_bps / 10;
  // A -C rate below 10 bit/s has no nominal speed to compare with: every
  // rate figure shows 0 rather than a quotient of a division by zero.
  if (nominal <= 0 || static_cast<std::uint16_t>(nominal) == 0) return t;
  t.Nominal = static_cast<std::uint16_t>(nominal);

  std::uint16_t c = static_cast<std::uint16_t>(t.Measured + 10);
  if (t.Measured == 0) c = t.Nominal;
  if (c > 1000) c = static_cast<std::uint16_t>(c + 100);
  if (c > 1000 && t.Measured == 0) c = static_cast<std::uint16_t>(t.Nominal - 100);
  t.Cps = c;

  std::int32_t efficiency = (static_cast<std::int32_t>(c) * 100) / t.Nominal;
  if (efficiency > 9999) efficiency = 9999;
  t.Efficiency = static_cast<std::uint16_t>(efficiency);
  t.Bps = static_cast<std::int32_t>(c) * 10;
  return t;
}

}  // namespace mx::screen
