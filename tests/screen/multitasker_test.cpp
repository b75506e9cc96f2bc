/*
 * Tests MultitaskerStartup, ShadowSegment and MultitaskerName against a Bios whose interrupt
 * services are faked by Environment. Environment installs handlers for interrupts 0x21, 0x15,
 * 0x2F, 0x10 and 0xFC that answer only the calls it was set up for. The Bios records every call
 * with its input registers, so the tests check the returned name, the order of the probes, and the
 * final video refresh request with the segment it was handed. VideoCalls keeps only the video
 * calls, which appear only when something was detected.
 */
#include "screen/multitasker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/platform.h"

namespace mx::screen {
namespace {

using platform::Bios;
using platform::Registers;

// What a resident environment answers to the detection calls; an empty
// answer leaves the registers as they were, as on a PC where nobody hooks
// that call.
struct Environment {
  // DESQview answers only when CX and DX also hold the values tested in Install.
  std::optional<std::uint8_t> desqview_al{};  // interrupt 0x21 AX 0x2B01
  std::uint16_t desqview_bx = 0;
  std::optional<std::uint16_t> topview_bx{};   // interrupt 0x15 AX 0x1022
  std::optional<std::uint8_t> doubledos_al{};  // interrupt 0x21 AX 0xF400
  std::optional<std::uint8_t> windows_al{};    // interrupt 0x2F AX 0x1600
  std::uint8_t video_mode = 3;                 // interrupt 0x10 AH 0x0F
  std::uint16_t shadow_segment = 0x5000;       // interrupt 0x10 AH 0xFE
  std::uint16_t doubledos_segment = 0x6000;    // interrupt 0xFC

  void Install(Bios& bios) const {
    // Each lambda captures this copy by value, so the handlers hold their own answers after
    // Install returns.
    const Environment env = *this;
    bios.InstallService(0x21, [env](Registers& r) {
      if (r.ax == 0x2B01 && r.cx == 0x4445 && r.dx == 0x5351 && env.desqview_al) {
        r.set_al(*env.desqview_al);
        r.bx = env.desqview_bx;
      } else if (r.ax == 0xF400 && env.doubledos_al) {
        r.set_al(*env.doubledos_al);
      }
    });
    bios.InstallService(0x15, [env](Registers& r) {
      if (r.ax == 0x1022 && env.topview_bx) r.bx = *env.topview_bx;
    });
    bios.InstallService(0x2F, [env](Registers& r) {
      if (r.ax == 0x1600 && env.windows_al) r.set_al(*env.windows_al);
    });
    bios.InstallService(0x10, [env](Registers& r) {
      if (r.ah() == 0x0F) r.set_al(env.video_mode);
      // The shadow buffer call answers only for the segment it was given.
      if (r.ah() == 0xFE && r.es == (env.video_mode == 7 ? 0xB000 : 0xB800) && r.di == 0) {
        r.es = env.shadow_segment;
      }
    });
    // Interrupt 0xFC answers unconditionally with the DoubleDOS segment.
    bios.InstallService(0xFC, [env](Registers& r) { r.es = env.doubledos_segment; });
  }
};

std::vector<Bios::Call> VideoCalls(const Bios& bios) {
  std::vector<Bios::Call> video;
  for (const Bios::Call& call : bios.calls()) {
    if (call.number == 0x10 || call.number == 0xFC) video.push_back(call);
  }
  return video;
}

struct DetectionCase {
  const char* what;
  Environment env;
  const char* name;
  // The segment handed to the refresh request; nullopt: no video call.
  std::optional<std::uint16_t> refresh_segment;
};

// Probes run in the order DESQview, TopView, DoubleDOS, Windows, and the first that answers wins.
// DESQview is refused when AL is 0xFF or BX is 0x0225, and accepted at 0x0226 and 0x0300.
// DoubleDOS is taken for AL 1 or 2 but not 3. Windows is taken for AL 0x03 but not 0x00 or 0x80.
// The refresh segment is the shadow segment (0x5000) for DESQview or TopView, the 0xFC segment
// (0x6000) for DoubleDOS, and 0 for Windows.
TEST(Multitasker, DetectionOrderVersionAndAlRules) {
  const DetectionCase cases[] = {
      {"nothing answers", {}, "Non Detected", std::nullopt},
      {"DESQview 2.26", {.desqview_al = 0x00, .desqview_bx = 0x0226}, "DESQview    ", 0x5000},
      {"DESQview 2.25 is too old",
       {.desqview_al = 0x00, .desqview_bx = 0x0225},
       "Non Detected",
       std::nullopt},
      {"DESQview 2.25, then TopView answers",
       {.desqview_al = 0x00, .desqview_bx = 0x0225, .topview_bx = 0x0001},
       "Top/DESQview",
       0x5000},
      {"AL 0xFF is no DESQview whatever BX says",
       {.desqview_al = 0xFF, .desqview_bx = 0x0300},
       "Non Detected",
       std::nullopt},
      {"DESQview wins over TopView",
       {.desqview_al = 0x00, .desqview_bx = 0x0300, .topview_bx = 0x0001},
       "DESQview    ",
       0x5000},
      {"TopView wins over DoubleDOS",
       {.topview_bx = 0x0001, .doubledos_al = 1},
       "Top/DESQview",
       0x5000},
      {"DoubleDOS AL 1", {.doubledos_al = 1}, "DoubleDOS   ", 0x6000},
      {"DoubleDOS AL 2", {.doubledos_al = 2}, "DoubleDOS   ", 0x6000},
      {"DoubleDOS AL 3 is not found", {.doubledos_al = 3}, "Non Detected", std::nullopt},
      {"DoubleDOS wins over Windows",
       {.doubledos_al = 2, .windows_al = 0x03},
       "DoubleDOS   ",
       0x6000},
      {"Windows AL 0x03", {.windows_al = 0x03}, "Windows/386 ", 0x0000},
      {"Windows AL 0x80 is not found", {.windows_al = 0x80}, "Non Detected", std::nullopt},
      {"Windows AL 0x00 is not found", {.windows_al = 0x00}, "Non Detected", std::nullopt},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bios bios;
    c.env.Install(bios);
    EXPECT_EQ(MultitaskerStartup(bios), c.name);

    const std::vector<Bios::Call> video = VideoCalls(bios);
    if (!c.refresh_segment) {
      EXPECT_TRUE(video.empty());
      continue;
    }
    ASSERT_FALSE(video.empty());
    // The refresh request is the last video call, after any shadow or DoubleDOS segment queries.
    const Bios::Call& refresh = video.back();
    EXPECT_EQ(refresh.number, 0x10);
    EXPECT_EQ(refresh.in.ah(), 0xFF);
    EXPECT_EQ(refresh.in.cx, 1);
    EXPECT_EQ(refresh.in.es, *c.refresh_segment);
    EXPECT_EQ(refresh.in.di, 0x0050);
    // Only the refresh request itself goes to the video BIOS under Windows.
    if (std::string(c.name) == "Windows/386 ") {
      EXPECT_EQ(video.size(), 1u);
    }
  }
}

TEST(Multitasker, NothingAnswersOnThisPlatform) {
  // The platform's own services: none answers, so no video call follows.
  platform::VirtualClock clock;
  platform::Platform platform(clock);
  Bios& bios = platform.bios;
  EXPECT_EQ(MultitaskerStartup(bios), "Non Detected");
  // With nothing hooked, exactly the four probes run, in this order, and no video call follows.
  ASSERT_EQ(bios.calls().size(), 4u);
  EXPECT_EQ(bios.calls()[0].number, 0x21);
  EXPECT_EQ(bios.calls()[0].in.ax, 0x2B01);
  EXPECT_EQ(bios.calls()[0].in.cx, 0x4445);
  EXPECT_EQ(bios.calls()[0].in.dx, 0x5351);
  EXPECT_EQ(bios.calls()[1].number, 0x15);
  EXPECT_EQ(bios.calls()[1].in.ax, 0x1022);
  // The TopView probe goes out with BX cleared, so an unhooked call reads as not found.
  EXPECT_EQ(bios.calls()[1].in.bx, 0);
  EXPECT_EQ(bios.calls()[2].number, 0x21);
  EXPECT_EQ(bios.calls()[2].in.ax, 0xF400);
  EXPECT_EQ(bios.calls()[3].number, 0x2F);
  EXPECT_EQ(bios.calls()[3].in.ax, 0x1600);
}

TEST(Multitasker, ShadowSegmentAsksAtTheVideoModesSegment) {
  // Mode 7 takes the monochrome segment and mode 3 the colour segment, which the fake checks
  // before it answers.
  for (std::uint8_t mode : {std::uint8_t{3}, std::uint8_t{7}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Bios bios;
    Environment env{
        .desqview_al = 0, .desqview_bx = 0x0226, .video_mode = mode, .shadow_segment = 0x4321};
    env.Install(bios);
    EXPECT_EQ(ShadowSegment(bios), 0x4321);
    const std::vector<Bios::Call> video = VideoCalls(bios);
    // ShadowSegment asks for the video mode first, then makes the shadow request at that mode's
    // segment.
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].in.ah(), 0x0F);
    EXPECT_EQ(video[1].in.ah(), 0xFE);
    EXPECT_EQ(video[1].in.es, mode == 7 ? 0xB000 : 0xB800);
    EXPECT_EQ(video[1].in.di, 0);
  }
}

TEST(Multitasker, NameKeepsTheLastThatApplies) {
  MultitaskerFlags flags;
  // Default flags give the generic name; each name is padded to 12 characters.
  EXPECT_EQ(MultitaskerName(flags), "Detected    ");
  flags.MultitaskerPresent = false;
  EXPECT_EQ(MultitaskerName(flags), "Non Detected");
  flags.DesqviewPresent = true;
  EXPECT_EQ(MultitaskerName(flags), "DESQview    ");
  flags.WindowsPresent = true;
  // With both DESQview and Windows set, the later check wins, so Windows is reported.
  EXPECT_EQ(MultitaskerName(flags), "Windows/386 ");
}

}  // namespace
}  // namespace mx::screen
