#include "setup/batch.h"

#include <optional>
#include <string>
#include <vector>

#include "common/run_params.h"
#include "ends/fatal.h"
#include "platform/dos.h"
#include "platform/platform.h"
#include "protocol/entry.h"
#include "protocol/link.h"
#include "protocol/sender.h"
#include "run/program.h"
#include "screen/progress.h"
#include "screen/status_screen.h"

namespace mx::setup {
namespace {

constexpr std::size_t kControlLineLength = 255;

// One batch: the attempt counter with its limit, and whether any file of
// the batch was lost.
struct Batch {
  run::Program& program;
  bool limited = true;         // the command-line senders stop after the limit
  bool show_attempts = false;  // the single-argument sender shows each attempt
  std::int16_t limit = 10;
  std::int16_t attempt = 1;  // AttemptCounter
  bool any_failed = false;

  // Sets the counter back to 1 once it has reached the limit.
  void ResetAttemptsAtLimit() {
    if (attempt >= limit) attempt = 1;
  }

  // The send loop for one path: repeated while the receiver does not answer,
  // within the attempt limit. Returns the last result.
  int Send(const std::string& path, bool end_of_batch) {
    run::RunSettings& settings = program.settings;
    for (;;) {
      if (limited && attempt > limit) ends::FatalTimeout(program);
      const int result = protocol::SendFile(program.transfer, path, settings.LineRate, end_of_batch,
                                            settings.PortHandle);
      if (result == protocol::kSendNoAnswer) {
        if (limited) {
          ++attempt;
          if (show_attempts) ShowAttempt(program.platform.crt, attempt);
        }
        continue;
      }
      settings.TransferOk = result == protocol::kSendOk;
      // A file the receiver already has is not lost.
      if (result != protocol::kSendOk && result != protocol::kSendSkipped) any_failed = true;
      return result;
    }
  }

  // The matches of an argument that carries the end-of-batch mark: every
  // one but the first, then the first with the mark; with no match the
  // session is closed without a file. The last send's result, if any.
  std::optional<int> SendHoldingFirst(const std::vector<std::string>& paths,
                                      const std::string& argument) {
    if (paths.empty()) {
      CloseWithoutFile(argument);
      return std::nullopt;
    }
    for (std::size_t i = 1; i < paths.size(); ++i) {
      ResetAttemptsAtLimit();
      Send(paths[i], false);
    }
    ResetAttemptsAtLimit();
    return Send(paths.front(), true);
  }

  // An argument that names no file when it should carry the end-of-batch
  // mark: nothing is sent in its place, but the session is closed so the
  // receiver ends cleanly, and the batch counts as failed.
  void CloseWithoutFile(const std::string& argument) {
    protocol::TransferContext& ctx = program.transfer;
    ctx.Port = program.settings.PortHandle;
    ctx.TxPos = 0;
    program.status.Message = "Morvex: No file found for " + argument;
    if (ctx.FileCallback) ctx.FileCallback();
    if (ctx.Port != 0 && program.com.ComCarrier(ctx.Port)) protocol::EndSession(ctx);
    if (ctx.ProgressCallback) ctx.ProgressCallback();
    program.settings.TransferOk = false;
    any_failed = true;
  }
};

// The directory part of an argument, without the "." placeholder, so a bare
// file name is sent from the current directory.
std::string SendDirectory(std::string_view argument) {
  std::string directory = common::DirectoryPart(argument);
  if (directory == ".") directory.clear();
  return directory;
}

// The paths of every file matching the argument, in directory search order.
std::vector<std::string> Matches(run::Program& program, const std::string& argument) {
  std::vector<std::string> paths;
  const std::string directory = SendDirectory(argument);
  platform::DosSearch search = program.platform.dos.FindFirst(argument, platform::kAttrArchive);
  while (const std::optional<platform::SearchRec> found = search.Next()) {
    paths.push_back(directory + found->name);
  }
  return paths;
}

// SendArgument: every match of one argument; with the end-of-batch mark the
// first match is held back and sent last.
void SendArgument(Batch& batch, const std::string& argument, bool end_of_batch) {
  const std::vector<std::string> paths = Matches(batch.program, argument);
  if (!end_of_batch) {
    if (paths.empty()) batch.any_failed = true;  // a named file that was not sent
    for (const std::string& path : paths) {
      batch.ResetAttemptsAtLimit();
      batch.Send(path, false);
    }
    return;
  }
  batch.SendHoldingFirst(paths, argument);
}

// The end of SendArgumentList and SendControlFile: level 0 when no file was
// lost, else the fatal end, so the calling software never believes that
// files arrived which did not.
[[noreturn]] void EndBatch(run::Program& program, const Batch& batch, bool drop_dtr) {
  platform::Platform& platform = program.platform;
  platform::Crt& crt = platform.crt;
  const std::uint16_t port = program.settings.PortHandle;
  screen::EndPause(platform);
  program.transfer.Port = port;
  protocol::PurgeAndBreak(program.transfer);
  crt.ClrScr();
  crt.Window(1, 1, 80, 25);
  crt.GotoXY(1, 25);
  crt.TextColor(15);
  crt.TextBackground(0);
  if (batch.any_failed) ends::FatalEnd(program);
  if (drop_dtr) program.com.ComDropDtr(port, true);
  crt.SetCursorShape(platform::CursorShape::kNormal);
  crt.ClrScr();
  program.com.ComClose(port);
  ends::LevelBox(program, 0);
  crt.TextColor(15);
  crt.TextBackground(0);
  platform.dos.Exit(0);
}

bool IsControlInformation(const std::string& line) {
  if (line == "\r" || line == "\n") return true;
  const std::string head = line.substr(0, 3);
  return head == "Por" || head == "Bau" || head == "Log" || head == "Tim";
}

}  // namespace

void ShowAttempt(platform::Crt& crt, int attempt) {
  crt.GotoXY(20, 12);
  crt.TextColor(15);
  crt.Write("Morvex:");
  crt.TextColor(11);
  crt.Write(" Outbound Sync state, Attempt >");
  crt.TextColor(15 + 16);  // blinking white
  crt.Write(std::to_string(attempt));
  crt.TextColor(15);
}

void SendSingleArgument(run::Program& program, const std::string& argument,
                        std::int16_t header_retries) {
  Batch batch{program};
  batch.limit = header_retries;
  batch.show_attempts = true;
  const std::optional<int> result = batch.SendHoldingFirst(Matches(program, argument), argument);
  // A last file sent whole leaves the batch's record as the earlier files
  // made it.
  if (result) program.settings.TransferOk = *result == protocol::kSendOk && !batch.any_failed;
}

void SendArgumentList(run::Program& program, int first_index, std::int16_t header_retries,
                      bool drop_dtr) {
  Batch batch{program};
  batch.limit = header_retries;
  const platform::Dos& dos = program.platform.dos;
  const int last_index = dos.ParamCount();
  for (int i = first_index; i < last_index; ++i) SendArgument(batch, dos.ParamStr(i), false);
  SendArgument(batch, dos.ParamStr(last_index), true);
  EndBatch(program, batch, drop_dtr);
}

void SendControlFile(run::Program& program, const std::string& argument, bool drop_dtr) {
  platform::Dos& dos = program.platform.dos;
  const std::string name = argument.substr(1);
  if (!common::FileExists(dos, name)) {
    ends::ErrorBox(program, "  Can NOT open >" + name, " Send Control File Error ");
  }
  std::unique_ptr<platform::DosTextReader> reader = dos.OpenText(name);
  if (!reader) ends::FatalEnd(program);

  Batch batch{program};
  batch.limited = false;  // a control file's files are tried for as long as it takes
  constexpr std::string_view kEmptyText =
      " Control File Empty, or only Control Info found but NO Files! ";
  constexpr std::string_view kEmptyTitle = " Empty Control File ";

  std::optional<std::string> held;
  bool any_line = false;
  while (!reader->Eof()) {
    std::string line;
    for (;;) {
      // Reading past the last line gives an empty line.
      std::optional<std::string> next = reader->ReadLine(kControlLineLength);
      line = next.value_or("");
      if (!next || !IsControlInformation(line)) break;
    }
    if (line.empty()) ends::ErrorBox(program, kEmptyText, kEmptyTitle);
    any_line = true;
    // A line names one file: a wildcard in it sends its first match only.
    platform::DosSearch search = dos.FindFirst(line, platform::kAttrArchive);
    const std::optional<platform::SearchRec> found = search.Next();
    if (!found) {
      batch.any_failed = true;  // a listed file that cannot be sent
      continue;
    }
    const std::string path = SendDirectory(line) + found->name;
    if (!held) {
      held = path;
    } else {
      batch.Send(path, false);
    }
  }
  if (!any_line) ends::ErrorBox(program, kEmptyText, kEmptyTitle);
  if (held) {
    batch.Send(*held, true);
  } else {
    batch.CloseWithoutFile(argument);
  }
  EndBatch(program, batch, drop_dtr);
}

}  // namespace mx::setup
