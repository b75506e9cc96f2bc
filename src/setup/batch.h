// The batch senders of a send run: one argument with wildcards, a list of
// arguments, or a send control file ("@NAME") become a series of single-file
// sends. The first file found is held back and sent last with the
// end-of-batch mark, so the session ends with a file known to exist.
#pragma once

#include <cstdint>
#include <string>

namespace mx::platform {
class Crt;
}
namespace mx::run {
struct Program;
}

namespace mx::setup {

// Sends every file matching one argument, the first match last. Sets
// settings.TransferOk: true when the held file was sent and no earlier file
// failed (a file the receiver already has counts as sent).
void SendSingleArgument(run::Program& program, const std::string& argument,
                        std::int16_t header_retries);

// Sends every file matching parameters first_index to the last, then ends
// the program: level 0 when every file was sent or skipped by the receiver,
// else the fatal end (level 1).
[[noreturn]] void SendArgumentList(run::Program& program, int first_index,
                                   std::int16_t header_retries, bool drop_dtr);

// Sends the files listed in the send control file named by argument (its
// first character, "@", dropped), then ends the program as SendArgumentList.
[[noreturn]] void SendControlFile(run::Program& program, const std::string& argument,
                                  bool drop_dtr);

// The attempt number on the status screen's message row.
void ShowAttempt(platform::Crt& crt, int attempt);

}  // namespace mx::setup
