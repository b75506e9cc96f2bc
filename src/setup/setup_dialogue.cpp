/*
 * Writes a port's control file from answers typed at the screen, then ends the program with level
 * 1. SetupDialogue refuses an existing control file that is not a regular file or cannot be opened
 * read-write, creates a temporary sibling, registers an exit step that erases it and hands the
 * file to ControlFileWriter. Each entry of kQuestions is asked in turn through Ask, its answer
 * turned into the stored value by MapAnswer and its block written at once; UFB's value is held
 * back until DOS_VER's block, which writes both. After the optional base address and IRQ lines,
 * Close renames the temporary file over the control file, and any failed write, close or rename
 * erases the temporary file, shows the error box and exits with 1.
 */
#include "setup/setup_dialogue.h"

#include <memory>
#include <vector>

#include "platform/platform.h"
#include "screen/windows.h"

namespace mx::setup {
namespace {

using platform::Crt;

using namespace platform::colour;
// The length limit handed to the line reader for every answer, the setup questions and the port
// questions alike.
constexpr std::size_t kAnswerLength = 255;

// How MapAnswer turns a non-empty answer into the stored value; an answer that no case of the
// mapping matches is stored exactly as typed.
enum class Mapping {
  kNone,        // only the empty answer is replaced
  kLockedRate,  // "non" and "NON" mean not locked
  kYesNo,       // AskYesNo
  kThroughput,  // the display unit letter in upper case
};

// One setup question: where it is asked (row, hint, prompt), how its answer becomes a value, and
// the key and comment line of the block it writes. no_value and yes_value are read only for
// kYesNo.
struct Question {
  int row;
  std::string_view hint;
  std::string_view prompt;
  // Stored for an empty answer, whatever the mapping.
  std::string_view empty_value;
  Mapping mapping;
  std::string_view no_value;
  std::string_view yes_value;
  std::string_view key;
  std::string_view comment;  // the block's comment line; empty: written elsewhere
};

// In the order they are asked. UFB's block follows DOS_VER's, after the
// answer of the verification question.
constexpr Question kQuestions[] = {
    {6, " I/O Buffer means the size from the Async Buffer Default=4096 ",
     "I/O Buffer Size in bytes  [ Press ENTER for Default ].....>", "4096", Mapping::kNone, "", "",
     "RBUFF=", "# RBUFF means the Async Buffer Size in bytes, 1024,2048,4096 e.c"},
    {7, " If you have a High Speed Modem enter the Max. Speed here ",
     "Locked Rate in Bits Per Second [ Press ENTER = NON ]......>", "0", Mapping::kLockedRate, "",
     "", "LCK=", "# LCK Means the DTE rate or Locked rate, 0=NOT LOCKED -B used! "},
    {8, " Write Buffer can hold 32 KB, but it can lead to loss of data ",
     "Enable W_Buffer [ 32 Kb -- Default = OFF ] y/N............>", "0", Mapping::kYesNo, "0", "1",
     "MBDSK=", "# MBDSK means Morvex Disk buffer [ 1=ON AND 0=OFF ].           "},
    {10, " Enable FIFO Buffers Active, Do NOT use this if you have NO FIFO\"S!    ",
     "Use Fifo Buffers [ 16550A..] Only Y/N.....................>", "0", Mapping::kYesNo, "0", "1",
     "UFB=", ""},
    {11, "Set Verification ON, DOS will verify for proper read/write operations",
     "Set Write/Read Verification Y=ON N=OFF [ Default=ON ].....>", "1", Mapping::kYesNo, "0", "1",
     "DOS_VER=", ""},
    {12, " BIOS screen writes are disabled, but under multitaskers answer >Y ",
     "Use BIOS Screen writes, y/N [ Default = No ]..............>", "FALSE", Mapping::kYesNo,
     "FALSE", "TRUE", "BIOS=", "# BIOS, if FALSE Direct Screen writes are used, TRUE=BIOS    "},
    {13, " If you answer Y here Morvex will Drop the connection afterwards. ",
     "Drop the connection after Transfer (DTR) y/N..............>", "0", Mapping::kYesNo, "0", "1",
     "DTR_OFF=", "# DTR_OFF IF this is 1 Morvex will Disconnect afterwards, 0=NOT (Default) "},
    {14, " How many times should Morvex try to get a handshake ? ",
     "Header Retry Counter, Sender only [ Default = 12 ]........>", "12", Mapping::kNone, "", "",
     "HEADER_RETRY_COUNTER=",
     "# HEADER_RETRY_COUNTER means how many times a header should be transfered "},
    {15, " If used Morvex will Press Enter for you on a BBS system. ",
     "Use BBS Start mode [ OFF=NOT ON=NORMAL SE=NORMAL & SE ]...>", "OFF", Mapping::kNone, "", "",
     "USE_BBS_START_MODE=",
     "# USE_BBS_START_MODE - means send CR/LF=ON or S+CR/LF=S or OFF=Nothing!   "},
    {16, " You can use a default download path, Command line will be ignored ",
     "Default Download Path, or Press [ RETURN ] for NON........>", "NON", Mapping::kNone, "", "",
     "DOWNLOAD_PATH=",
     "# DOWNLOAD_PATH IF used it will overide the parameter D/L Path!           "},
    {17, " Display Speed in: Characters/second or % or Bits/second, [%=Default]",
     "CPS display unit E)fficiency in % or C)ps or B)ps.........>", "E", Mapping::kThroughput, "",
     "", "CALC_THROUGHPUT=",
     "# CALC_THROUGPUT Show in C=CPS or B=BPS or E=EFF in % (Default)!          "},
};

// The separator line, written twice in the file's heading block.
constexpr std::string_view kRule =
    "# ===============================================================================";

// An empty answer gives empty_value before the mapping is looked at. Otherwise only the listed
// letters are matched, as the whole answer in either case: for the BIOS question "" gives "FALSE"
// and "y" gives "TRUE", but "yes" or "N " fall through and are stored as typed.
std::string MapAnswer(const Question& question, const std::string& answer) {
  if (answer.empty()) return std::string(question.empty_value);
  switch (question.mapping) {
    case Mapping::kNone:
      break;
    case Mapping::kLockedRate:
      // Only these two spellings are recognised; "Non" is stored as typed.
      if (answer == "non" || answer == "NON") return "0";
      break;
    case Mapping::kYesNo:
      if (answer == "N" || answer == "n") return std::string(question.no_value);
      if (answer == "Y" || answer == "y") return std::string(question.yes_value);
      break;
    case Mapping::kThroughput:
      // A lower-case unit letter is stored in upper case; any other answer, such as "%", is kept
      // unchanged.
      if (answer == "B" || answer == "b") return "B";
      if (answer == "E" || answer == "e") return "E";
      if (answer == "C" || answer == "c") return "C";
      break;
  }
  return answer;
}

// The name the new control file is written under until the dialogue is
// complete: the same directory, the extension "$$$".
std::string TemporaryPath(const std::string& path) {
  // A dot only counts as the extension when it lies after the last separator, so "C:\MX.D\MORVEX1"
  // becomes "C:\MX.D\MORVEX1.$$$", while "MORVEX1.CTL" becomes "MORVEX1.$$$".
  const auto separator = path.find_last_of(":/\\");
  const auto dot = path.rfind('.');
  const bool has_extension =
      dot != std::string::npos && (separator == std::string::npos || dot > separator);
  return (has_extension ? path.substr(0, dot) : path) + ".$$$";
}

// The control file being written, line by line as the answers come, under a
// temporary name: the old file stays whole until the last answer, so a
// dialogue that is cut short (Ctrl-C, a closed terminal, a failed write)
// leaves it as it was.
class ControlFileWriter {
 public:
  // error_box and path are kept as references, so both must outlive the writer; in SetupDialogue
  // they are its own parameters. The temporary path is copied.
  ControlFileWriter(platform::Dos& dos, std::unique_ptr<platform::DosFile> file,
                    const ErrorBoxFn& error_box, const std::string& path,
                    const std::string& temporary_path)
      : dos_(dos),
        file_(std::move(file)),
        error_box_(error_box),
        path_(path),
        temporary_path_(temporary_path) {}

  // A failed write ends the dialogue: no more questions for a file that is
  // not being written.
  void Lines(std::initializer_list<std::string_view> lines) {
    // All lines of one call are joined with CR LF endings and written in a single Write, so a
    // short count anywhere in the block fails the whole call.
    std::string bytes;
    for (std::string_view line : lines) {
      bytes.append(line);
      bytes.append("\r\n");
    }
    std::size_t done = 0;
    // A short write counts as a failure even when Write itself reports success.
    if (!file_->Write(bytes.data(), bytes.size(), done) || done != bytes.size()) {
      file_->Close();
      Fail(" Can NOT write " + path_ + ", Setup aborted! ");
    }
  }

  // Closes the file and puts it in the old one's place.
  void Close() {
    // The rename is tried only after a successful close; either failing goes to Fail, which erases
    // the temporary file.
    if (!file_->Close() || !dos_.Rename(temporary_path_, path_)) {
      Fail(" Can NOT write " + path_ + ", Setup aborted! ");
    }
  }

 private:
  // The temporary file is erased before the error box, since the box may end the program itself;
  // Exit(1) covers an error box that returns.
  [[noreturn]] void Fail(const std::string& text) {
    dos_.Erase(temporary_path_);
    error_box_(text, " Morvex Setup Error ");
    dos_.Exit(1);
  }

  platform::Dos& dos_;
  std::unique_ptr<platform::DosFile> file_;
  const ErrorBoxFn& error_box_;
  const std::string& path_;
  const std::string temporary_path_;
};

// Shows the hint, writes the prompt in white on black at column 1 of the given row, and returns
// the line as the reader gives it, for MapAnswer to interpret.
std::string Ask(Crt& crt, std::string_view hint, int row, std::string_view prompt) {
  screen::HintBar(crt, hint);
  crt.GotoXY(1, row);
  crt.TextColor(kWhite);
  crt.TextBackground(kBlack);
  crt.Write(prompt);
  return crt.ReadLine(kAnswerLength);
}

}  // namespace

void SetupDialogue(platform::Platform& platform, const std::string& control_file_path,
                   const std::string& port_digit, const ErrorBoxFn& error_box) {
  Crt& crt = platform.crt;
  screen::SetupHeader(crt, false, true);

  platform::Dos& dos = platform.dos;
  const std::string temporary_path = TemporaryPath(control_file_path);
  // A control file that could not be replaced (read-only, or a directory or
  // device under its name) is refused before the first question, as it was
  // when the file itself was created here.
  const auto old_file = dos.Entry(control_file_path, /*follow_links=*/true);
  // An existing entry that is a directory or device, or a file that cannot be opened read-write,
  // is refused; a missing file is not, and the control file first appears when Close renames the
  // temporary file.
  const bool refused = old_file && old_file->exists &&
                       (!old_file->regular || !dos.CanOpenReadWrite(control_file_path));
  // When refused, file stays null, so both failures share the one error path below.
  std::unique_ptr<platform::DosFile> file = refused ? nullptr : dos.Create(temporary_path);
  if (!file) {
    error_box(" Can NOT create " + control_file_path + ", Setup aborted! ", " Morvex Setup Error ");
    dos.Exit(1);
  }
  // An end before the last answer (a termination signal) leaves no
  // temporary file behind.
  dos.AddExitStep([&dos, temporary_path] { dos.Erase(temporary_path); });
  // From here on a failed write ends the program inside out.Lines or out.Close, so the code below
  // never continues after one.
  ControlFileWriter out(dos, std::move(file), error_box, control_file_path, temporary_path);

  const std::string version(screen::kVersionText);
  // For port digit "2" this names MORVEX2.CTL in the heading; the file is still written to
  // control_file_path.
  const std::string file_name = "MORVEX" + port_digit + ".CTL";
  out.Lines(
      {"#", kRule, "#",
       "#          " + file_name + ", Configuration file for Morvex Version " + version,
       "#        This file was created by Morvex Version " + version + " as " + file_name + " ",
       "#", "#", kRule, "#", "#",
       "# DO NOT CHANGE THIS CTL_VERSION=<NUMBER> ITS FOR INTERNAL USE!!", "#",
       "CTL_VERSION=" + std::string(kCtlVersionTag), "#",
       "# Morvex Control File, Line assignment : COM" + port_digit, "#"});

  crt.SetCursorShape(platform::CursorShape::kBlock);

  // UFB is asked before DOS_VER but written after it, inside DOS_VER's block, so its value is kept
  // here between the two iterations.
  std::string fifo_value;
  for (const Question& question : kQuestions) {
    const std::string value =
        MapAnswer(question, Ask(crt, question.hint, question.row, question.prompt));
    const std::string line = std::string(question.key) + value;
    // Nothing is written for UFB itself, which is why its comment field is empty.
    if (question.key == "UFB=") {
      fifo_value = value;
    } else if (question.key == "DOS_VER=") {
      out.Lines({"# Set Verification ON, DOS will verify for proper read/write operations", "#",
                 line, "#", "# UFB means use FIFO Buffers -- [ 1=ON AND 0=OFF ].          ", "#",
                 "UFB=" + fifo_value, "#"});
    } else {
      out.Lines({"#", question.comment, "#", line, "#"});
    }
  }

  const std::string change =
      Ask(crt, " If Yes, you can change IRQ line, Base Address e.c!                   ", 18,
          "Change default communication settings for COM" + port_digit + " y/N........>");
  // Only an exact "Y" or "y" opens the port questions; any other answer writes N for both keys.
  if (change == "Y" || change == "y") {
    screen::SetupHeader(crt, false, true);
    std::string base = Ask(
        crt, " define here the Base Address for port" + port_digit + ", Example Base Address >3F8 ",
        5, "Base Address..............................................>");
    // An empty answer becomes "0", so the line reads BASE_ADDRESS=$0.
    if (base.empty()) base = "0";
    out.Lines({"BASE_ADDRESS=$" + base, "#"});
    std::string irq = Ask(
        crt,
        " Define now here the IRQ line,\"Example : IRQ Line for port" + port_digit + " >3      ", 6,
        "IRQ Line for this port....................................>");
    if (irq.empty()) irq = "0";
    out.Lines({"IRQ_LINE=" + irq, "#"});
  } else {
    out.Lines({"BASE_ADDRESS=N", "#", "IRQ_LINE=N", "#"});
  }

  out.Lines({"# ----------------------------- End CFG File ------------------------"});
  // The old control file is replaced only here, after the last line is written.
  out.Close();

  crt.WriteLn();
  crt.SetCursorShape(platform::CursorShape::kHidden);
  screen::HintBar(crt,
                  control_file_path + " File closed, Press any key to Proceed.                ");
  crt.ReadKey();

  crt.SetCursorShape(platform::CursorShape::kNormal);
  crt.ClrScr();
  screen::AboutWindow(crt);
  crt.GotoXY(1, 24);
  // A setup run ends with level 1 even when every write succeeded.
  platform.dos.Exit(1);
}

}  // namespace mx::setup
