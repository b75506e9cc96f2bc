// The telnet decoder: the same input decoded at once and in pieces must
// give the same data and answers, never more data than came in, and only
// well-formed three-byte answers.
#include "platform/telnet.h"

#include <algorithm>
#include <string>
#include <vector>

#include "entries.h"

namespace mx::fuzz {

namespace telnet = platform::telnet;

// The first byte: its low bit sends our opening first; the rest gives the
// size of the pieces (1 to 128).
std::string Telnet(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return {};
  const bool opening = (data[0] & 1) != 0;
  const std::size_t piece = (data[0] >> 1) + 1u;
  const std::uint8_t* bytes = data + 1;
  const std::size_t count = size - 1;

  telnet::TelnetDecoder whole;
  telnet::TelnetDecoder pieces;
  if (opening) {
    whole.Opening();
    pieces.Opening();
  }
  std::vector<std::uint8_t> data_whole, answers_whole, data_pieces, answers_pieces;
  whole.Decode(bytes, count, data_whole, answers_whole);
  for (std::size_t at = 0; at < count; at += piece) {
    pieces.Decode(bytes + at, std::min(piece, count - at), data_pieces, answers_pieces);
  }
  if (data_whole != data_pieces || answers_whole != answers_pieces) {
    return "decoding in pieces differs from decoding at once";
  }
  if (data_whole.size() > count) return "more data than bytes received";
  if (answers_whole.size() % 3 != 0) return "an answer that is not three bytes";
  for (std::size_t i = 0; i < answers_whole.size(); i += 3) {
    const std::uint8_t verb = answers_whole[i + 1];
    if (answers_whole[i] != telnet::kIac || verb < telnet::kWill || verb > telnet::kDont) {
      return "a malformed answer";
    }
  }
  return {};
}

}  // namespace mx::fuzz
