#include "platform/host_line.h"

namespace mx::platform {

std::shared_ptr<Line> OpenHostLine(const LineSpec& spec, std::string* error,
                                   std::string* pty_name) {
  (void)spec;
  (void)pty_name;
  *error = "host lines are not available in this build";
  return nullptr;
}

}  // namespace mx::platform
