// Small drawing steps the status screen and the progress bar share.
#pragma once

#include <string_view>

#include "platform/crt.h"

namespace mx::screen {

inline void Colours(platform::Crt& crt, int foreground, int background) {
  crt.TextColor(foreground);
  crt.TextBackground(background);
}

inline void PutAt(platform::Crt& crt, int x, int y, std::string_view text) {
  crt.GotoXY(x, y);
  crt.Write(text);
}

}  // namespace mx::screen
