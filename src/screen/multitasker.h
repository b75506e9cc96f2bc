// Detection of a DOS multitasking environment (DESQview, a TopView-compatible
// one, DoubleDOS, Windows in 386 enhanced mode), its name for the status
// screen, and the one screen-update notification passed to it at start-up.
// Everything goes through software-interrupt calls; where nothing answers
// them (Linux) the name is "Non Detected" and no video call is made.
#pragma once

#include <cstdint>
#include <string>

namespace mx::platform {
class Bios;
}

namespace mx::screen {

struct MultitaskerFlags {
  bool MultitaskerPresent = true;
  bool DesqviewPresent = false;
  bool TopviewPresent = false;
  bool DoubleDosPresent = false;
  bool WindowsPresent = false;
};

// Interrupt 0x21, AX 0x2B01, CX 0x4445, DX 0x5351: AL not 0xFF and version
// BX at least 2.38.
bool DesqviewInstalled(platform::Bios& bios);
// Interrupt 0x15, AX 0x1022, BX 0: BX not 0 on return.
bool TopviewInstalled(platform::Bios& bios);
// Interrupt 0x21, AX 0xF400: AL 1 or 2 on return.
bool DoubleDosInstalled(platform::Bios& bios);
// Interrupt 0x2F, AX 0x1600: AL neither 0x00 nor 0x80 on return.
bool WindowsEnhanced(platform::Bios& bios);

// The environment's shadow buffer for the screen (video mode, then
// interrupt 0x10 AH 0xFE with ES at the mode's video segment, DI 0).
std::uint16_t ShadowSegment(platform::Bios& bios);
// DoubleDOS's screen segment (interrupt 0xFC).
std::uint16_t DoubleDosScreen(platform::Bios& bios);
// The video segment of the environment found, or 0.
std::uint16_t MultitaskerVideoSeg(platform::Bios& bios, const MultitaskerFlags& flags);
// The environment's screen-update call for count characters of the shadow
// buffer from segment:offset.
void UpdateShadow(platform::Bios& bios, std::uint16_t count, std::uint16_t segment,
                  std::uint16_t offset);

// The tests in order; the first that answers wins.
MultitaskerFlags DetectMultitasker(platform::Bios& bios);
// One of "Non Detected", "DESQview    ", "Top/DESQview", "DoubleDOS   ",
// "Windows/386 " (12 characters each).
std::string MultitaskerName(const MultitaskerFlags& flags);

// Start-up: detection, naming, and the one refresh request when an
// environment was found. Returns the name for RunSettings::MultitaskerName.
std::string MultitaskerStartup(platform::Bios& bios);

}  // namespace mx::screen
