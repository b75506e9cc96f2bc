// The entry functions of the fuzz targets: each takes one input, runs it
// through one reader of Morvex and returns an empty text when every check
// held, else what went wrong. The libFuzzer programs (fuzz/fuzz_main.cpp)
// abort on a non-empty answer; the replay test runs every kept input
// through the same functions in the normal test suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mx::fuzz {

using Entry = std::string (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // also the folder of its inputs under fuzz/corpus
  Entry entry;
};

std::span<const Target> Targets();
// nullptr when there is no target of that name.
const Target* FindTarget(std::string_view name);

// The entries, one per reader.
std::string HeaderHex(const std::uint8_t* data, std::size_t size);
std::string HeaderBin(const std::uint8_t* data, std::size_t size);
std::string Subpacket(const std::uint8_t* data, std::size_t size);
std::string FileInfo(const std::uint8_t* data, std::size_t size);
std::string ReceiverSession(const std::uint8_t* data, std::size_t size);
std::string ControlFile(const std::uint8_t* data, std::size_t size);
std::string SendControlFile(const std::uint8_t* data, std::size_t size);
std::string CommandLine(const std::uint8_t* data, std::size_t size);
std::string Telnet(const std::uint8_t* data, std::size_t size);

}  // namespace mx::fuzz
