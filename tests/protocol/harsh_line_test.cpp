// A harsh line: one flipped bit per thousand bytes in both directions. A
// run may end early (a damaged ZDATA header lets the sender stream on while
// the receiver hunts for a header, until its garbage budget of 2 x rate, at
// most 32767 bytes, ends the run), but it never stores a wrong byte, and
// the same command run again resumes the partial file until it is whole.
#include <gtest/gtest.h>

#include "protocol/entry.h"
#include "session_test_fixture.h"

namespace mx::test {
namespace {

// Flips one random bit of a byte with probability `per_byte`, the same
// choices for the same seed.
platform::NullModem::Filter Noise(double per_byte, std::uint32_t seed) {
  auto random = std::make_shared<std::mt19937>(seed);
  return [random, per_byte](std::uint64_t, std::uint8_t byte, std::vector<std::uint16_t>& out) {
    std::uniform_real_distribution<double> chance(0, 1);
    if (chance(*random) < per_byte) byte ^= static_cast<std::uint8_t>(1u << ((*random)() % 8));
    out.push_back(byte);
  };
}

TEST(HarshLineTest, RunsAgainCompleteTheFileWithoutAWrongByte) {
  constexpr int kMaxRuns = 12;
  TempDir dir;
  const auto data = RandomBytes(150000, 21);
  WriteBytes(dir / "out/HARSH.BIN", data);
  std::filesystem::create_directories(dir / "in");
  std::size_t have = 0;
  int runs = 0;
  bool complete = false;
  while (!complete && runs < kMaxRuns) {
    ++runs;
    SCOPED_TRACE("run " + std::to_string(runs));
    SessionOptions options;
    options.rate = 115200;
    Session session(options);
    session.pair.wire.SetFilter(0, Noise(1e-3, 100 + runs));
    session.pair.wire.SetFilter(1, Noise(1e-3, 200 + runs));
    int sent = -1;
    bool received_ok = false;
    session.Run(
        [&] {
          try {
            sent = protocol::SendFile(session.sender.ctx, dir / "out/HARSH.BIN", 0, true,
                                      session.pair.handle(0));
          } catch (const platform::ProgramExit&) {
            sent = -2;
          }
        },
        [&] {
          try {
            received_ok =
                protocol::ReceiveBatch(session.receiver.ctx, dir / "in", 0, session.pair.handle(1));
          } catch (const platform::ProgramExit&) {
            received_ok = false;
          }
        });
    const auto got = ReadBytes(dir / "in/HARSH.BIN");
    ASSERT_TRUE(got.size() <= data.size() && std::equal(got.begin(), got.end(), data.begin()))
        << "a wrong byte in the received file";
    EXPECT_GE(got.size(), have) << "a resumed file lost bytes";
    have = got.size();
    complete = received_ok && got == data;
    if (complete) {
      EXPECT_EQ(sent, protocol::kSendOk);
    }
  }
  EXPECT_TRUE(complete) << "after " << runs << " runs, " << have << " bytes";
  RecordProperty("runs", runs);
}

}  // namespace
}  // namespace mx::test
