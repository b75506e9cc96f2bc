// Every kept input of every fuzz target (the seeds and each input that once
// found a fault) runs through the target's entry again, here built with the
// project's own compiler and sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "entries/entries.h"

namespace mx::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadInput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(ReplayTest, KeptInputsPassEveryCheck) {
  const Target& target = GetParam();
  const fs::path folder = fs::path(MX_SOURCE_DIR) / "fuzz/corpus" / std::string(target.name);
  ASSERT_TRUE(fs::is_directory(folder)) << folder;
  int inputs = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<std::uint8_t> input = ReadInput(entry.path());
    EXPECT_EQ(target.entry(input.data(), input.size()), "") << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0) << "no seed for " << target.name;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, ReplayTest, ::testing::ValuesIn(Targets().begin(), Targets().end()),
                         [](const ::testing::TestParamInfo<Target>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace mx::fuzz
