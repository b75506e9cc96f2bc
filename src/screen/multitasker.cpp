#include "screen/multitasker.h"

#include "platform/bios.h"

namespace mx::screen {
namespace {

using platform::Registers;

constexpr std::uint8_t kVideoInterrupt = 0x10;
constexpr std::uint8_t kSystemInterrupt = 0x15;
constexpr std::uint8_t kDosInterrupt = 0x21;
constexpr std::uint8_t kMultiplexInterrupt = 0x2F;
constexpr std::uint8_t kDoubleDosInterrupt = 0xFC;

// DESQview 2.26 is the first whose shadow-buffer calls behave.
constexpr std::uint16_t kDesqviewLowestVersion = 0x0226;
constexpr std::uint8_t kMonochromeMode = 7;
constexpr std::uint16_t kMonochromeSegment = 0xB000;
constexpr std::uint16_t kColourSegment = 0xB800;
// The refresh request at start-up covers one character at this offset.
constexpr std::uint16_t kRefreshOffset = 0x0050;

}  // namespace

bool DesqviewInstalled(platform::Bios& bios) {
  // A DOS without DESQview takes this as "set date" with a bad date and
  // answers AL 0xFF.
  Registers regs;
  regs.ax = 0x2B01;
  regs.cx = 0x4445;  // "DE"
  regs.dx = 0x5351;  // "SQ"
  bios.Intr(kDosInterrupt, regs);
  return regs.al() != 0xFF && regs.bx >= kDesqviewLowestVersion;
}

bool TopviewInstalled(platform::Bios& bios) {
  Registers regs;
  regs.ax = 0x1022;
  regs.bx = 0;
  bios.Intr(kSystemInterrupt, regs);
  return regs.bx != 0;
}

bool DoubleDosInstalled(platform::Bios& bios) {
  Registers regs;
  regs.ax = 0xF400;
  bios.Intr(kDosInterrupt, regs);
  return regs.al() == 1 || regs.al() == 2;
}

bool WindowsEnhanced(platform::Bios& bios) {
  Registers regs;
  regs.ax = 0x1600;
  bios.Intr(kMultiplexInterrupt, regs);
  return regs.al() != 0x00 && regs.al() != 0x80;
}

std::uint16_t ShadowSegment(platform::Bios& bios) {
  Registers mode;
  mode.set_ah(0x0F);
  bios.Intr(kVideoInterrupt, mode);

  Registers regs;
  regs.set_ah(0xFE);
  regs.es = mode.al() == kMonochromeMode ? kMonochromeSegment : kColourSegment;
  regs.di = 0;
  bios.Intr(kVideoInterrupt, regs);
  return regs.es;
}

std::uint16_t DoubleDosScreen(platform::Bios& bios) {
  Registers regs;
  bios.Intr(kDoubleDosInterrupt, regs);
  return regs.es;
}

std::uint16_t MultitaskerVideoSeg(platform::Bios& bios, const MultitaskerFlags& flags) {
  if (flags.DesqviewPresent || flags.TopviewPresent) return ShadowSegment(bios);
  if (flags.DoubleDosPresent) return DoubleDosScreen(bios);
  return 0;
}

void UpdateShadow(platform::Bios& bios, std::uint16_t count, std::uint16_t segment,
                  std::uint16_t offset) {
  Registers regs;
  regs.set_ah(0xFF);
  regs.cx = count;
  regs.es = segment;
  regs.di = offset;
  bios.Intr(kVideoInterrupt, regs);
}

MultitaskerFlags DetectMultitasker(platform::Bios& bios) {
  MultitaskerFlags flags;
  if (DesqviewInstalled(bios)) {
    flags.DesqviewPresent = true;
  } else if (TopviewInstalled(bios)) {
    flags.TopviewPresent = true;
  } else if (DoubleDosInstalled(bios)) {
    flags.DoubleDosPresent = true;
  } else if (WindowsEnhanced(bios)) {
    flags.WindowsPresent = true;
  } else {
    flags.MultitaskerPresent = false;
  }
  return flags;
}

std::string MultitaskerName(const MultitaskerFlags& flags) {
  // The last name that applies stays; "Detected    " is always replaced by
  // the environment's own name, as the flag is never set alone.
  std::string name = "Non Detected";
  if (flags.MultitaskerPresent) name = "Detected    ";
  if (flags.DesqviewPresent) name = "DESQview    ";
  if (flags.TopviewPresent) name = "Top/DESQview";
  if (flags.DoubleDosPresent) name = "DoubleDOS   ";
  if (flags.WindowsPresent) name = "Windows/386 ";
  return name;
}

std::string MultitaskerStartup(platform::Bios& bios) {
  const MultitaskerFlags flags = DetectMultitasker(bios);
  std::string name = MultitaskerName(flags);
  if (name != "Non Detected") {
    // Under Windows the segment is 0 and the request is made all the same.
    UpdateShadow(bios, 1, MultitaskerVideoSeg(bios, flags), kRefreshOffset);
  }
  return name;
}

}  // namespace mx::screen
