#include "platform/machine.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>

#include "platform/host_line.h"
#include "platform/platform.h"

namespace mx::platform {

namespace {

// The machine whose interrupt handler this thread is running (threaded mode).
thread_local const Machine* t_in_handler_of = nullptr;
// The machine whose dispatcher this thread is.
thread_local const Machine* t_dispatcher_of = nullptr;
// The machine whose cards this program thread is pumping in its idle step
// (threaded mode): requests raised meanwhile are delivered by the same pass.
thread_local const Machine* t_pumping = nullptr;

constexpr int kMaxRoundsPerStep = 256;
constexpr auto kWatchTime = std::chrono::microseconds(50);

}  // namespace

Machine::Machine(Platform& platform, MachineConfig config)
    : platform_(platform),
      config_(config),
      threaded_(config.threaded.value_or(!platform.clock.IsVirtual())),
      pics_(config.master_mask, config.slave_mask),
      block_card_(65536 / 8, -1),
      card_at_block_(65536 / 8, nullptr) {}

Machine::~Machine() {
  if (dispatcher_.joinable()) {
    {
      std::lock_guard lock(kick_mutex_);
      stopping_ = true;
    }
    kick_.notify_all();
    dispatcher_.join();
  }
  // Cards go before the lines they listen to.
  for (auto& card : cards_) card.reset();
}

std::uint8_t Machine::InSlow(std::uint16_t port) {
  std::uint8_t value = 0xFF;
  const std::int8_t index = block_card_[port >> 3];
  if (index >= 0) {
    value = cards_[static_cast<std::size_t>(index)]->Read(port & 7u);
  } else if (pics_.Handles(port)) {
    value = pics_.In(port);
  } else if (TryBind(port)) {
    value = cards_[static_cast<std::size_t>(block_card_[port >> 3])]->Read(port & 7u);
  }
  if (tracing_) trace_.push_back({false, port, value});
  return value;
}

void Machine::OutSlow(std::uint16_t port, std::uint8_t value) {
  if (tracing_) trace_.push_back({true, port, value});
  const std::int8_t index = block_card_[port >> 3];
  if (index >= 0) {
    cards_[static_cast<std::size_t>(index)]->Write(port & 7u, value);
  } else if (pics_.Handles(port)) {
    pics_.Out(port, value);
    // An unmask or an end of interrupt may let a waiting request through.
    if (threaded_ && pics_.AnyRequest()) Wake();
  } else if (TryBind(port)) {
    cards_[static_cast<std::size_t>(block_card_[port >> 3])]->Write(port & 7u, value);
  }
}

void Machine::DisableInterrupts() {
  if (threaded_) {
    if (t_in_handler_of == this || !interrupts_enabled_) return;
    cpu_.lock();
    interrupts_enabled_ = false;
  } else if (!in_handler_) {
    interrupts_enabled_ = false;
  }
}

void Machine::EnableInterrupts() {
  if (threaded_) {
    if (t_in_handler_of == this || interrupts_enabled_) return;
    interrupts_enabled_ = true;
    cpu_.unlock();
    if (pics_.AnyRequest()) Wake();
  } else if (!in_handler_) {
    interrupts_enabled_ = true;
  }
}

bool Machine::InterruptsEnabled() const {
  return interrupts_enabled_;
}

InterruptHandler Machine::GetVector(std::uint8_t vector) const {
  return vectors_[vector];
}

void Machine::SetVector(std::uint8_t vector, InterruptHandler handler) {
  vectors_[vector] = std::move(handler);
}

Uart& Machine::AttachCard(std::uint16_t base, std::uint8_t irq, std::shared_ptr<Line> line,
                          UartConfig config) {
  const std::size_t index = card_count_.load();
  if (index >= kMaxCards || block_card_[base >> 3] >= 0) {
    // Two cards on one address would fight over the bus; a test error.
    std::abort();
  }
  cards_[index] = std::make_unique<Uart>(*this, base, irq, std::move(line), config);
  block_card_[base >> 3] = static_cast<std::int8_t>(index);
  if (!tracing_) card_at_block_[base >> 3] = cards_[index].get();
  card_count_.store(index + 1);
  if (threaded_) {
    // A paced transmitter is fed one character time at a time by this
    // thread's idle waits: keep the kernel from rounding them up.
    if (config.paced) prctl(PR_SET_TIMERSLACK, 1000UL);
    StartDispatcher();
  }
  return *cards_[index];
}

Uart* Machine::CardAt(std::uint16_t base) {
  const std::int8_t index = block_card_[base >> 3];
  return index >= 0 ? cards_[static_cast<std::size_t>(index)].get() : nullptr;
}

std::string Machine::BindError(std::uint16_t base) const {
  const auto found = bind_errors_.find(base);
  return found == bind_errors_.end() ? std::string() : found->second;
}

bool Machine::TryBind(std::uint16_t port) {
  if (!config_.host_lines) return false;
  const std::uint16_t base = static_cast<std::uint16_t>(port & ~7u);
  // The first COM port at this address whose variable is set takes it;
  // with none set, the first one with a host serial device.
  std::vector<int> candidates;
  for (int com = 1; com <= 8; ++com) {
    if (kComAddresses[com - 1].base == base && !com_tried_[com - 1]) candidates.push_back(com);
  }
  if (candidates.empty()) return false;
  for (int com : candidates) com_tried_[com - 1] = true;
  std::stable_partition(candidates.begin(), candidates.end(), [this](int com) {
    return !platform_.dos.GetEnv("MXCOM" + std::to_string(com)).empty();
  });
  std::string first_error;
  for (int com : candidates) {
    BoundLine bound = BindComLine(platform_, com, config_.serial_device_prefix);
    if (bound.line) {
      AttachCard(base, kComAddresses[com - 1].irq, std::move(bound.line), bound.uart);
      return true;
    }
    if (first_error.empty()) first_error = bound.error;
    if (!bound.error.empty()) break;  // the variable named a line: that is the one
  }
  if (!first_error.empty()) bind_errors_[base] = first_error;
  return false;
}

void Machine::RaiseIrq(std::uint8_t irq) {
  pics_.Request(irq & 15u);
  if (threaded_ && t_dispatcher_of != this && t_pumping != this) Wake();
}

void Machine::Wake() {
  int state = kIdleWait;
  const bool program_pumps =
      threaded_ &&
      (program_state_.compare_exchange_strong(state, kIdleWaitNews) || state == kIdleWaitNews);
  if (threaded_ && !program_pumps) {
    {
      std::lock_guard lock(kick_mutex_);
      kicked_ = true;
    }
    kick_.notify_one();
  }
  platform_.waiter.Notify();
}

std::uint64_t Machine::NowUs() {
  return platform_.clock.NowUs();
}

void Machine::RunHandler(std::uint8_t vector) {
  const InterruptHandler handler = vectors_[vector];
  if (handler && *handler) {
    (*handler)();
    return;
  }
  // Nobody hooked the vector: acknowledge as the BIOS's default handler does.
  if (vector >= 0x70) pics_.Out(0xA0, 0x20);
  pics_.Out(0x20, 0x20);
}

bool Machine::DeliverInterrupts() {
  if (!pics_.AnyRequest()) return false;
  bool delivered = false;
  if (threaded_) {
    std::lock_guard cpu(cpu_);
    t_in_handler_of = this;
    while (const auto vector = pics_.Acknowledge()) {
      RunHandler(*vector);
      delivered = true;
    }
    t_in_handler_of = nullptr;
  } else {
    if (!interrupts_enabled_ || in_handler_) return false;
    in_handler_ = true;
    while (const auto vector = pics_.Acknowledge()) {
      RunHandler(*vector);
      delivered = true;
    }
    in_handler_ = false;
  }
  return delivered;
}

bool Machine::PumpRounds(std::size_t count) {
  bool any = false;
  for (int round = 0; round < kMaxRoundsPerStep; ++round) {
    bool progress = false;
    for (std::size_t i = 0; i < count; ++i) progress |= cards_[i]->Pump();
    progress |= DeliverInterrupts();
    if (!progress) break;
    any = true;
  }
  return any;
}

bool Machine::Step() {
  const std::size_t count = card_count_.load();
  if (threaded_) {
    for (std::size_t i = 0; i < count; ++i) cards_[i]->Flush();
    return PumpOnProgramThread();
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (PumpRounds(count)) return true;
    if (attempt == 0 && !WatchLinesBriefly(count)) break;
  }
  return false;
}

// Threaded mode: before the program thread sleeps it looks at the cards
// itself and takes what is pending, as the dispatcher would: waiting for the
// dispatcher to be scheduled costs a thread hand-over per FIFO load, and once
// more each time a lowered RTS comes up again. With the interrupt flag clear
// this thread holds the CPU lock: nothing to do.
bool Machine::PumpOnProgramThread() {
  if (!interrupts_enabled_ || t_in_handler_of == this) return false;
  const std::size_t count = card_count_.load();
  t_pumping = this;
  const bool any = PumpRounds(count);
  t_pumping = nullptr;
  return any;
}

void Machine::BeginIdleWait() {
  // Only a thread that can pump on waking takes the news for itself.
  if (threaded_ && interrupts_enabled_ && t_in_handler_of != this) {
    program_state_.store(kIdleWait);
  }
}

void Machine::EndIdleWait() {
  if (!threaded_) return;
  // News that came while we slept was left to this thread.
  if (program_state_.exchange(kBusy) == kIdleWaitNews) PumpOnProgramThread();
}

// Before the program thread sleeps, a short look (tens of microseconds of
// real time, nothing of virtual time) whether a far end on another thread is
// about to hand over bytes or room.
bool Machine::WatchLinesBriefly(std::size_t count) {
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < count; ++i) before += cards_[i]->line().Generation();
  if (before == 0) return false;
  const auto until = std::chrono::steady_clock::now() + kWatchTime;
  do {
    std::this_thread::yield();
    std::uint64_t now = 0;
    for (std::size_t i = 0; i < count; ++i) now += cards_[i]->line().Generation();
    if (now != before) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::uint64_t Machine::NextEventUs() {
  std::uint64_t next = kNoDeadline;
  const std::size_t count = card_count_.load();
  for (std::size_t i = 0; i < count; ++i) next = std::min(next, cards_[i]->NextEventUs());
  return next;
}

void Machine::StartTrace() {
  trace_.clear();
  tracing_ = true;
  std::fill(card_at_block_.begin(), card_at_block_.end(), nullptr);
}

std::vector<BusAccess> Machine::TakeTrace() {
  tracing_ = false;
  for (std::size_t block = 0; block < block_card_.size(); ++block) {
    if (block_card_[block] >= 0) {
      card_at_block_[block] = cards_[static_cast<std::size_t>(block_card_[block])].get();
    }
  }
  return std::move(trace_);
}

void Machine::StartDispatcher() {
  if (dispatcher_.joinable()) return;
  dispatcher_ = std::thread([this] { DispatchLoop(); });
}

void Machine::DispatchLoop() {
  t_dispatcher_of = this;
  std::unique_lock lock(kick_mutex_);
  while (true) {
    kick_.wait(lock, [this] { return kicked_ || stopping_; });
    if (stopping_) return;
    kicked_ = false;
    lock.unlock();
    bool any = false;
    int round = 0;
    for (; round < kMaxRoundsPerStep; ++round) {
      bool progress = false;
      const std::size_t count = card_count_.load();
      for (std::size_t i = 0; i < count; ++i) progress |= cards_[i]->Pump();
      progress |= DeliverInterrupts();
      if (!progress) break;
      any = true;
    }
    if (any) platform_.waiter.Notify();
    lock.lock();
    if (round == kMaxRoundsPerStep) kicked_ = true;  // more to do: go round again
  }
}

}  // namespace mx::platform
