// Draws a small screen on its controlling terminal, reads keys until 'q' and
// ends; the screen kit's pseudo-terminal test checks what the terminal got.
// After the screen kit has put the terminal back, it prints the keys it read
// and the terminal's echo and line modes. With the argument "signals" it
// takes termination signals as Morvex does.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "signals") mx::platform::InstallTerminationSignals();
  using mx::platform::CrtConfig;
  using mx::platform::CursorShape;
  mx::platform::RealClock clock;
  mx::platform::PlatformConfig config;
  config.crt.output = CrtConfig::Output::kTerminal;
  std::string keys;
  {
    mx::platform::Platform platform(clock, std::move(config));
    mx::platform::Crt& crt = platform.crt;
    crt.TextColor(14);
    crt.TextBackground(1);
    crt.GotoXY(3, 2);
    crt.Write("\xC9\xCD\xCD\xBB");
    crt.GotoXY(3, 3);
    crt.Write("\xBA\xB0\xB1\xB2\xDB\xBA");
    crt.GotoXY(3, 4);
    crt.Write("\xC8\xCD\xCD\xBC");
    crt.TextColor(31);
    crt.GotoXY(3, 5);
    crt.Write("Blink");
    crt.SetCursorShape(CursorShape::kHidden);
    crt.TextColor(7);
    crt.TextBackground(0);
    crt.Window(1, 10, 80, 12);
    crt.Write("Keys:");
    for (;;) {
      const int key = crt.ReadKey();
      keys += " " + std::to_string(key);
      crt.Write(" (" + std::to_string(key) + ")");
      if (key == 'q') break;
    }
    crt.Write(" Bye");
  }  // the platform ends: last frame, terminal put back
  termios modes{};
  tcgetattr(STDIN_FILENO, &modes);
  std::printf("KEYS%s\nECHO=%d ICANON=%d\n", keys.c_str(), (modes.c_lflag & ECHO) ? 1 : 0,
              (modes.c_lflag & ICANON) ? 1 : 0);
  return 0;
}
