// One libFuzzer program per target: MX_FUZZ_TARGET names its entry.
#include <cstdio>
#include <cstdlib>

#include "entries/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the lookup runs once per process, and an unknown name aborts on the first input.
  static const mx::fuzz::Target* target = mx::fuzz::FindTarget(MX_FUZZ_TARGET);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", MX_FUZZ_TARGET);
    std::abort();
  }
  // Any non-empty answer aborts, which libFuzzer records as a crash with this input.
  const std::string fault = target->entry(data, size);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s: %s\n", MX_FUZZ_TARGET, fault.c_str());
    std::abort();
  }
  return 0;
}
