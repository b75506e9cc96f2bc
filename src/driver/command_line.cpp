/*
 * Reads a run's command line in two layers. DetectSetup, UpperModeLetter and ParseTransferLine
 * only inspect parameters and report through return values. PortParam, RateParam, ParseCommandLine
 * and SetupWithoutPort turn failures into the run's boxes and ends. Parameter 1 holds the mode or
 * setup word, 2 the port, 3 the rate or connect rate, and 4 the transfer path. ParseTransferLine
 * needs PortDigit and LockedRateText set beforehand and fills the remaining fields in a fixed
 * order, stopping at the first failure so later fields keep their old values.
 */
#include "driver/command_line.h"

#include "common/run_params.h"
#include "ends/fatal.h"
#include "ends/plain.h"
#include "platform/dos.h"
#include "run/program.h"

namespace mx::driver {
namespace {

constexpr std::string_view kSetupErrorTitle = " Morvex Setup Error ";
constexpr std::string_view kSetupErrorText =
    " Only SETUP Found!, Use Morvex SETUPn Where n is the Comm_Port Number ";
constexpr std::string_view kParamErrorTitle = " -P Parameter Error ";
constexpr std::string_view kPortErrorText =
    " -P Parameter not found, -Px = Port, Example -P4=COM4 ";
constexpr std::string_view kRateErrorText =
    " -B Parameter not found, -Bnnnnnn = Baudrate, Example -B2400=2400 Baud ";
constexpr std::string_view kConnectErrorTitle = " Connect Rate Error ";
constexpr std::string_view kConnectErrorText =
    " -C Parameter NOT found, in Locked mode Morvex needs the connect rate. ";

bool BeginsWith(std::string_view text, std::string_view upper, std::string_view lower) {
  return text.starts_with(upper) || text.starts_with(lower);
}

// Called before the parameter error boxes, but not before the connect-rate box or the plain ends.
void ClearForParamError(platform::Platform& platform) {
  platform.crt.ClrScr();
  platform.crt.SetCursorShape(platform::CursorShape::kNormal);
}

}  // namespace

SetupRequest DetectSetup(const platform::Dos& dos, std::string& port_digit) {
  // head holds at most six characters and word its first five. Only all-upper or all-lower "SETUP"
  // is recognised, so "Setup4" is taken as a mode.
  const std::string head = dos.ParamStr(1).substr(0, 6);
  const std::string_view word = std::string_view(head).substr(0, 5);
  if (word != "SETUP" && word != "setup") return SetupRequest::kNone;
  // Whatever the sixth character is becomes port_digit, so "SETUP3x" gives "3".
  if (head.size() < 6) return SetupRequest::kMissingPort;
  port_digit = head.substr(5, 1);
  return SetupRequest::kSetup;
}

char UpperModeLetter(char letter) {
  // Compared as unsigned so bytes above 0x7F match the table entries rather than negative char
  // values.
  const auto ch = static_cast<unsigned char>(letter);
  if (ch >= 'a' && ch <= 'z') return static_cast<char>(ch - 'a' + 'A');
  // The code page 437 lower-case letters that have an upper-case partner.
  static constexpr unsigned char kLower[] = {0x84, 0x81, 0x94, 0x86, 0x91, 0x82, 0xA4, 0x87};
  static constexpr unsigned char kUpper[] = {0x8E, 0x9A, 0x99, 0x8F, 0x92, 0x90, 0xA5, 0x80};
  // kLower[i] maps to kUpper[i] by position. Characters in neither set come back unchanged.
  for (std::size_t i = 0; i < sizeof kLower; ++i) {
    if (ch == kLower[i]) return static_cast<char>(kUpper[i]);
  }
  return letter;
}

ParseResult ParseTransferLine(const platform::Dos& dos, run::RunSettings& settings) {
  const std::string mode = dos.ParamStr(1);
  // An empty parameter 1 gives '\0', which is not send mode and which UpperModeLetter leaves
  // unchanged.
  const char first = mode.empty() ? '\0' : mode[0];
  settings.SendMode = first == 'S' || first == 's';
  settings.ModeLetter = UpperModeLetter(first);

  // A PortDigit that does not convert gives 0. A negative result is clamped to 0 before narrowing
  // to 16 bits; values above 8 are caught at the end.
  const std::int32_t port = common::ConvertNumber(settings.PortDigit);
  settings.ComPort = static_cast<std::uint16_t>(port < 0 ? 0 : port);

  // Any LockedRateText other than "0" locks the rate. The rate then comes from that text, and
  // parameter 3 must carry "-C" rather than "-B".
  if (settings.LockedRateText != "0") {
    settings.Locked = true;
    settings.LineRate = common::ConvertNumber(settings.LockedRateText);
  } else {
    settings.Locked = false;
    const auto rate = common::RateText(dos);
    if (!rate) return ParseResult::kMissingRate;
    settings.LineRate = common::ConvertNumber(*rate);
    // When not locked, the connect text is the -B text itself: "-B2400" gives LineRate 2400 and
    // ConnectText "2400".
    settings.ConnectText = *rate;
  }
  if (settings.Locked) {
    settings.ConnectText = common::ConnectParam(dos);
    if (settings.ConnectText == "0") return ParseResult::kMissingConnect;
  }
  // Kept whole: a cut path names another file or an ancestor directory.
  settings.TransferArg = dos.ParamStr(4);
  // TransferArg is stored before this check but ReceiveDir only after it, and the port is checked
  // last.
  if (settings.LineRate > kHighestRate) return ParseResult::kRateTooHigh;
  settings.ReceiveDir = common::DirectoryPart(settings.TransferArg);
  if (settings.ComPort > 8) return ParseResult::kPortTooHigh;
  return ParseResult::kOk;
}

std::string PortParam(run::Program& program) {
  const platform::Dos& dos = program.platform.dos;
  // With no parameters, no box is shown and PortText returns empty.
  if (dos.ParamCount() > 0 && !BeginsWith(dos.ParamStr(2), "-P", "-p")) {
    ClearForParamError(program.platform);
    ends::ParamErrorBox(program, kPortErrorText, kParamErrorTitle);
  }
  return common::PortText(dos);
}

std::string RateParam(run::Program& program) {
  const auto rate = common::RateText(program.platform.dos);
  if (!rate) {
    ClearForParamError(program.platform);
    ends::ParamErrorBox(program, kRateErrorText, kParamErrorTitle);
  }
  return *rate;
}

void ParseCommandLine(run::Program& program) {
  // Every case except kOk ends the run through the ends functions.
  switch (ParseTransferLine(program.platform.dos, program.settings)) {
    case ParseResult::kOk:
      return;
    case ParseResult::kMissingRate:
      ClearForParamError(program.platform);
      ends::ParamErrorBox(program, kRateErrorText, kParamErrorTitle);
    case ParseResult::kMissingConnect:
      ends::ErrorBox(program, kConnectErrorText, kConnectErrorTitle);
    // The screen shows the level-1 box alone; a plain line says why.
    case ParseResult::kRateTooHigh:
      // Uses the rate the parse already stored: a LineRate of 230400 reads "line rate 230400 is
      // above 115200".
      ends::PlainEnd(program, "Rate Error",
                     "line rate " + std::to_string(program.settings.LineRate) + " is above 115200");
      ends::FatalEnd(program);
    case ParseResult::kPortTooHigh:
      // ComPort is the clamped value, so port character 9 reads "COM port 9 is above 8".
      ends::PlainEnd(program, "Port Error",
                     "COM port " + std::to_string(program.settings.ComPort) + " is above 8");
      ends::FatalEnd(program);
  }
}

// The setup request without its port character ends here; kept beside the
// other command-line boxes so the texts live in one place.
[[noreturn]] void SetupWithoutPort(run::Program& program) {
  ends::ErrorBox(program, kSetupErrorText, kSetupErrorTitle);
}

}  // namespace mx::driver
