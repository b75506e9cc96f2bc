// Sessions in one process: a sender on side 0 and a receiver on side 1 of
// the null-modem pair, each with its own TransferContext, on one virtual
// clock. Either side can be the real session or a script built from the
// header and subpacket operations, so a test can play a peer that behaves
// in a way ours never does.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "protocol/header.h"
#include "protocol/link.h"
#include "protocol/subpacket.h"
#include "protocol/transfer.h"
#include "support/null_modem_fixture.h"
#include "support/scratch_files.h"

namespace mx::test {

// An even number of seconds (DOS dates keep two-second steps), local time.
inline time_t SampleTime() {
  std::tm parts{};
  parts.tm_year = 2021 - 1900;
  parts.tm_mon = 4;
  parts.tm_mday = 6;
  parts.tm_hour = 7;
  parts.tm_min = 8;
  parts.tm_sec = 10;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

struct SessionSide {
  SessionSide(platform::Platform& platform, serial::ComDriver& com, std::uint16_t handle,
              std::int32_t rate)
      : ctx(platform, com, status) {
    ctx.Port = handle;
    ctx.LineRate = rate;
    ctx.PortText = "1";
    ctx.ConnectText = "0";
  }
  protocol::TransferStatus status;
  protocol::TransferContext ctx;
};

struct SessionOptions {
  std::int32_t rate = 38400;
  bool paced = false;  // each byte takes its character time on the wire
  std::uint16_t ring_size = 8192;
  std::map<std::string, std::string> env;
};

class Session {
 public:
  explicit Session(SessionOptions options = {})
      : pair(MakePairOptions(options)),
        sender(pair.platform(0), pair.com(0), pair.handle(0), options.rate),
        receiver(pair.platform(1), pair.com(1), pair.handle(1), options.rate) {}

  // Runs the sender's body on side 0 and the receiver's on side 1.
  void Run(const std::function<void()>& send, const std::function<void()>& receive) {
    pair.RunBoth(send, receive);
  }

  NullModemPair pair;
  SessionSide sender;
  SessionSide receiver;

 private:
  static NullModemOptions MakePairOptions(const SessionOptions& options) {
    NullModemOptions pair_options;
    pair_options.rate = options.rate;
    pair_options.env = options.env;
    pair_options.ring_size = options.ring_size;
    pair_options.uart.paced = options.paced;
    return pair_options;
  }
};

// Script helpers for a peer played by the test.
inline void SendHex(protocol::TransferContext& ctx, std::uint8_t type, std::int32_t value = 0) {
  protocol::StorePos(ctx, value);
  protocol::SendHexHeader(ctx, type, ctx.TxHeader);
}
inline void SendHexFlags(protocol::TransferContext& ctx, std::uint8_t type,
                         protocol::HeaderData data) {
  protocol::SendHexHeader(ctx, type, data);
}
inline void SendBin(protocol::TransferContext& ctx, std::uint8_t type, std::int32_t value = 0) {
  protocol::StorePos(ctx, value);
  protocol::SendBinHeader(ctx, type, ctx.TxHeader);
}
inline void SendBinFlags(protocol::TransferContext& ctx, std::uint8_t type,
                         protocol::HeaderData data) {
  protocol::SendBinHeader(ctx, type, data);
}
// Reads headers until one of the given type arrives (or a failure value).
inline int ExpectHeader(protocol::TransferContext& ctx, int type, int max_headers = 20) {
  int c = -2;
  for (int i = 0; i < max_headers; ++i) {
    c = protocol::ReceiveHeader(ctx);
    if (c == type || c == protocol::LinkNoCarrier) return c;
  }
  return c;
}
// A file information subpacket after a ZFILE header.
inline void OfferInfo(protocol::TransferContext& ctx, const std::string& info,
                      std::uint8_t flags = protocol::kResumeFlag) {
  SendBinFlags(ctx, protocol::ZFILE, {0, 0, 0, flags});
  protocol::SendSubpacket(ctx, protocol::CrcEndW, static_cast<std::uint16_t>(info.size()),
                          reinterpret_cast<const std::uint8_t*>(info.data()));
}

}  // namespace mx::test
