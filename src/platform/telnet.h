// The receive side of a telnet session (RFC 854), apart from the line that
// carries it so that it can be exercised on its own: commands and option
// negotiation are consumed, a doubled IAC becomes one data byte, and the
// answers to the far end's requests are queued for sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mx::platform::telnet {

// Telnet (RFC 854) commands and the options we negotiate.
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kOptBinary = 0;
inline constexpr std::uint8_t kOptSuppressGoAhead = 3;

class TelnetDecoder {
 public:
  enum class Option : std::uint8_t { kNo, kAsked, kYes };

  // The opening: we want binary and no go-ahead both ways.
  std::vector<std::uint8_t> Opening() {
    us_[kOptBinary] = us_[kOptSuppressGoAhead] = Option::kAsked;
    him_[kOptBinary] = him_[kOptSuppressGoAhead] = Option::kAsked;
    return {kIac, kWill, kOptBinary,          kIac, kDo, kOptBinary,
            kIac, kWill, kOptSuppressGoAhead, kIac, kDo, kOptSuppressGoAhead};
  }

  // Appends data bytes to `data` and negotiation answers to `answers`.
  void Decode(const std::uint8_t* bytes, std::size_t count, std::vector<std::uint8_t>& data,
              std::vector<std::uint8_t>& answers) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t byte = bytes[i];
      switch (state_) {
        case State::kData:
          if (byte == kIac) {
            state_ = State::kCommand;
          } else if (byte == 0 && last_was_cr_ && him_[kOptBinary] != Option::kYes &&
                     peer_refused_binary_) {
            last_was_cr_ = false;  // CR NUL of a session that is not binary
          } else {
            data.push_back(byte);
            last_was_cr_ = byte == '\r';
          }
          break;
        case State::kCommand:
          if (byte == kIac) {
            data.push_back(kIac);
            last_was_cr_ = false;
            state_ = State::kData;
          } else if (byte >= kWill && byte <= kDont) {
            command_ = byte;
            state_ = State::kOption;
          } else if (byte == kSb) {
            state_ = State::kSub;
          } else {
            state_ = State::kData;  // NOP, GA, AYT and the like
          }
          break;
        case State::kOption:
          Negotiate(command_, byte, answers);
          state_ = State::kData;
          break;
        case State::kSub:
          if (byte == kIac) state_ = State::kSubIac;
          break;
        case State::kSubIac:
          state_ = byte == kSe ? State::kData : State::kSub;
          break;
      }
    }
  }

 private:
  enum class State { kData, kCommand, kOption, kSub, kSubIac };

  static bool Supported(std::uint8_t option) {
    return option == kOptBinary || option == kOptSuppressGoAhead;
  }

  void Negotiate(std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& answers) {
    auto answer = [&](std::uint8_t reply) { answers.insert(answers.end(), {kIac, reply, option}); };
    switch (command) {
      case kDo:
        if (!Supported(option)) {
          answer(kWont);
        } else if (us_[option] != Option::kYes) {
          if (us_[option] == Option::kNo) answer(kWill);
          us_[option] = Option::kYes;
        }
        break;
      case kDont:
        if (Supported(option) && us_[option] != Option::kNo) {
          if (us_[option] == Option::kYes) answer(kWont);
          us_[option] = Option::kNo;
        }
        break;
      case kWill:
        if (!Supported(option)) {
          answer(kDont);
        } else if (him_[option] != Option::kYes) {
          if (him_[option] == Option::kNo) answer(kDo);
          him_[option] = Option::kYes;
        }
        break;
      case kWont:
        if (Supported(option) && him_[option] != Option::kNo) {
          if (him_[option] == Option::kYes) answer(kDont);
          him_[option] = Option::kNo;
          if (option == kOptBinary) peer_refused_binary_ = true;
        }
        break;
      default:
        break;
    }
  }

  State state_ = State::kData;
  std::uint8_t command_ = 0;
  Option us_[256] = {};
  Option him_[256] = {};
  bool last_was_cr_ = false;
  bool peer_refused_binary_ = false;
};

}  // namespace mx::platform::telnet
