/*
 * Holds the fixed table of fuzz targets, each pairing a name with its entry, and finds a target by
 * its name.
 */
#include <array>

#include "entries.h"

namespace mx::fuzz {

namespace {

// These names are the corpus folders and the values MX_FUZZ_TARGET is matched against.
constexpr std::array kTargets = {
    Target{"header_hex", HeaderHex},
    Target{"header_bin", HeaderBin},
    Target{"subpacket", Subpacket},
    Target{"file_info", FileInfo},
    Target{"receiver_session", ReceiverSession},
    Target{"control_file", ControlFile},
    Target{"send_control_file", SendControlFile},
    Target{"command_line", CommandLine},
    Target{"telnet", Telnet},
};

}  // namespace

std::span<const Target> Targets() {
  return kTargets;
}

// A linear scan that returns the first exact match.
const Target* FindTarget(std::string_view name) {
  for (const Target& target : kTargets) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

}  // namespace mx::fuzz
