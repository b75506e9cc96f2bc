// A fresh platform and a temporary directory per test, mapped as drive T:.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace mx::platform::dos_test {

// Each test gets its own temporary directory and its own Platform built on a VirtualClock;
// TearDown destroys the platform before the directory is removed.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the created
    // directory's path; a failed ASSERT here ends SetUp early.
    char pattern[] = "/tmp/mx_dos_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    PlatformConfig config;
    config.dos.params = {"R", "-P1", "-B38400"};
    // The DOS environment names the temporary directory under MXDRIVE_T and sets MSE to the root
    // of T:.
    config.dos.env = std::map<std::string, std::string>{{"MXDRIVE_T", dir_}, {"MSE", "T:\\"}};
    platform_ = std::make_unique<Platform>(clock_, std::move(config));
  }
  void TearDown() override {
    // The platform goes first, while the directory still exists; removal errors are swallowed so a
    // failed cleanup does not fail the test.
    platform_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Dos& dos() { return platform_->dos; }
  // The host path of a name inside the temporary directory.
  std::string Host(const std::string& relative) const { return dir_ + "/" + relative; }

  void WriteFile(const std::string& relative, const std::string& bytes, mode_t mode = 0644) {
    const std::string path = Host(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    // chmod sets the mode exactly as given, regardless of the process umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  std::string ReadFile(const std::string& relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat does not follow symbolic links, so a dangling link still counts as existing.
  bool HostExists(const std::string& relative) const {
    struct stat st {};
    return ::lstat(Host(relative).c_str(), &st) == 0;
  }
  // An effective user id of 0 is not restricted by file permission bits.
  static bool IsRoot() { return ::geteuid() == 0; }

  VirtualClock clock_;
  std::unique_ptr<Platform> platform_;
  std::string dir_;
};

}  // namespace mx::platform::dos_test
