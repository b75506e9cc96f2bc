// What the protocol entries share: a far end played from the fuzzer's
// input, one program's port on it, and the scratch tree a receiver may
// write into, with the check that nothing appeared or changed outside the
// receive directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "protocol/transfer.h"
#include "serial/com.h"

namespace mx::fuzz {

// Splits an input into the far end's turns.
inline constexpr std::string_view kSegmentMark = "|#|";

// A far end that sends the input and takes whatever the program sends.
// In turns, it sends one segment of the input (split at kSegmentMark), and
// the next only once the program has sent something after taking the whole
// of the previous one, as a peer answering each frame; otherwise it sends
// the whole input at once. It honours the program's RTS. Carrier, DSR and
// CTS stay up until the input is used up and the program has sent
// kBytesAfterEnd more bytes; then the carrier drops, so a run ends soon
// after its input.
class ScriptedPeer final : public platform::Line {
 public:
  static constexpr std::uint64_t kBytesAfterEnd = 48;

  ScriptedPeer(const std::uint8_t* data, std::size_t size, bool in_turns)
      : input_(size != 0 ? std::string(reinterpret_cast<const char*>(data), size) : std::string()),
        in_turns_(in_turns) {
    OpenSegment(0);
  }

  void Attach(platform::LineListener*) override {}

  std::size_t Receive(std::uint16_t* units, std::size_t max) override {
    if (!rts_) return 0;
    if (pos_ >= end_ && !(answered_ && OpenSegment(next_))) return 0;
    const std::size_t count = std::min(max, end_ - pos_);
    for (std::size_t i = 0; i < count; ++i) {
      units[i] = static_cast<std::uint8_t>(input_[pos_ + i]);
    }
    pos_ += count;
    return count;
  }

  std::size_t Transmit(const std::uint8_t*, std::size_t count) override {
    if (pos_ >= end_) answered_ = true;
    if (next_ > input_.size() && pos_ >= end_) after_end_ += count;
    return count;
  }

  std::uint8_t ModemStatus() const override {
    const bool carrier = after_end_ < kBytesAfterEnd;
    return static_cast<std::uint8_t>(platform::kMsrCts | platform::kMsrDsr |
                                     (carrier ? platform::kMsrDcd : 0));
  }

  void SetModemControl(std::uint8_t mcr_bits) override {
    rts_ = (mcr_bits & platform::kMcrRts) != 0;
  }

 private:
  // Makes the segment starting at `from` the one being sent; false when
  // the input is used up.
  bool OpenSegment(std::size_t from) {
    if (from > input_.size()) return false;
    std::size_t end = input_.size();
    if (in_turns_) end = std::min(input_.find(kSegmentMark, from), input_.size());
    pos_ = from;
    end_ = end;
    next_ = end + kSegmentMark.size();
    if (!in_turns_ || end == input_.size()) next_ = input_.size() + 1;
    answered_ = false;
    return true;
  }

  std::string input_;
  bool in_turns_;
  std::size_t pos_ = 0;   // next byte to send
  std::size_t end_ = 0;   // end of the current segment
  std::size_t next_ = 0;  // start of the next segment (past the input: none)
  bool answered_ = false;
  bool rts_ = false;
  std::uint64_t after_end_ = 0;
};

// One program on a virtual clock with COM1 on the given line, the port
// open and set up as a transfer run sets it up, and a TransferContext on it.
struct PortBench {
  explicit PortBench(std::shared_ptr<platform::Line> line,
                     std::map<std::string, std::string> env = {})
      : platform(clock, Config(std::move(env))), com(platform), ctx(platform, com, status) {
    platform.machine.AttachCard(0x3F8, 4, std::move(line), platform::UartConfig{});
    com.ComInit();
    handle = com.ComOpen(0x3F8, 4, 4096);
    com.ComSetLine(handle, 38400, 0, 1, 8);
    com.ComDropDtr(handle, false);
    com.ComDropRts(handle, false);
    com.ComSetFlowMask(handle, 2);
    com.ComSetTxMask(handle, 16);
    ctx.Port = handle;
    ctx.LineRate = 38400;
    ctx.PortText = "1";
    ctx.ConnectText = "0";
  }

  static platform::PlatformConfig Config(std::map<std::string, std::string> env) {
    platform::PlatformConfig config;
    config.dos.env = std::move(env);
    config.machine.host_lines = false;
    return config;
  }

  platform::VirtualClock clock;
  platform::Platform platform;
  serial::ComDriver com;
  std::uint16_t handle = 0;
  protocol::TransferStatus status;
  protocol::TransferContext ctx;
};

// The scratch tree of this process, <temp>/mx-fuzz-<pid>:
//   in/        the receive directory, with an existing short file (EXIST.BIN,
//              to be resumed), a complete one (DONE.TXT), an empty
//              directory (SUB), a symbolic link to outside/VICTIM.TXT
//              (LINK.TXT) and a FIFO (PIPE)
//   outside/   VICTIM.TXT, which nothing may change
//   xfer.log   the transfer log (MXLOG)
// Removed when the process ends.
class Scratch {
 public:
  static Scratch& Get();

  const std::string& root() const { return root_; }
  std::string in() const { return root_ + "/in"; }
  std::string log() const { return root_ + "/xfer.log"; }

  // Lays the tree out as described: at first from nothing, later by
  // removing what a run added and restoring what it changed.
  void Reset();
  // Empty when only the receive directory gained or changed plain files and
  // the log holds no control byte but line ends; else what is wrong.
  std::string Check() const;

 private:
  Scratch();
  ~Scratch();
  void LayOut();
  std::string root_;
  bool laid_out_ = false;
};

}  // namespace mx::fuzz
