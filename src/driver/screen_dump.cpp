#include "driver/screen_dump.h"

#include <cstdio>
#include <fstream>

#include "platform/crt.h"

namespace mx::driver {
namespace {

void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace

std::string ScreenDumpText(const platform::Crt& crt) {
  std::string out;
  for (int y = 1; y <= platform::kScreenRows; ++y) {
    for (int x = 1; x <= platform::kScreenColumns; ++x) {
      AppendUtf8(out, platform::Cp437ToUnicode(crt.CellAt(x, y).ch));
    }
    out += '\n';
  }
  out += "cursor " + std::to_string(crt.WindowLeft() + crt.WhereX() - 1) + " " +
         std::to_string(crt.WindowTop() + crt.WhereY() - 1) + "\n";
  for (int y = 1; y <= platform::kScreenRows; ++y) {
    for (int x = 1; x <= platform::kScreenColumns; ++x) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", crt.AttrAt(x, y));
      out += hex;
    }
    out += '\n';
  }
  return out;
}

bool WriteScreenDump(const platform::Crt& crt, const std::string& host_path) {
  std::ofstream file(host_path, std::ios::binary | std::ios::trunc);
  file << ScreenDumpText(crt);
  return static_cast<bool>(file);
}

}  // namespace mx::driver
