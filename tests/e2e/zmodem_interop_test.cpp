// Morvex with the zmodem line option against the standard tools sz and rz
// (Debian's lrzsz), when they are installed: Morvex sends to rz and
// receives from sz, on a loopback TCP line, behind a telnet relay and on a
// pty, a batch of dated files (one empty, one of every byte value, one of
// 4 MiB); sz with 16-bit checks, with 8 KiB subpackets and with every
// control character escaped, rz asking for escaped controls; and a transfer cut mid-file and
// resumed in both directions. The tools run on their line through tools/line_rig.
#include <filesystem>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "transfer_test_support.h"

namespace mx::e2e {
namespace {

constexpr const char* kSz = "/usr/bin/sz";
constexpr const char* kRz = "/usr/bin/rz";

enum class LineKind { kTcp, kTelnet, kPty };

struct Batch {
  std::vector<std::string> names;  // upper case, as Morvex stores them
};

class ZmodemInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kSz) || !fs::exists(kRz)) GTEST_SKIP() << "sz/rz (lrzsz) not installed";
    morvex.home = MakeHome(dir / "mx/home");
    morvex.log = dir / "mx/xfer.log";
    morvex.output = dir / "mx/out.txt";
    morvex.cwd = dir / "mx";
    fs::create_directories(dir / "mx/in");
    fs::create_directories(dir / "tool");
    fs::create_directories(dir / "files");
  }

  // Every file of the batch, each with its own date.
  Batch MakeBatch() {
    std::vector<std::uint8_t> every_value;
    for (int round = 0; round < 8; ++round) {
      for (int b = 0; b < 256; ++b) every_value.push_back(static_cast<std::uint8_t>(b));
    }
    WriteBytes(dir / "files/DATA.BIN", RandomBytes(100000, 3), SampleTime(1));
    WriteBytes(dir / "files/EMPTY.BIN", {}, SampleTime(2));
    WriteBytes(dir / "files/EVERY.BIN", every_value, SampleTime(3));
    WriteBytes(dir / "files/BIG.BIN", RandomBytes(4u << 20, 4), SampleTime(4));
    return {{"DATA.BIN", "EMPTY.BIN", "EVERY.BIN", "BIG.BIN"}};
  }

  std::vector<std::string> Paths(const Batch& batch) {
    std::vector<std::string> paths;
    for (const auto& name : batch.names) paths.push_back(dir / ("files/" + name));
    return paths;
  }

  // A file arrived whole and with the sender's date; rz keeps the lower
  // case name Morvex sends.
  void ExpectArrived(const Batch& batch, const std::string& folder, bool lower_case) {
    for (const auto& name : batch.names) {
      std::string stored = name;
      if (lower_case) {
        for (char& ch : stored)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      const std::string got = dir / (folder + "/" + stored);
      const std::string sent = dir / ("files/" + name);
      ASSERT_TRUE(fs::exists(got)) << got;
      EXPECT_EQ(ReadBytes(got), ReadBytes(sent)) << name;
      EXPECT_EQ(ModifiedTime(got), ModifiedTime(sent)) << name;
    }
  }

  // The tool on a line through line_rig; its output (progress, errors) in
  // the tool folder.
  std::unique_ptr<Process> StartTool(std::vector<std::string> rig_args,
                                     const std::vector<std::string>& tool) {
    rig_args.insert(rig_args.begin(), MX_BINARY_DIR "/line_rig");
    rig_args.push_back("--");
    rig_args.insert(rig_args.end(), tool.begin(), tool.end());
    return std::make_unique<Process>(rig_args, std::map<std::string, std::string>{}, dir / "tool",
                                     dir / "tool/out.txt");
  }

  // Waits until Morvex's output names its pty (a minute at most, for a
  // Morvex that ended without naming it).
  std::string PtyName() {
    for (int i = 0; i < 6000; ++i) {
      const std::string out = ReadText(morvex.output);
      const auto at = out.find("/dev/");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        return out.substr(at, out.find('\n', at) - at);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
  }

  struct Levels {
    int morvex = -1;
    int tool = -1;
  };

  // One session: Morvex (`morvex.args` set by the caller) on its line, the
  // tool on the other end.
  Levels Session(LineKind kind, const std::vector<std::string>& tool) {
    Levels levels;
    std::unique_ptr<Process> mx, other;
    if (kind == LineKind::kTcp || kind == LineKind::kTelnet) {
      // With telnet the tool sits behind a telnet relay, as behind a BBS's
      // telnet server.
      const bool telnet = kind == LineKind::kTelnet;
      const int port = test::FreeLoopbackPort();
      mx = morvex.Start("listen:127.0.0.1:" + std::to_string(port) + (telnet ? ",telnet" : "") +
                        ",zmodem");
      other = StartTool({telnet ? "telnet" : "connect", std::to_string(port)}, tool);
    } else {
      // Carrier on: the tool opens the pty's device once Morvex named it.
      mx = morvex.Start("pty,carrier=on,zmodem");
      const std::string device = PtyName();
      EXPECT_FALSE(device.empty()) << ReadText(morvex.output);
      if (device.empty()) return levels;
      other = StartTool({"device", device}, tool);
    }
    levels.tool = other->Wait(std::chrono::seconds(240));
    levels.morvex = mx->Wait(std::chrono::seconds(240));
    return levels;
  }

  TempDir dir;
  Side morvex;
};

struct Case {
  const char* name;
  LineKind kind;
  std::vector<std::string> tool_options;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Each case runs alone, so a slow machine spreads them and each has its own
// time limit.
class ZmodemToRz : public ZmodemInterop, public ::testing::WithParamInterface<Case> {};
class ZmodemFromSz : public ZmodemInterop, public ::testing::WithParamInterface<Case> {};

TEST_P(ZmodemToRz, MorvexSendsABatch) {
  const Batch batch = MakeBatch();
  morvex.args = {"S", "-P1", "-B115200"};
  for (const auto& path : Paths(batch)) morvex.args.push_back(path);
  std::vector<std::string> tool = {kRz, "-b"};
  tool.insert(tool.end(), GetParam().tool_options.begin(), GetParam().tool_options.end());
  const Levels levels = Session(GetParam().kind, tool);
  EXPECT_EQ(levels.morvex, 0) << ReadText(morvex.output);
  EXPECT_EQ(levels.tool, 0) << ReadText(dir / "tool/out.txt");
  ExpectArrived(batch, "tool", /*lower_case=*/true);
}

INSTANTIATE_TEST_SUITE_P(Lines, ZmodemToRz,
                         ::testing::Values(Case{"Tcp", LineKind::kTcp, {}},
                                           Case{"Telnet", LineKind::kTelnet, {}},
                                           Case{"Pty", LineKind::kPty, {}},
                                           // rz asks for every control escaped
                                           Case{"TcpEscapedControls", LineKind::kTcp, {"-e"}}),
                         CaseName);

TEST_P(ZmodemFromSz, MorvexReceivesABatch) {
  const Batch batch = MakeBatch();
  morvex.args = {"R", "-P1", "-B115200", dir / "mx/in/"};
  std::vector<std::string> tool = {kSz, "-b"};
  tool.insert(tool.end(), GetParam().tool_options.begin(), GetParam().tool_options.end());
  for (const auto& path : Paths(batch)) tool.push_back(path);
  const Levels levels = Session(GetParam().kind, tool);
  EXPECT_EQ(levels.morvex, 0) << ReadText(morvex.output);
  EXPECT_EQ(levels.tool, 0) << ReadText(dir / "tool/out.txt");
  ExpectArrived(batch, "mx/in", /*lower_case=*/false);
}

INSTANTIATE_TEST_SUITE_P(Lines, ZmodemFromSz,
                         ::testing::Values(Case{"Tcp", LineKind::kTcp, {}},
                                           Case{"Telnet", LineKind::kTelnet, {}},
                                           Case{"Pty", LineKind::kPty, {}},
                                           // 'A' headers and 16-bit subpacket checks
                                           Case{"Tcp16BitChecks", LineKind::kTcp, {"-o"}},
                                           // subpackets of 8 KiB
                                           Case{"Tcp8KBlocks", LineKind::kTcp, {"-8"}},
                                           // ZSINIT, every control character escaped
                                           Case{"TcpEscapedControls", LineKind::kTcp, {"-e"}}),
                         CaseName);

// A transfer cut by the line simulator after some bytes, then the same
// transfer again: the second picks up from the partial file.
class ZmodemResume : public ZmodemInterop {
 protected:
  Levels CutSession(const std::vector<std::string>& tool, std::vector<std::string> line_options) {
    LineSim line(dir, std::move(line_options));
    auto mx = morvex.Start(line.SpecA() + ",zmodem");
    auto other = StartTool({"connect", std::to_string(line.port_b())}, tool);
    Levels levels;
    levels.tool = other->Wait(std::chrono::seconds(240));
    levels.morvex = mx->Wait(std::chrono::seconds(240));
    line.Wait();
    return levels;
  }
};

TEST_F(ZmodemResume, RzResumesWhatMorvexSent) {
  WriteBytes(dir / "files/PART.BIN", RandomBytes(600000, 9), SampleTime(5));
  morvex.args = {"S", "-P1", "-B115200", dir / "files/PART.BIN"};
  morvex.extra_env = {{"MXSCREEN", "log"}};
  Levels levels = CutSession({kRz, "-b", "-r"}, {"--cut-after-bytes", "200000"});
  EXPECT_EQ(levels.morvex, 1);
  const auto partial = ReadBytes(dir / "tool/part.bin");
  const auto whole = ReadBytes(dir / "files/PART.BIN");
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), whole.size());

  levels = CutSession({kRz, "-b", "-r"}, {});
  EXPECT_EQ(levels.morvex, 0) << ReadText(morvex.output);
  EXPECT_EQ(levels.tool, 0) << ReadText(dir / "tool/out.txt");
  EXPECT_EQ(ReadBytes(dir / "tool/part.bin"), whole);
  EXPECT_EQ(ModifiedTime(dir / "tool/part.bin"), ModifiedTime(dir / "files/PART.BIN"));
  EXPECT_NE(ReadText(morvex.output).find("resumed at " + std::to_string(partial.size())),
            std::string::npos)
      << ReadText(morvex.output);
}

TEST_F(ZmodemResume, MorvexResumesWhatSzSent) {
  WriteBytes(dir / "files/PART.BIN", RandomBytes(600000, 10), SampleTime(6));
  morvex.args = {"R", "-P1", "-B115200", dir / "mx/in/"};
  morvex.extra_env = {{"MXSCREEN", "log"}};
  Levels levels =
      CutSession({kSz, "-b", "-r", dir / "files/PART.BIN"}, {"--cut-after-bytes", "200000"});
  EXPECT_EQ(levels.morvex, 1);
  const auto partial = ReadBytes(dir / "mx/in/PART.BIN");
  const auto whole = ReadBytes(dir / "files/PART.BIN");
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), whole.size());

  levels = CutSession({kSz, "-b", "-r", dir / "files/PART.BIN"}, {});
  EXPECT_EQ(levels.morvex, 0) << ReadText(morvex.output);
  EXPECT_EQ(levels.tool, 0) << ReadText(dir / "tool/out.txt");
  EXPECT_EQ(ReadBytes(dir / "mx/in/PART.BIN"), whole);
  EXPECT_EQ(ModifiedTime(dir / "mx/in/PART.BIN"), ModifiedTime(dir / "files/PART.BIN"));
  EXPECT_NE(ReadText(morvex.output).find("resumed at " + std::to_string(partial.size())),
            std::string::npos)
      << ReadText(morvex.output);
}

}  // namespace
}  // namespace mx::e2e
