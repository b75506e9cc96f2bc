/*
 * Reads a port's control-file lines into RunSettings, one KEY= entry at a time, each found through
 * common::ControlValue with its Key's width. An absent key leaves its setting as it was, except
 * the header retry count, which is always rewritten, and the ring size, which is kept above zero.
 * ApplyOverride turns the IRQ and base address texts stored here into numbers when the port is
 * opened. VersionWarningLines builds the framed warning lines.
 */
#include "common/run_params.h"
#include "driver/control_file.h"

namespace mx::driver {
namespace {

constexpr std::size_t kRestOfLine = 80;

// A control-file key, with its '=', and the width passed with it to common::ControlValue;
// kRestOfLine gives RBUFF= a width of 80.
struct Key {
  std::string_view key;
  std::size_t width;
};
constexpr Key kRbuff{"RBUFF=", kRestOfLine};
constexpr Key kLck{"LCK=", 6};
constexpr Key kUfb{"UFB=", 3};
constexpr Key kBios{"BIOS=", 5};
constexpr Key kDtrOff{"DTR_OFF=", 1};
constexpr Key kDosVer{"DOS_VER=", 1};
constexpr Key kHeaderRetry{"HEADER_RETRY_COUNTER=", 2};
constexpr Key kBbsStart{"USE_BBS_START_MODE=", 3};
constexpr Key kCtlVersionKey{"CTL_VERSION=", 8};
constexpr Key kThroughput{"CALC_THROUGHPUT=", 1};
constexpr Key kIrqLine{"IRQ_LINE=", 1};
constexpr Key kBaseAddress{"BASE_ADDRESS=", 4};

std::optional<std::string> Value(const std::vector<std::string>& lines, const Key& key) {
  return common::ControlValue(lines, key.key, key.width);
}

// "1" sets, "0" clears, anything else leaves the switch.
void ApplySwitch(const std::optional<std::string>& value, bool& field) {
  // An absent key compares unequal to both texts, so it also leaves the field unchanged.
  if (value == "1") field = true;
  if (value == "0") field = false;
}

constexpr std::string_view kFramePiece = "\xB0\xB2\xB2\xB2\xB2\xB2\xB2\xB0";

}  // namespace

void ApplyControlLines(const std::vector<std::string>& lines, run::RunSettings& settings) {
  // RBUFF=0 is skipped like an absent key, and other values keep only their low 16 bits, so
  // RBUFF=70000 gives a ring of 4464 bytes.
  if (const auto rbuff = Value(lines, kRbuff); rbuff && *rbuff != "0") {
    settings.RingSize = static_cast<std::uint16_t>(common::ConvertNumber(*rbuff) & 0xFFFF);
  }
  // A ring of 0 bytes could keep no received byte at all.
  if (settings.RingSize == 0) settings.RingSize = kDefaultRingSize;

  if (const auto lck = Value(lines, kLck)) settings.LockedRateText = *lck;
  ApplySwitch(Value(lines, kUfb), settings.FifoShown);
  if (const auto bios = Value(lines, kBios)) settings.BiosScreen = *bios == "TRUE";
  ApplySwitch(Value(lines, kDtrOff), settings.DropDtr);
  if (const auto dos_ver = Value(lines, kDosVer)) {
    // A value other than 1 or 0 becomes -1, which PrepareTransfer treats like 0.
    settings.DosVerify = *dos_ver == "1" ? 1 : *dos_ver == "0" ? 0 : -1;
  }
  const auto retries = Value(lines, kHeaderRetry);
  // This runs even without the key, and a count that masks to 0, such as 65536, becomes 10.
  settings.HeaderRetries =
      static_cast<std::int16_t>(common::ConvertNumber(retries.value_or("")) & 0xFFFF);
  if (settings.HeaderRetries == 0) settings.HeaderRetries = 10;
  if (const auto bbs = Value(lines, kBbsStart)) settings.BbsStartMode = *bbs;
  if (const auto version = Value(lines, kCtlVersionKey)) settings.CtlVersion = *version;
  if (const auto throughput = Value(lines, kThroughput)) {
    // E and C set ShowCps either way, B only turns ShowBps on, and any other letter changes
    // nothing.
    if (*throughput == "E") settings.ShowCps = false;
    if (*throughput == "C") settings.ShowCps = true;
    if (*throughput == "B") settings.ShowBps = true;
  }
  if (const auto irq = Value(lines, kIrqLine)) settings.IrqOverride = *irq;
  if (const auto base = Value(lines, kBaseAddress)) settings.BaseOverride = *base;
}

std::uint16_t ApplyOverride(std::string_view override_text, std::uint16_t default_value) {
  if (override_text.empty() || override_text == "N") return default_value;
  const auto value = static_cast<std::uint16_t>(common::ConvertNumber(override_text) & 0xFFFF);
  // The setup writes $0 and 0 when the sysop asks to change the port but
  // leaves both answers empty; the port's own address and line are meant.
  return value == 0 ? default_value : value;
}

std::vector<std::string> VersionWarningLines() {
  const std::string_view middles[] = {
      "    ERROR: MORVEXX.CTL Serial number VALIDATED    ",
      " The User of \"Morvex\" has NOT USED Morvex Setup!  ",
      " Therefore Morvex will NOT work, Return to DOS!   ",
  };
  std::vector<std::string> lines;
  // The blank lines are as wide as the framed ones: 1 space, the 8-byte piece, a 50-character
  // middle and the piece again make 67.
  lines.emplace_back(67, ' ');
  for (const std::string_view middle : middles) {
    std::string line = " ";
    line += kFramePiece;
    line += middle;
    line += kFramePiece;
    lines.push_back(std::move(line));
  }
  lines.emplace_back(67, ' ');
  return lines;
}

}  // namespace mx::driver
