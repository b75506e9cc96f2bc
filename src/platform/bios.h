// Software-interrupt calls with a register set: the way the program reaches
// the video BIOS, DOS functions and resident multitasking environments on a
// PC. On Linux none of these services exists, so a call finds no answer and
// hands the registers back unchanged; tests install services that answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace mx::platform {

// The registers a software interrupt takes and gives back.
struct Registers {
  std::uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
  std::uint16_t si = 0, di = 0, bp = 0;
  std::uint16_t ds = 0, es = 0;
  std::uint16_t flags = 0;

  std::uint8_t al() const { return static_cast<std::uint8_t>(ax & 0xFF); }
  std::uint8_t ah() const { return static_cast<std::uint8_t>(ax >> 8); }
  void set_al(std::uint8_t value) { ax = static_cast<std::uint16_t>((ax & 0xFF00) | value); }
  void set_ah(std::uint8_t value) {
    ax = static_cast<std::uint16_t>((ax & 0x00FF) | (std::uint16_t{value} << 8));
  }
};

class Bios {
 public:
  // What answers an interrupt: it reads and changes the registers.
  using Service = std::function<void(Registers&)>;

  struct Call {
    std::uint8_t number;
    Registers in;
  };

  // Calls interrupt `number` with regs. Returns true when a service
  // answered; with none the registers stay as they were.
  bool Intr(std::uint8_t number, Registers& regs);

  // Tests: a service that answers interrupt `number` from now on.
  void InstallService(std::uint8_t number, Service service);
  void RemoveService(std::uint8_t number);
  // Every call made so far, with the registers it was made with.
  const std::vector<Call>& calls() const { return calls_; }

 private:
  std::map<std::uint8_t, Service> services_;
  std::vector<Call> calls_;
};

}  // namespace mx::platform
