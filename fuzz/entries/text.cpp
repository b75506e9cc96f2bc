// The readers of text a user or a calling program hands over: the port's
// control file, a send control file and the command line.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"
#include "common/run_params.h"
#include "driver/command_line.h"
#include "driver/control_file.h"
#include "entries.h"
#include "run/program.h"
#include "setup/batch.h"

namespace mx::fuzz {
namespace {

namespace fs = std::filesystem;

// One run's objects on a virtual clock, without a port.
struct RunBench {
  explicit RunBench(std::vector<std::string> params = {})
      : platform(clock, Config(std::move(params))), com(platform), program(platform, com) {}

  static platform::PlatformConfig Config(std::vector<std::string> params) {
    platform::PlatformConfig config = PortBench::Config({});
    config.dos.params = std::move(params);
    return config;
  }

  platform::VirtualClock clock;
  platform::Platform platform;
  serial::ComDriver com;
  run::Program program;
};

void WriteFile(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

// The input is the port's control file; every value a run takes from it
// is read.
std::string ControlFile(const std::uint8_t* data, std::size_t size) {
  Scratch& scratch = Scratch::Get();
  scratch.Reset();
  const std::string path = scratch.root() + "/MORVEX1.CTL";
  WriteFile(path, data, size);
  RunBench bench;
  bench.program.settings.ControlFilePath = path;
  try {
    driver::ReadControlFile(bench.program);
    driver::DownloadDirectory(bench.program, "IN\\");
    (void)driver::ApplyOverride(bench.program.settings.PortDigit, 0x3F8);
  } catch (const platform::ProgramExit&) {
  }
  fs::remove(path);
  return scratch.Check();
}

// The input is a send control file, read in the scratch directory (where
// the receive directory's files are), with no port: every listed file is
// looked up and its send fails at once.
std::string SendControlFile(const std::uint8_t* data, std::size_t size) {
  Scratch& scratch = Scratch::Get();
  scratch.Reset();
  const std::string path = scratch.root() + "/LIST.TXT";
  WriteFile(path, data, size);
  const fs::path before = fs::current_path();
  fs::current_path(scratch.in());
  {
    RunBench bench;
    try {
      setup::SendControlFile(bench.program, "@" + path, false);
    } catch (const platform::ProgramExit&) {
    }
  }
  fs::current_path(before);
  fs::remove(path);
  return scratch.Check();
}

// The input is the command line: parameters split at zero bytes (at most
// eight). The first byte chooses whether the control file locked the rate.
std::string CommandLine(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return {};
  std::vector<std::string> params(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] != 0) {
      params.back().push_back(static_cast<char>(data[i]));
    } else if (params.size() < 8) {
      params.emplace_back();
    }
  }
  RunBench bench(params);
  run::Program& program = bench.program;
  program.settings.LockedRateText = (data[0] & 1) ? "19200" : "0";
  try {
    std::string port_digit;
    if (driver::DetectSetup(bench.platform.dos, port_digit) == driver::SetupRequest::kNone) {
      program.settings.PortDigit = driver::PortParam(program);
      if (program.settings.LockedRateText == "0") (void)driver::RateParam(program);
      driver::ParseCommandLine(program);
      (void)common::DirectoryPart(program.settings.TransferArg);
    }
  } catch (const platform::ProgramExit&) {
  }
  return {};
}

}  // namespace mx::fuzz
