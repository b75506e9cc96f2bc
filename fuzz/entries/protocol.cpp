// The protocol's readers: headers, subpackets, the file information block
// and a whole receiving session, each fed from a far end that plays the
// input.
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "entries.h"
#include "platform/dos.h"
#include "protocol/entry.h"
#include "protocol/file_store.h"
#include "protocol/header.h"
#include "protocol/receiver.h"
#include "protocol/subpacket.h"

namespace mx::fuzz {
namespace {

using namespace mx::protocol;

constexpr int kMaxReads = 64;

std::vector<std::uint8_t> Prefixed(std::string_view prefix, const std::uint8_t* data,
                                   std::size_t size) {
  std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
  bytes.insert(bytes.end(), data, data + size);
  return bytes;
}

// Reads headers until the input is used up (the read times out), the
// carrier drops or the hunt gives up (a fatal abort).
std::string ReadHeaders(const std::vector<std::uint8_t>& bytes) {
  PortBench bench(std::make_shared<ScriptedPeer>(bytes.data(), bytes.size(), false));
  try {
    for (int i = 0; i < kMaxReads; ++i) {
      const int c = ReceiveHeader(bench.ctx);
      if (c == LinkTimeout || c == LinkNoCarrier) break;
    }
  } catch (const platform::ProgramExit&) {
  }
  return {};
}

}  // namespace

std::string HeaderHex(const std::uint8_t* data, std::size_t size) {
  return ReadHeaders(Prefixed("**\x18I", data, size));
}

std::string HeaderBin(const std::uint8_t* data, std::size_t size) {
  return ReadHeaders(Prefixed("*\x18Y", data, size));
}

// The first two bytes give the room of the buffer (0 to 2048), which is
// allocated at exactly that size so that a write past it is seen.
std::string Subpacket(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return {};
  const auto room = static_cast<std::uint16_t>((data[0] | data[1] << 8) % (kMaxSubpacket + 1));
  PortBench bench(std::make_shared<ScriptedPeer>(data + 2, size - 2, false));
  bench.ctx.DataPhase = 10;
  auto buffer = std::make_unique<std::uint8_t[]>(room);
  try {
    for (int i = 0; i < kMaxReads; ++i) {
      const int r = ReceiveSubpacket(bench.ctx, buffer.get(), room);
      if (bench.ctx.RxCount > room) return "more bytes stored than the buffer holds";
      if (r != GotCrcE && r != GotCrcG && r != GotCrcQ && r != GotCrcW && r != LinkError) break;
    }
  } catch (const platform::ProgramExit&) {
  }
  return {};
}

// The first byte gives the resume flag (its low bit); the rest is the
// information block as the ZFILE subpacket delivered it. The file is
// created, resumed or skipped in the scratch receive directory; an opened
// file gets a few bytes, is closed and dated.
std::string FileInfo(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return {};
  Scratch& scratch = Scratch::Get();
  scratch.Reset();
  PortBench bench(std::make_shared<ScriptedPeer>(nullptr, 0, false), {{"MXLOG", scratch.log()}});
  TransferContext& ctx = bench.ctx;
  ctx.ResumeAllowed = (data[0] & 1) ? kResumeFlag : 0;
  const std::size_t length = std::min(size - 1, kMaxSubpacket);
  std::copy_n(data + 1, length, ctx.RxBuffer.begin());
  ctx.RxCount = static_cast<std::uint16_t>(length);
  ctx.RxDir = scratch.in() + "\\";
  try {
    if (AcceptFileHeader(ctx) == kFileOpen) {
      const std::uint8_t bytes[] = {'x', 'y', 'z'};
      WriteBlock(ctx, ctx.RxFile, bytes, sizeof bytes);
      CloseTransferFile(ctx, ctx.RxFile);
      SetFileTime(ctx, ctx.RxDir + ctx.FileName, ctx.FileTime);
    }
  } catch (const platform::ProgramExit&) {
  }
  CloseTransferFile(ctx, ctx.RxFile);
  return scratch.Check();
}

// A whole receiving run against a sender that plays the input in turns
// (segments split at kSegmentMark).
std::string ReceiverSession(const std::uint8_t* data, std::size_t size) {
  Scratch& scratch = Scratch::Get();
  scratch.Reset();
  PortBench bench(std::make_shared<ScriptedPeer>(data, size, true), {{"MXLOG", scratch.log()}});
  try {
    ReceiveBatch(bench.ctx, scratch.in(), 0, bench.handle);
  } catch (const platform::ProgramExit&) {
  }
  CloseTransferFile(bench.ctx, bench.ctx.RxFile);
  return scratch.Check();
}

}  // namespace mx::fuzz
