/*
 * Renders the Crt's whole screen as text: each cell's character converted from code page 437 to
 * UTF-8, the cursor position, then each cell's attribute as two hex digits. WriteScreenDump puts
 * this text in a host file.
 */
#include "driver/screen_dump.h"

#include <cstdio>
#include <fstream>

#include "platform/crt.h"

namespace mx::driver {

std::string ScreenDumpText(const platform::Crt& crt) {
  std::string out;
  for (int y = 1; y <= platform::kScreenRows; ++y) {
    for (int x = 1; x <= platform::kScreenColumns; ++x) {
      platform::AppendUtf8(out, platform::Cp437ToUnicode(crt.CellAt(x, y).ch));
    }
    out += '\n';
  }
  // WhereX and WhereY count from the window's corner, so a window at column 5 with WhereX 3 gives
  // screen column 7.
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
  // The file is truncated; the stream's state after writing reports a failed open or write.
  std::ofstream file(host_path, std::ios::binary | std::ios::trunc);
  file << ScreenDumpText(crt);
  return static_cast<bool>(file);
}

}  // namespace mx::driver
