#include "setup/batch.h"

#include <filesystem>
#include <map>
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

// Far beyond any host path: a control file line is taken whole, since a
// path cut short names another file.
constexpr std::size_t kControlLineLength = 65536;

// A..Z for a..z, as the receiver turns every offered name.
std::string FoldedName(std::string_view path) {
  const auto separator = path.find_last_of(":/\\");
  std::string name(separator == std::string_view::npos ? path : path.substr(separator + 1));
  for (char& ch : name) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return name;
}

// The same file under two host paths (or the same path twice): offering it
// again is harmless, the receiver skips a file it has.
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ignored;
  return a == b || std::filesystem::equivalent(a, b, ignored);
}

bool HasWildcard(std::string_view argument) {
  const auto separator = argument.find_last_of(":/\\");
  const std::string_view name =
      separator == std::string_view::npos ? argument : argument.substr(separator + 1);
  return name.find_first_of("*?") != std::string_view::npos;
}

// One batch: the attempt counter with its limit, and whether any file of
// the batch was lost.
struct Batch {
  run::Program& program;
  bool limited = true;         // the command-line senders stop after the limit
  bool show_attempts = false;  // the single-argument sender shows each attempt
  std::int16_t limit = 10;
  std::int16_t attempt = 1;  // AttemptCounter
  bool any_failed = false;
  // The names the receiver was offered, as it stores them (upper case).
  // The names the receiver was offered, as it stores them (upper case), and
  // the host file each one came from.
  std::map<std::string, std::string> offered{};

  // Sets the counter back to 1 once it has reached the limit.
  void ResetAttemptsAtLimit() {
    if (attempt >= limit) attempt = 1;
  }

  // The send loop for one path: repeated while the receiver does not answer,
  // within the attempt limit. Returns the last result.
  int Send(const std::string& path, bool end_of_batch) {
    run::RunSettings& settings = program.settings;
    // The receiver stores every name in upper case: a second file whose name
    // folds to an earlier one's would be appended to it, or skipped.
    const std::string folded = FoldedName(path);
    const std::string host = program.platform.dos.HostPath(path).value_or(path);
    const auto earlier = offered.find(folded);
    if (earlier != offered.end() && !SameFile(earlier->second, host)) {
      return RefuseSameName(end_of_batch);
    }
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
      if (result == protocol::kSendOk || result == protocol::kSendSkipped) {
        offered.emplace(folded, host);
      }
      return result;
    }
  }

  // A file not sent because an earlier file of the batch had its name: it is
  // lost, and when it carried the end-of-batch mark the session is closed.
  int RefuseSameName(bool end_of_batch) {
    protocol::TransferContext& ctx = program.transfer;
    program.status.Message = "Morvex: Name already sent in this batch";
    if (ctx.FileCallback) ctx.FileCallback();
    if (end_of_batch) {
      ctx.Port = program.settings.PortHandle;
      ctx.TxPos = 0;
      if (ctx.Port != 0 && program.com.ComCarrier(ctx.Port)) protocol::EndSession(ctx);
    }
    if (ctx.ProgressCallback) ctx.ProgressCallback();
    program.settings.TransferOk = false;
    any_failed = true;
    return protocol::kSendCannotOpen;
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

// The file a name without wildcards names: the entry it resolves to as the
// file is opened (names may differ only in case on the host), unless that is
// not a plain file or is hidden (a dot name), as a directory search skips
// those.
std::optional<std::string> PlainNameMatch(run::Program& program, const std::string& argument) {
  const auto entry = program.platform.dos.Entry(argument, /*follow_links=*/true);
  if (!entry || !entry->regular) return std::nullopt;
  const auto slash = entry->host.find_last_of('/');
  const std::string name = slash == std::string::npos ? entry->host : entry->host.substr(slash + 1);
  if (name.empty() || name.front() == '.') return std::nullopt;
  return SendDirectory(argument) + name;
}

// The paths of every file matching the argument, in directory search order.
std::vector<std::string> Matches(run::Program& program, const std::string& argument) {
  std::vector<std::string> paths;
  if (!HasWildcard(argument)) {
    if (auto path = PlainNameMatch(program, argument)) paths.push_back(*path);
    return paths;
  }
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
    // A named file that was not sent; a wildcard that matches nothing loses
    // no file.
    if (paths.empty() && !HasWildcard(argument)) batch.any_failed = true;
    for (const std::string& path : paths) {
      batch.ResetAttemptsAtLimit();
      batch.Send(path, false);
    }
    return;
  }
  batch.SendHoldingFirst(paths, argument);
}

// The end of SendArgumentList and SendControlFile: level 0 when no file was
// lost, else level 1, so the calling software never believes that files
// arrived which did not. The transfer log stays as written either way: it
// names the files that went out.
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
  if (batch.any_failed) ends::FatalEnd(program, /*keep_log=*/true);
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
  const std::string head = line.substr(0, 3);
  return head == "Por" || head == "Bau" || head == "Log" || head == "Tim";
}

// An empty line that is only a stray CR or LF of a doubled or mixed line end
// (CR CR LF, LF CR, CR LF LF): skipped like control information. Only CR LF
// after CR LF (or at the start) is an empty line of its own.
bool IsStrayLineEnd(const std::string& line, platform::DosTextReader::LineEnd end,
                    platform::DosTextReader::LineEnd before) {
  using LineEnd = platform::DosTextReader::LineEnd;
  return line.empty() && (end == LineEnd::kCr || end == LineEnd::kLf ||
                          (end == LineEnd::kCrLf && before != LineEnd::kCrLf));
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
  program.settings.KeepLog = batch.any_failed;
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
  using LineEnd = platform::DosTextReader::LineEnd;
  LineEnd before = LineEnd::kCrLf;  // the start of the file counts as a line end
  while (!reader->Eof()) {
    std::string line;
    for (;;) {
      // Reading past the last line gives an empty line.
      LineEnd end = LineEnd::kNone;
      std::optional<std::string> next = reader->ReadLine(kControlLineLength, end);
      line = next.value_or("");
      const bool stray = next && IsStrayLineEnd(line, end, before);
      if (next) before = end;
      if (!next || !(stray || IsControlInformation(line))) break;
    }
    if (line.empty()) ends::ErrorBox(program, kEmptyText, kEmptyTitle);
    any_line = true;
    // A line names one file: a wildcard in it sends its first match only.
    const std::vector<std::string> matches = Matches(program, line);
    if (matches.empty()) {
      // A listed file that cannot be sent; a wildcard that matches nothing
      // loses no file.
      if (!HasWildcard(line)) batch.any_failed = true;
      continue;
    }
    const std::string path = matches.front();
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
