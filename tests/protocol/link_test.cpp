/*
 * Tests the link layer's reads, sends, key check, status-window painting and fatal abort against a
 * LinkHarness whose far end the test drives. Each test feeds bytes or keys, calls one link
 * function on h.ctx, then checks what reached the far end, the tick or millisecond clock, and the
 * screen. The flow-deadline test instead runs a NullModemPair on two threads, so flow bytes arrive
 * while a read is still waiting. Runs that must end the program are caught through ExitLevelOf,
 * which turns ProgramExit into its level.
 */
#include "protocol/link.h"

#include <gtest/gtest.h>

#include "link_test_harness.h"
#include "protocol/wire.h"

namespace mx::protocol {
namespace {

using testing::Bytes;
using testing::LinkHarness;

// Bytes already in the receive ring are still handed out after carrier loss; the carrier state is
// reported only once the ring is empty.
TEST(LinkRead, ByteInTheRingIsReturnedAfterTheCarrierWentOff) {
  LinkHarness h;
  h.Feed("ab");
  h.DropCarrier();
  ASSERT_FALSE(h.card.com.ComCarrier(h.ctx.Port));
  EXPECT_EQ(ReadByteTimed(h.ctx, 2), 'a');
  EXPECT_EQ(ReadByte(h.ctx), 'b');
  // The ring is empty now, so both the plain and the timed read report the lost carrier rather
  // than waiting.
  EXPECT_EQ(ReadByte(h.ctx), LinkNoCarrier);
  EXPECT_EQ(ReadByteTimed(h.ctx, 2), LinkNoCarrier);
  // The flow-skipping read tests the carrier after taking the byte: a byte
  // taken while the carrier is off is lost.
  h.Feed("c");
  EXPECT_EQ(ReadByteSkipFlow(h.ctx), LinkNoCarrier);
  // The 'c' was taken out of the ring and discarded, not left for a later read.
  EXPECT_FALSE(h.card.com.ComByteReady(h.ctx.Port));
}

TEST(LinkRead, TimeoutComesOneTickAfterTheDeadline) {
  LinkHarness h;
  h.ctx.RxTimeout = 180;
  struct Case {
    const char* name;
    std::function<int()> read;
    std::uint32_t ticks;
  } cases[] = {
      {"ReadByte", [&] { return ReadByte(h.ctx); }, 180},
      {"ReadByteSkipFlow", [&] { return ReadByteSkipFlow(h.ctx); }, 180},
      {"ReadByteTimed", [&] { return ReadByteTimed(h.ctx, 2); }, 2},
  };
  for (const auto& c : cases) {
    const std::uint32_t start = h.Ticks();
    EXPECT_EQ(c.read(), LinkTimeout) << c.name;
    // Passed means strictly greater than start + n.
    EXPECT_EQ(h.Ticks() - start, c.ticks + 1) << c.name;
  }
}

// Only the exact XON and XOFF values are skipped; any other byte, 0x91 and 0x93 included, is
// returned as data.
TEST(LinkRead, SkipFlowDropsOnlyPlainXonAndXoff) {
  LinkHarness h;
  h.Feed(std::vector<std::uint8_t>{XON, XOFF, 0x91, XON, 0x93, 'A', XON});
  EXPECT_EQ(ReadByteSkipFlow(h.ctx), 0x91);
  EXPECT_EQ(ReadByteSkipFlow(h.ctx), 0x93);
  EXPECT_EQ(ReadByteSkipFlow(h.ctx), 'A');
  // The trailing XON was never taken by the flow-skipping reads, and the plain read returns it
  // unfiltered.
  EXPECT_EQ(ReadByte(h.ctx), XON);  // data to the plain read
}

TEST(LinkRead, FlowBytesDoNotExtendTheDeadline) {
  test::NullModemPair pair;
  TransferStatus status;
  TransferContext ctx(pair.platform(0), pair.com(0), status);
  ctx.Port = pair.handle(0);
  ctx.RxTimeout = 180;
  int result = 0;
  std::uint32_t elapsed = 0;
  std::uint64_t flow_bytes_sent = 0;
  pair.RunBoth(
      [&] {
        const std::uint32_t start = pair.platform(0).Ticks();
        result = ReadByteSkipFlow(ctx);
        elapsed = pair.platform(0).Ticks() - start;
        // Read as soon as the read returns, so this counts only the flow bytes sent before the
        // deadline.
        flow_bytes_sent = pair.wire.BytesSent(1);
      },
      [&] {
        // An XON or XOFF about every 10 ticks for 25 s.
        for (int i = 0; i < 46; ++i) {
          pair.com(1).ComPutByte(pair.handle(1), i % 2 ? XOFF : XON);
          pair.platform(1).DelayMs(550);
        }
      });
  EXPECT_EQ(result, LinkTimeout);
  // 181 ticks is the same timeout as with a silent line, so no flow byte restarted the wait.
  EXPECT_EQ(elapsed, 181u);
  EXPECT_GE(flow_bytes_sent, 15u);  // they kept coming until the deadline
}

TEST(LinkSend, HexByteIsTwoLowerCaseDigits) {
  LinkHarness h;
  SendHexByte(h.ctx, 0xA5);
  SendHexByte(h.ctx, 0x0F);
  EXPECT_EQ(h.SentText(), "a50f");
}

TEST(LinkSend, ByteWaitsAtMost180TicksForCts) {
  LinkHarness h;
  std::uint32_t start = h.Ticks();
  // With CTS already on, the byte goes out in the same tick.
  SendByte(h.ctx, 'x');
  EXPECT_EQ(h.Ticks(), start);
  EXPECT_EQ(h.SentText(), "x");

  // The second argument sets the far end's line that we see as CTS; the first keeps carrier on.
  h.card.FarModem(true, false);  // CTS off
  h.card.Settle();
  start = h.Ticks();
  SendByte(h.ctx, 'y');
  // The send waits out the 180-tick limit, then gives up waiting.
  EXPECT_EQ(h.Ticks() - start, 181u);
  h.card.FarModem(true, true);
  h.card.Settle();
  // The byte was still put out and reaches the far end once CTS comes back.
  EXPECT_EQ(h.SentText(), "y");
}

TEST(LinkSend, CancelPurgesThenSends23Bytes) {
  LinkHarness h;
  h.Feed("stale input");
  SendCancel(h.ctx);
  // The stale input was purged from the receive ring before the cancel went out.
  EXPECT_FALSE(h.card.com.ComByteReady(h.ctx.Port));
  // 10 CAN, then 12 BS, then a zero: 23 bytes in all.
  std::vector<std::uint8_t> expected(10, CAN);
  expected.insert(expected.end(), 12, BS);
  expected.push_back(0);
  EXPECT_EQ(h.Sent(), expected);
  EXPECT_EQ(h.Screen(41, 6, 9), " CANCEL  ");
}

TEST(LinkSend, AttentionStringCommands) {
  LinkHarness h;
  std::vector<std::uint8_t> attention = {'A', kAttnBreak, 'B', 0, 'C'};
  SendAttention(h.ctx, attention);
  const auto sent = h.card.FarReceived();
  // 'A', the break (a zero unit with the break condition), 'B'; nothing
  // after the terminating zero.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front(), 'A');
  EXPECT_EQ(sent.back(), 'B');
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 'C'), 0);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(h.Screen(41, 6, 7), " WAIT  ");

  const std::uint64_t start_ms = h.NowMs();
  std::vector<std::uint8_t> pause = {'P', kAttnPause, 'Q', 0};
  SendAttention(h.ctx, pause);
  // One pause lasts about two seconds.
  EXPECT_GE(h.NowMs() - start_ms, 2000u);
  EXPECT_LT(h.NowMs() - start_ms, 2100u);
  EXPECT_EQ(h.SentText(), "PQ");

  std::vector<std::uint8_t> empty = {0, 'X'};
  // A leading zero ends the string at once, so nothing after it is sent.
  SendAttention(h.ctx, empty);
  EXPECT_EQ(h.SentText(), "");
}

TEST(LinkKeys, EscapeIsConsumedAndOtherKeysDropped) {
  LinkHarness h;
  EXPECT_FALSE(EscapePressed(h.ctx));
  h.card.platform.crt.PushKeys("x\x1b");
  // Each call takes one key; a key other than Escape is read and thrown away, and the call returns
  // false.
  EXPECT_FALSE(EscapePressed(h.ctx));  // 'x' read and dropped
  EXPECT_TRUE(EscapePressed(h.ctx));
  EXPECT_FALSE(EscapePressed(h.ctx));
}

TEST(LinkScreen, StatusWordAndFlowIndicator) {
  LinkHarness h;
  auto& crt = h.card.platform.crt;
  ShowStatusWord(h.ctx, "START  ");
  EXPECT_EQ(h.Screen(41, 6, 8), " START  ");
  // Screen adds 3 and 8 to window positions, so window (41, 6) is absolute (44, 14).
  EXPECT_EQ(crt.AttrAt(44, 14) & 0x0F, 15);  // white

  auto far_cts = [&] {
    h.card.Settle();
    return (h.card.far->ModemStatus() & platform::kMsrCts) != 0;
  };
  ShowFlowHold(h.ctx);
  // Window (54, 3) is absolute (57, 11), the cell whose attribute is checked next.
  EXPECT_EQ(h.Screen(54, 3, 9), "  Buffer ");
  EXPECT_EQ(crt.AttrAt(57, 11), 0x30);  // black on cyan
  // Showing the hold also lowers our RTS, which the far end sees as CTS off.
  EXPECT_FALSE(far_cts());              // our RTS is down
  ShowFlowOn(h.ctx);
  EXPECT_EQ(h.Screen(54, 3, 9), "  Flow   ");
  EXPECT_TRUE(far_cts());
  // After painting the indicator, the text attribute is set back to the window's own colours.
  EXPECT_EQ(crt.TextAttr(), 0x1F);  // white on blue again
}

TEST(LinkAbort, FatalAbortTellsThePeerShowsTheMessageAndExits) {
  struct Case {
    std::string_view message;
    std::string_view shown;  // at the message row while the peer is told
    std::string_view plain;  // the text handed up for a screen nobody sees
  } cases[] = {
      {"Escape Key pressed.          ", "Morvex: Escape Key pressed.             ",
       "Escape Key pressed.          "},
      {"", "Morvex: InterAction Abort - IPD            ", "InterAction Abort - IPD"},
      {"x", "Morvex: InterAction Abort - IPD            ", "InterAction Abort - IPD"},
      {"ab", "(previous)", "ab"},  // exactly two characters write nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    LinkHarness h;
    h.card.platform.crt.GotoXY(20, 12);
    h.card.platform.crt.Write("(previous)");
    std::string row_at_cancel;
    // Offset 0 is the BEL and offset 1 the first CAN, so this captures the message row at the
    // moment the cancel starts.
    h.WatchSent([&](std::uint64_t offset, std::uint8_t) {
      if (offset == 1) row_at_cancel = h.Screen(20, 12, static_cast<int>(c.shown.size()));
    });
    h.Feed("pending");
    std::vector<std::string> plain;
    h.ctx.PlainEndCallback = [&](std::string_view title, std::string_view text) {
      plain.push_back(std::string(title) + "|" + std::string(text));
    };
    // Pending input is not drained first; the abort still ends the program with level 1.
    EXPECT_EQ(h.ExitLevelOf([&] { FatalAbort(h.ctx, c.message); }), 1);
    EXPECT_EQ(row_at_cancel, c.shown);
    // The callback is called twice: the abort text, then the error level.
    EXPECT_EQ(plain, (std::vector<std::string>{"Transfer aborted|" + std::string(c.plain),
                                               "DOS Error Level|1"}));
    const auto sent = h.Sent();
    ASSERT_GE(sent.size(), 24u);
    EXPECT_EQ(sent[0], BEL);
    EXPECT_EQ(std::count(sent.begin() + 1, sent.begin() + 11, CAN), 10);
    // The port is closed before the closing screen is drawn.
    EXPECT_FALSE(h.card.com.Port(h.ctx.Port).IsOpen);
    // The closing box on a cleared screen.
    auto& crt = h.card.platform.crt;
    EXPECT_EQ(crt.TextAt(1, 3, 31), "\xC9" + std::string(29, '\xCD') + "\xBB");
    EXPECT_EQ(crt.TextAt(1, 4, 31), "\xBA Morvex: DOS Error Level = 1 \xBA");
    EXPECT_EQ(crt.TextAt(1, 5, 31), "\xC8" + std::string(29, '\xCD') + "\xBC");
    EXPECT_EQ(crt.AttrAt(1, 4), 0x1E);  // yellow on blue
    // A cleared top row and a window reaching row 25 show that the status window was replaced by
    // the full screen.
    EXPECT_EQ(crt.TextAt(1, 1, 80), std::string(80, ' '));
    EXPECT_EQ(crt.WindowBottom(), 25);
  }
}

TEST(LinkAbort, FatalAbortWaitsTwoSecondsBeforeTheClosingScreen) {
  LinkHarness h;
  const std::uint64_t start = h.NowMs();
  EXPECT_EQ(h.ExitLevelOf([&] { FatalAbort(h.ctx, "Carrier Lost             "); }), 1);
  // The abort spends at least two seconds before the closing screen, 2005 ms here.
  EXPECT_GE(h.NowMs() - start, 2005u);
  EXPECT_LT(h.NowMs() - start, 2200u);
}

// An attention string comes from the peer: however many pauses and breaks
// it holds, they take a few seconds at most together, and the Escape key
// ends the run meanwhile.
TEST(LinkSend, AttentionPausesAreBoundedAndEscapeEndsThem) {
  struct Case {
    std::vector<std::uint8_t> attention;
    bool escape;
    std::uint64_t min_ms, max_ms;  // time taken
    std::string sent;              // data bytes sent (a run ended by Escape: none checked)
  };
  // Thousands of pauses are held to the same five-second total as five pauses.
  std::vector<std::uint8_t> pauses(2048, kAttnPause);
  std::vector<std::uint8_t> breaks(2048, kAttnBreak);
  std::vector<std::uint8_t> five = {'A',        kAttnPause, kAttnPause, kAttnPause,
                                    kAttnPause, kAttnPause, 'B'};
  const Case cases[] = {
      {{'P', kAttnPause, 'Q'}, false, 2000, 2100, "PQ"},
      {five, false, 5000, 5100, "AB"},
      {pauses, false, 5000, 5100, ""},
      {breaks, false, 0, 5300, ""},
      {pauses, true, 0, 2500, ""},  // Escape: the run's abort (its own 2 s notice)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.attention.size() << " bytes, Escape " << c.escape);
    // At 300 bits per second the thousands of break units take real time on the wire, which the
    // 5300 ms bound for breaks allows for.
    LinkHarness h(300);
    // Drains whatever the setup sent, so the later check sees only the attention bytes.
    h.Sent();
    if (c.escape) h.card.platform.crt.PushKeys("\x1b");
    const std::uint64_t start_ms = h.NowMs();
    const auto level = h.ExitLevelOf([&] { SendAttention(h.ctx, c.attention); });
    // Only the Escape case ends the program; the others return normally.
    EXPECT_EQ(level, c.escape ? std::optional<int>(1) : std::nullopt);
    EXPECT_GE(h.NowMs() - start_ms, c.min_ms);
    EXPECT_LE(h.NowMs() - start_ms, c.max_ms);
    if (!c.escape) {
      auto sent = h.Sent();
      sent.erase(std::remove(sent.begin(), sent.end(), 0), sent.end());  // the breaks' zero units
      EXPECT_EQ(std::string(sent.begin(), sent.end()), c.sent);
    }
  }
}

}  // namespace
}  // namespace mx::protocol
