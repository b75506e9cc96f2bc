// Directory search with DOS wildcards and attributes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/dos.h"
#include "platform/dos_internal.h"

namespace mx::platform {

namespace {

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// One part (name or extension). "?" matches one character, or nothing at the
// end of the part (DOS pads names with blanks that "?" matches); "*" matches
// any run of characters. Decided by a table of suffix matches, one row of
// text positions per pattern position, so a pattern full of "*" costs
// pattern length x text length steps instead of trying every split.
bool PartMatches(std::string_view pattern, std::string_view text) {
  const std::size_t length = text.size();
  // next[j]: pattern from position i + 1 matches text from j; row[j]: from i.
  std::vector<char> next(length + 1, 0), row(length + 1, 0);
  next[length] = 1;  // the empty pattern matches the empty text only
  for (std::size_t i = pattern.size(); i-- > 0;) {
    const char p = pattern[i];
    for (std::size_t j = length + 1; j-- > 0;) {
      const bool at_end = j == length;
      if (p == '*') {
        row[j] = next[j] || (!at_end && row[j + 1]);
      } else if (p == '?') {
        row[j] = at_end ? next[j] : next[j + 1];
      } else {
        row[j] = !at_end && Lower(p) == Lower(text[j]) && next[j + 1];
      }
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

// Splits "NAME.EXT" at its last dot; a name without a dot has no extension.
std::pair<std::string_view, std::string_view> SplitName(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool DosNameMatches(std::string_view pattern, std::string_view name) {
  if (pattern == "*" || pattern == "*.*") return true;
  const auto [pattern_name, pattern_ext] = SplitName(pattern);
  const auto [name_name, name_ext] = SplitName(name);
  return PartMatches(pattern_name, name_name) && PartMatches(pattern_ext, name_ext);
}

std::optional<SearchRec> DosSearch::Next() {
  if (position_ >= matches_.size()) return std::nullopt;
  return matches_[position_++];
}

DosSearch Dos::FindFirst(std::string_view dos_pattern, std::uint8_t attr) {
  DosSearch search;
  const auto split = dos_pattern.find_last_of("\\/:");
  const std::string_view directory =
      split == std::string_view::npos ? std::string_view() : dos_pattern.substr(0, split + 1);
  const std::string_view pattern =
      split == std::string_view::npos ? dos_pattern : dos_pattern.substr(split + 1);
  if (pattern.empty()) return search;
  std::string host_dir = ".";
  if (!directory.empty()) {
    const auto host = HostPath(directory);
    if (!host) return search;
    host_dir = *host;
  }
  DIR* d = ::opendir(host_dir.c_str());
  if (!d) return search;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!DosNameMatches(pattern, name)) continue;
    struct stat st {};
    // Through a symbolic link, as opening would go; a dangling link is skipped.
    const std::string full = host_dir == "/" ? "/" + name : host_dir + "/" + name;
    if (::stat(full.c_str(), &st) != 0) continue;
    std::uint8_t found = 0;
    if (name.front() == '.') found |= kAttrHidden;
    if (S_ISREG(st.st_mode)) {
      found |= kAttrArchive;
    } else if (S_ISDIR(st.st_mode)) {
      found |= kAttrDirectory;
    } else {
      found |= kAttrSystem;  // devices, FIFOs and sockets
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) found |= kAttrReadOnly;
    // As in DOS, hidden, system and directory entries show only when the
    // search asks for them; plain files always do.
    const std::uint8_t special = found & (kAttrHidden | kAttrSystem | kAttrDirectory);
    if ((special & ~attr) != 0) continue;
    SearchRec rec;
    rec.name = name;
    rec.attr = found;
    rec.time = DosDateTimeFromUnix(st.st_mtime);
    rec.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    search.matches_.push_back(std::move(rec));
  }
  ::closedir(d);
  std::sort(search.matches_.begin(), search.matches_.end(),
            [](const SearchRec& a, const SearchRec& b) { return a.name < b.name; });
  return search;
}

}  // namespace mx::platform
