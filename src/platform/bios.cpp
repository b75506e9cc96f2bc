/*
 * Dispatches software interrupts by number to installed services, recording every call with its
 * incoming registers, whether or not a service answers.
 */
#include "platform/bios.h"

namespace mx::platform {

bool Bios::Intr(std::uint8_t number, Registers& regs) {
  calls_.push_back(Call{number, regs});
  const auto service = services_.find(number);
  // A stored but empty function counts as no service.
  if (service == services_.end() || !service->second) return false;
  service->second(regs);
  return true;
}

void Bios::InstallService(std::uint8_t number, Service service) {
  services_[number] = std::move(service);
}

void Bios::RemoveService(std::uint8_t number) {
  services_.erase(number);
}

}  // namespace mx::platform
