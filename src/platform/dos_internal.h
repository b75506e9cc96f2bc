// Helpers shared by the dos_*.cpp files; not part of the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mx::platform::dos_internal {

bool EqualNoCase(std::string_view a, std::string_view b);
bool Exists(const std::string& path);
std::string FindComponent(const std::string& dir, const std::string& name);
int CountNoCase(const std::string& dir, std::string_view name);
std::optional<std::uint64_t> FreeBytes(const std::string& host_path);

struct Heap {
  std::uint64_t total_free = 0;
  std::uint64_t largest_block = 0;
};
Heap HeapFigures();

}  // namespace mx::platform::dos_internal
