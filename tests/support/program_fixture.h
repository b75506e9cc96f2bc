// A run's objects on a virtual clock, with a scratch home directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/program.h"
#include "serial/com.h"
#include "support/test_dir.h"

namespace mx::test {

namespace fs = std::filesystem;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::FreshTestDir("mx_driver"); }
  // Resets in reverse order of building, so each object goes before the objects it was built on,
  // and only then removes the scratch directory.
  void TearDown() override {
    program_.reset();
    com_.reset();
    platform_.reset();
    fs::remove_all(dir_);
  }

  // A fresh run with these parameters and environment variables.
  run::Program& Make(std::vector<std::string> params, std::map<std::string, std::string> env = {}) {
    // Clears any earlier run the same way before building a new one; the platform, the driver and
    // the program are built in that order, each from the one before.
    program_.reset();
    com_.reset();
    platform_.reset();
    platform::PlatformConfig config;
    config.dos.params = std::move(params);
    config.dos.env = std::move(env);
    platform_ = std::make_unique<platform::Platform>(clock_, std::move(config));
    com_ = std::make_unique<serial::ComDriver>(*platform_);
    program_ = std::make_unique<run::Program>(*platform_, *com_);
    return *program_;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteFile(const std::string& name, const std::string& bytes) const {
    // Binary and truncating, so the file holds exactly these bytes afterwards.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string.
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Valid only after Make, since platform_ is empty before it.
  platform::Crt& crt() { return platform_->crt; }

  // Declared first, so it outlives every platform built on it.
  platform::VirtualClock clock_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<serial::ComDriver> com_;
  std::unique_ptr<run::Program> program_;
  fs::path dir_;
};

}  // namespace mx::test
