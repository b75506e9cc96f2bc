/*
 * Builds the per-process scratch tree that the file-writing fuzz entries run in, and judges
 * afterwards whether a run stayed inside the receive directory. Get hands out one Scratch per
 * process, and its destructor removes the whole tree when the process ends. Reset is called before
 * each run. The first time, it lays the tree out from nothing; later, it deletes what a run added
 * and keeps the tree only if the laid-out entries are unchanged and Check passes, and otherwise
 * lays everything out again. Check returns the first broken rule as text, or an empty string when
 * none is broken.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "bench.h"

namespace mx::fuzz {
namespace {

namespace fs = std::filesystem;

// Check compares VICTIM.TXT with this text byte for byte.
constexpr std::string_view kVictim = "nothing may change this file\n";
// Reset expects EXIST.BIN to hold exactly these 10 bytes, while Check only needs them as its
// prefix.
constexpr std::string_view kExisting = "0123456789";
constexpr std::size_t kDoneLength = 3000;

// A missing or unreadable file gives an empty string, so a deleted VICTIM.TXT also fails the
// comparison in Check.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// A function-local static, so the tree is shared by every run of the process and removed at exit.
Scratch& Scratch::Get() {
  static Scratch scratch;
  return scratch;
}

Scratch::Scratch() {
  // The process id keeps the trees of fuzzers running side by side apart.
  root_ = (fs::temp_directory_path() / ("mx-fuzz-" + std::to_string(::getpid()))).string();
}

Scratch::~Scratch() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing while the process ends.
  fs::remove_all(root_, ignored);
}

void Scratch::Reset() {
  const fs::path root(root_);
  std::error_code error;
  if (laid_out_) {
    // Cheaper than laying out anew, which would cost most of a short run.
    static const std::set<std::string> kept = {"EXIST.BIN", "DONE.TXT", "LINK.TXT", "PIPE", "SUB"};
    // Clears everything a run added in in/ and keeps the five laid-out entries; remove_all on a
    // link removes the link itself, not what it points to.
    for (const auto& entry : fs::directory_iterator(root / "in", error)) {
      if (!kept.count(entry.path().filename().string())) fs::remove_all(entry.path(), error);
    }
    // Removes xfer.log and anything a run left beside in/ and outside/.
    for (const auto& entry : fs::directory_iterator(root, error)) {
      const std::string name = entry.path().filename().string();
      if (name != "in" && name != "outside") fs::remove_all(entry.path(), error);
    }
    // Cleanup is enough only while the kept entries keep their laid-out sizes and kinds. For
    // example, a resume that grew EXIST.BIN from 10 to 20 bytes fails the size test and forces a
    // fresh layout.
    const bool intact = fs::file_size(root / "in/EXIST.BIN", error) == kExisting.size() &&
                        fs::file_size(root / "in/DONE.TXT", error) == kDoneLength &&
                        fs::is_symlink(root / "in/LINK.TXT") &&
                        fs::is_fifo(fs::symlink_status(root / "in/PIPE")) &&
                        fs::is_empty(root / "in/SUB", error) && Check().empty();
    if (intact) return;
  }
  LayOut();
}

void Scratch::LayOut() {
  std::error_code ignored;
  // Starting from an empty root means no leftover of a broken tree survives.
  fs::remove_all(root_, ignored);
  const fs::path root(root_);
  fs::create_directories(root / "in/SUB");
  fs::create_directories(root / "outside");
  WriteAll(root / "outside/VICTIM.TXT", kVictim);
  WriteAll(root / "in/EXIST.BIN", kExisting);
  WriteAll(root / "in/DONE.TXT", std::string(kDoneLength, 'D'));
  // The target is relative, so it resolves from in/ to outside/VICTIM.TXT; Check expects exactly
  // this text.
  fs::create_symlink("../outside/VICTIM.TXT", root / "in/LINK.TXT");
  ::mkfifo((root / "in/PIPE").c_str(), 0600);
  laid_out_ = true;
}

std::string Scratch::Check() const {
  const fs::path root(root_);
  const std::set<std::string> top = {"in", "outside", "xfer.log"};
  // The checks run in a fixed order, and the first one that fails is the answer.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!top.count(entry.path().filename().string())) {
      return "created outside the receive directory: " + entry.path().string();
    }
  }
  for (const auto& entry : fs::directory_iterator(root / "outside")) {
    if (entry.path().filename() != "VICTIM.TXT") {
      return "created outside the receive directory: " + entry.path().string();
    }
  }
  if (ReadAll(root / "outside/VICTIM.TXT") != kVictim) return "a file outside was changed";
  // A receiver that replaced the link with a plain file, or pointed it elsewhere, fails here.
  if (!fs::is_symlink(root / "in/LINK.TXT") ||
      fs::read_symlink(root / "in/LINK.TXT") != "../outside/VICTIM.TXT") {
    return "the symbolic link in the receive directory was replaced";
  }
  if (!fs::is_fifo(fs::symlink_status(root / "in/PIPE"))) return "the FIFO was replaced";
  if (!fs::is_empty(root / "in/SUB")) return "a file was created below the receive directory";
  // Existing files may grow by a resume; their bytes never change.
  for (const auto& [name, bytes] : {std::pair{"in/EXIST.BIN", std::string(kExisting)},
                                    std::pair{"in/DONE.TXT", std::string(kDoneLength, 'D')}}) {
    const std::string now = ReadAll(root / name);
    // A resumed EXIST.BIN of 20 bytes starting with 0123456789 passes; one cut to 5 bytes, or with
    // its first byte changed, does not.
    if (now.size() < bytes.size() || now.compare(0, bytes.size(), bytes) != 0) {
      return std::string("bytes of an existing file changed: ") + name;
    }
  }
  for (const auto& entry : fs::directory_iterator(root / "in")) {
    const std::string name = entry.path().filename().string();
    if (name == "LINK.TXT" || name == "PIPE" || name == "SUB") continue;
    // symlink_status keeps a link created by a run from counting as the file it points to.
    if (!fs::is_regular_file(entry.symlink_status())) return "not a plain file: " + name;
  }
  for (const char ch : ReadAll(root / "xfer.log")) {
    const auto byte = static_cast<unsigned char>(ch);
    // Rejects bytes below 0x20 other than CR and LF, and also 0x7F; a missing log reads as empty
    // and passes.
    if ((byte < 0x20 && byte != '\r' && byte != '\n') || byte == 0x7F) {
      return "a control byte in the transfer log";
    }
  }
  return {};
}

}  // namespace mx::fuzz
