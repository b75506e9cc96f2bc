#include "platform/keyboard.h"

#include "platform/clock.h"

namespace mx::platform {

void KeyDecoder::Feed(std::uint8_t byte, std::vector<int>& keys) {
  keys.push_back(byte);
}
void KeyDecoder::Timeout(std::vector<int>&) {}

Keyboard::Keyboard(Waiter& waiter) : waiter_(waiter) {}
Keyboard::~Keyboard() {
  Stop();
}
void Keyboard::Start(int, bool) {}
void Keyboard::Stop() {}

void Keyboard::Push(std::string_view keys) {
  {
    std::lock_guard lock(mutex_);
    for (char ch : keys) keys_.push_back(static_cast<std::uint8_t>(ch));
  }
  waiter_.Notify();
}

bool Keyboard::HasKey() {
  std::lock_guard lock(mutex_);
  return !keys_.empty();
}

std::optional<int> Keyboard::TakeKey() {
  std::lock_guard lock(mutex_);
  if (keys_.empty()) return std::nullopt;
  const int key = keys_.front();
  keys_.pop_front();
  return key;
}

bool Keyboard::Ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Keyboard::SkipNextLf() {}

}  // namespace mx::platform
