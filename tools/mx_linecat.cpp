// Moves bytes over a host line through the COM driver, for tests and
// benchmarks of the host lines between two processes:
//
//   mx_linecat SPEC SEND_FILE RECV_COUNT RECV_FILE [TIMEOUT_S [GO_FILE]]
//
// COM1 is bound to SPEC (as MXCOM1), opened at 115200 bit/s 8N1 with DTR,
// RTS, RTS flow control and the CTS send condition as a transfer run sets
// it up; then SEND_FILE ("-" for nothing) is sent while RECV_COUNT bytes are
// received into RECV_FILE. "mx_linecat: open" goes to standard error once
// the port is open. With GO_FILE, nothing is sent until that file exists:
// opening a port empties the UART's receiver, as the driver does on a PC,
// so a far end that starts sending before this side's port is open loses
// what arrived meanwhile. The caller creates GO_FILE once both sides said
// "open". Exit 0 when done, 3 on timeout, 4 when the port does not open
// (the reason on standard error), 5 when the driver counted a ring overflow
// or a line error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "serial/com.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: mx_linecat SPEC SEND_FILE RECV_COUNT RECV_FILE [TIMEOUT_S]\n");
    return 2;
  }
  const std::string spec = argv[1];
  std::vector<std::uint8_t> out;
  if (std::string(argv[2]) != "-") {
    std::ifstream file(argv[2], std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  const std::size_t in_count = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t timeout_us = (argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 30) * 1000000;

  mx::platform::RealClock clock;
  mx::platform::PlatformConfig config;
  config.dos.env = std::map<std::string, std::string>{{"MXCOM1", spec}};
  mx::platform::Platform platform(clock, config);
  mx::serial::ComDriver com(platform);
  com.ComInit();
  const std::uint16_t handle = com.ComOpen(0x3F8, 4, 4096);
  if (handle == 0) {
    std::fprintf(stderr, "mx_linecat: no port: %s\n", com.LastOpenError().c_str());
    return 4;
  }
  com.ComSetLine(handle, 115200, 0, 1, 8);
  com.ComDropDtr(handle, false);
  com.ComDropRts(handle, false);
  com.ComSetFlowMask(handle, 2);
  com.ComSetTxMask(handle, 16);
  std::fprintf(stderr, "mx_linecat: open\n");

  const std::uint64_t give_up = clock.NowUs() + timeout_us;
  if (argc > 6) {
    while (!std::filesystem::exists(argv[6]) && clock.NowUs() < give_up) platform.DelayMs(2);
  }
  // A listening line has no carrier until its caller comes.
  while (!com.ComCarrier(handle) && clock.NowUs() < give_up) platform.Idle();
  std::vector<std::uint8_t> in;
  in.reserve(in_count);
  std::size_t sent = 0;
  while ((sent < out.size() || in.size() < in_count) && clock.NowUs() < give_up) {
    bool busy = false;
    if (sent < out.size() && com.ComTxReady(handle)) {
      com.ComPutByte(handle, out[sent++]);
      busy = true;
    }
    if (in.size() < in_count && com.ComByteReady(handle)) {
      in.push_back(com.ComGetByte(handle));
      busy = true;
    }
    if (!busy) platform.Idle();
  }
  std::ofstream file(argv[4], std::ios::binary);
  file.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  // Let the far end take what is still on its way before the line closes.
  platform.DelayMs(300);
  com.ComClose(handle);
  const bool done = sent == out.size() && in.size() == in_count;
  const mx::serial::PortRecord& record = com.Port(handle);
  // Nothing may be lost on the way: a full ring or a line error fails the
  // run even when the byte counts came out right.
  if (done && (record.OvrCount != 0 || record.ErrCount != 0)) {
    std::fprintf(stderr, "mx_linecat: ring overflows %u, line errors %u\n",
                 static_cast<unsigned>(record.OvrCount), static_cast<unsigned>(record.ErrCount));
    return 5;
  }
  if (!done) {
    std::fprintf(stderr, "mx_linecat: timeout: sent %zu of %zu, received %zu of %zu\n", sent,
                 out.size(), in.size(), in_count);
    const mx::serial::PortRecord& port = com.Port(handle);
    std::fprintf(stderr, "mx_linecat: ring overflows %u, line errors %u\n",
                 static_cast<unsigned>(port.OvrCount), static_cast<unsigned>(port.ErrCount));
  }
  return done ? 0 : 3;
}
