// Dos: command line, environment, DOS path mapping, exit steps and heap
// figures. Files, search and dates live in dos_files.cpp, dos_search.cpp and
// dos_date.cpp.
#include "platform/dos.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>

#include "platform/dos_internal.h"

extern char** environ;

namespace mx::platform {

Dos::Dos(Platform& platform, DosConfig config) : platform_(platform), config_(std::move(config)) {
  (void)platform_;
}

Dos::~Dos() = default;

int Dos::ParamCount() const {
  return static_cast<int>(config_.params.size());
}

std::string Dos::ParamStr(int index) const {
  if (index == 0) return config_.program;
  if (index < 0 || index > ParamCount()) return {};
  return config_.params[static_cast<std::size_t>(index - 1)];
}

std::string Dos::GetEnv(std::string_view name) const {
  if (config_.env) {
    auto it = config_.env->find(std::string(name));
    return it == config_.env->end() ? std::string() : it->second;
  }
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  return value ? std::string(value) : std::string();
}

bool Dos::HasEnv(std::string_view name) const {
  if (config_.env) return config_.env->count(std::string(name)) != 0;
  const std::string key(name);
  return std::getenv(key.c_str()) != nullptr;
}

void Dos::SetEnv(const std::string& name, const std::string& value) {
  if (!config_.env) {
    // Take a copy of the process environment so that a change stays within
    // this program's own view and never leaks into the process.
    std::map<std::string, std::string> copy;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      copy.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    config_.env = std::move(copy);
  }
  (*config_.env)[name] = value;
}

namespace dos_internal {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of directory `dir` named `name`: the exact name when it exists,
// else the single entry that matches without regard to case, else the name
// as given (so a new file is created with the name the caller wrote).
std::string FindComponent(const std::string& dir, const std::string& name) {
  const std::string exact = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
  if (name == "." || name == ".." || Exists(exact)) return name;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return name;
  std::string found;
  int matches = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (EqualNoCase(entry_name, name)) {
      found = std::string(entry_name);
      ++matches;
    }
  }
  ::closedir(d);
  return matches == 1 ? found : name;
}

// The entries of directory `dir` that equal name without regard to case.
int CountNoCase(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  int matches = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (EqualNoCase(entry_name, name)) ++matches;
  }
  ::closedir(d);
  return matches;
}

}  // namespace dos_internal

std::optional<std::string> Dos::HostPath(std::string_view dos_path) const {
  if (dos_path.empty() || dos_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string base;  // "" is the process's current directory
  std::string_view rest = dos_path;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    const std::string root = GetEnv(std::string("MXDRIVE_") + letter);
    if (root.empty()) return std::nullopt;
    base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    rest.remove_prefix(2);
  } else if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
    base = "/";
  }
  std::string path = base;
  std::size_t start = 0;
  bool exists = true;  // whether every component so far exists
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string component(rest.substr(start, end - start));
    start = end + 1;
    if (component.empty()) continue;
    const std::string name = exists ? dos_internal::FindComponent(path, component) : component;
    if (path.empty()) {
      path = name;
    } else if (path == "/") {
      path += name;
    } else {
      path += "/" + name;
    }
    if (exists) exists = dos_internal::Exists(path);
  }
  if (path.empty()) path = ".";
  return path;
}

bool Dos::CanOpenReadWrite(std::string_view dos_path) const {
  const auto host = HostPath(dos_path);
  if (!host) return false;
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

bool Dos::IsRegularFile(std::string_view dos_path) const {
  const auto host = HostPath(dos_path);
  if (!host) return false;
  struct stat st {};
  return ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<PathEntry> Dos::Entry(std::string_view dos_path, bool follow_links) const {
  const auto host = HostPath(dos_path);
  if (!host) return std::nullopt;
  PathEntry entry;
  entry.host = *host;
  struct stat st {};
  const int found = follow_links ? ::stat(host->c_str(), &st) : ::lstat(host->c_str(), &st);
  if (found == 0) {
    entry.exists = true;
    entry.regular = S_ISREG(st.st_mode);
    if (entry.regular) entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.time = DosDateTimeFromUnix(st.st_mtime);
    return entry;
  }
  // HostPath keeps the name as given when several entries match it without
  // regard to case: the name then means none of them.
  const auto slash = host->find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? std::string() : (slash == 0 ? "/" : host->substr(0, slash));
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(*host)
                                    : std::string_view(*host).substr(slash + 1);
  entry.ambiguous = dos_internal::CountNoCase(dir, last) > 1;
  return entry;
}

std::optional<std::uint64_t> Dos::DiskFree(std::string_view dos_path) const {
  const auto host = HostPath(dos_path);
  if (!host) return std::nullopt;
  return dos_internal::FreeBytes(*host);
}

void Dos::AddExitStep(std::function<void()> step) {
  exit_steps_.push_back(std::move(step));
}

void Dos::Exit(int level) {
  exit_level_ = level;
  throw ProgramExit{level};
}

int Dos::RunExitSteps(int level) {
  exit_level_ = level;
  std::exception_ptr fault;
  while (!exit_steps_.empty()) {
    // Taken off the list before it runs, so that each step runs at most once
    // even when it ends the program again.
    std::function<void()> step = std::move(exit_steps_.back());
    exit_steps_.pop_back();
    try {
      if (step) step();
    } catch (const ProgramExit& again) {
      exit_level_ = again.level;
    } catch (...) {
      // The remaining steps (closing the port, restoring the screen) must
      // run however one step fails; the first fault goes on to main after.
      if (!fault) fault = std::current_exception();
    }
  }
  if (fault) std::rethrow_exception(fault);
  return exit_level_;
}

std::uint64_t Dos::MemAvail() const {
  return dos_internal::HeapFigures().total_free;
}

std::uint64_t Dos::MaxAvail() const {
  return dos_internal::HeapFigures().largest_block;
}

}  // namespace mx::platform
