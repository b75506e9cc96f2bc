// Whole transfer runs: two morvex processes, each with its own home
// directory, control file and transfer log, on a line made by the line
// simulator (tools/line_sim), which both connect to with MXCOM1=tcp:.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scratch_files.h"

namespace mx::e2e {

namespace fs = std::filesystem;

using mx::test::ModifiedTime;
using mx::test::Process;
using mx::test::RandomBytes;
using mx::test::ReadBytes;
using mx::test::TempDir;
using mx::test::WriteBytes;

inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An even second (DOS dates have two-second steps).
inline time_t SampleTime(int day = 6) {
  std::tm parts{};
  parts.tm_year = 2021 - 1900;
  parts.tm_mon = 4;
  parts.tm_mday = day;
  parts.tm_hour = 7;
  parts.tm_min = 8;
  parts.tm_sec = 10;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

// A home directory as the run needs it: MORVEX.EXE and the port's control
// file.
inline std::string MakeHome(const std::string& dir, const std::string& extra_lines = "") {
  fs::create_directories(dir);
  WriteText(dir + "/MORVEX.EXE", "MZ");
  WriteText(dir + "/MORVEX1.CTL",
            "# port 1\r\nRBUFF=8192\r\nLCK=0\r\nBIOS=FALSE\r\nDTR_OFF=0\r\n"
            "HEADER_RETRY_COUNTER=3\r\nUSE_BBS_START_MODE=OFF\r\nCTL_VERSION=MX010193\r\n"
            "CALC_THROUGHPUT=E\r\nIRQ_LINE=N\r\nBASE_ADDRESS=N\r\nDOWNLOAD_PATH=NON\r\n"
            "MBDSK=1\r\nEXITC=0\r\n" +
                extra_lines);
  return dir;
}

// The line simulator with its two listening ports.
class LineSim {
 public:
  explicit LineSim(const TempDir& dir, std::vector<std::string> options = {}) {
    const std::string ports_file = dir / "line_sim.ports";
    fs::remove(ports_file);  // a line of an earlier run of the same test
    std::vector<std::string> args = {
        MX_BINARY_DIR "/line_sim", "--ports-file", ports_file, "--idle-timeout-ms", "60000",
        "--time-limit-ms",         "300000"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(args, std::map<std::string, std::string>{}, dir.path(),
                                         dir / "line_sim.out");
    for (int i = 0; i < 2000 && !fs::exists(ports_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::ifstream in(ports_file);
    in >> port_a_ >> port_b_;
  }
  std::string SpecA() const { return "tcp:127.0.0.1:" + std::to_string(port_a_); }
  std::string SpecB() const { return "tcp:127.0.0.1:" + std::to_string(port_b_); }
  int port_a() const { return port_a_; }
  int port_b() const { return port_b_; }
  // Once both sides have ended the line stops at once; a line nobody used is
  // stopped after a moment.
  int Wait() { return process_->Wait(std::chrono::seconds(3)); }

 private:
  std::unique_ptr<Process> process_;
  int port_a_ = 0, port_b_ = 0;
};

// One side of a run: home, log, output and the command line after "morvex".
struct Side {
  std::string home;
  std::string log;
  std::string output;
  std::string cwd;
  std::vector<std::string> args;
  std::map<std::string, std::string> extra_env;

  // The final screen, as the program leaves it.
  std::string screen() const { return output + ".screen"; }

  // `fds` hands the run descriptors of ours ({its number, ours}).
  std::unique_ptr<Process> Start(const std::string& line_spec,
                                 const std::vector<std::pair<int, int>>& fds = {}) const {
    std::vector<std::string> argv = {MX_BINARY_DIR "/morvex"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = {{"MSE", home},
                                              {"MXLOG", log},
                                              {"MXSCREEN", "none"},
                                              {"MXCOM1", line_spec},
                                              {"MXSCREENDUMP", screen()}};
    for (const auto& [k, v] : extra_env) env[k] = v;
    return std::make_unique<Process>(argv, env, cwd, output, fds);
  }
};

// Both sides in `dir`: the sender in tx/, the receiver in rx/ with its
// receive directory rx/in/ (given with its final separator, as a caller
// gives a directory).
inline void PrepareSides(const TempDir& dir, Side& sender, Side& receiver) {
  for (auto* side : {&sender, &receiver}) {
    const std::string base = dir / (side == &sender ? "tx" : "rx");
    side->home = MakeHome(base + "/home");
    side->log = base + "/xfer.log";
    side->output = base + "/out.txt";
    side->cwd = base;
  }
  fs::create_directories(dir / "rx/in");
  receiver.args = {"R", "-P1", "-B115200", dir / "rx/in/"};
}

}  // namespace mx::e2e
