/*
 * Routes the I/O port accesses that miss the direct card table to a card, the interrupt
 * controllers or a COM card bound on demand, and delivers interrupts on the program thread.
 * block_card_ maps each 8-port block to a card index, and card_at_block_ mirrors it as pointers
 * for the inline fast path. That mirror is emptied while tracing, so that InSlow and OutSlow
 * record every access. Step pumps line bytes into the cards and runs handlers in rounds; in
 * stepped mode it watches the lines' generation counts briefly before reporting no progress.
 * DeliverInterrupts sets in_handler_, so handlers never nest.
 */
#include "platform/machine.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/host_line.h"
#include "platform/platform.h"

namespace mx::platform {

namespace {

// Bounds one step's pump-and-deliver rounds, so that a card which keeps reporting progress cannot
// hold the program thread for ever.
constexpr int kMaxRoundsPerStep = 256;
constexpr auto kWatchTime = std::chrono::microseconds(50);

}  // namespace

// Both block tables have one entry per 8-port block of the 65536-port space, 8192 entries each.
// Unless the config says otherwise, the machine runs threaded exactly when the clock is not
// virtual.
Machine::Machine(Platform& platform, MachineConfig config)
    : platform_(platform),
      config_(config),
      threaded_(config.threaded.value_or(!platform.clock.IsVirtual())),
      pics_(config.master_mask, config.slave_mask),
      block_card_(65536 / 8, -1),
      card_at_block_(65536 / 8, nullptr) {}

Machine::~Machine() {
  // Cards go before the lines they listen to.
  for (auto& card : cards_) card.reset();
}

std::uint8_t Machine::InSlow(std::uint16_t port) {
  // The floating-bus value, returned when nothing answers.
  std::uint8_t value = 0xFF;
  // Port 0x3FD, for example, falls in block 0x7F and reaches register 5 of the card there.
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
  // Writes are recorded before they reach a device, including writes that nobody answers.
  if (tracing_) trace_.push_back({true, port, value});
  const std::int8_t index = block_card_[port >> 3];
  if (index >= 0) {
    cards_[static_cast<std::size_t>(index)]->Write(port & 7u, value);
  } else if (pics_.Handles(port)) {
    pics_.Out(port, value);
  } else if (TryBind(port)) {
    cards_[static_cast<std::size_t>(block_card_[port >> 3])]->Write(port & 7u, value);
  }
}

InterruptHandler Machine::GetVector(std::uint8_t vector) const {
  return vectors_[vector];
}

void Machine::SetVector(std::uint8_t vector, InterruptHandler handler) {
  vectors_[vector] = std::move(handler);
}

Uart& Machine::AttachCard(std::uint16_t base, std::uint8_t irq, std::shared_ptr<Line> line,
                          UartConfig config) {
  const std::size_t index = card_count_;
  // block_card_ stores indices as int8, which kMaxCards (16) fits.
  if (index >= kMaxCards || block_card_[base >> 3] >= 0) {
    // Two cards on one address would fight over the bus; a test error.
    std::abort();
  }
  cards_[index] = std::make_unique<Uart>(*this, base, irq, std::move(line), config);
  block_card_[base >> 3] = static_cast<std::int8_t>(index);
  // While tracing, the direct table stays empty; TakeTrace fills it in afterwards.
  if (!tracing_) card_at_block_[base >> 3] = cards_[index].get();
  card_count_ = index + 1;
  // A paced transmitter is fed one character time at a time by this
  // thread's idle waits: keep the kernel from rounding them up.
  if (threaded_ && config.paced) prctl(PR_SET_TIMERSLACK, 1000UL);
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

// Each COM number is tried once per machine (com_tried_), so a failed address is not retried on
// every access and keeps reading 0xFF. For base 0x2F8 the candidates are COM2 and COM7, in that
// order; if MXCOM7 is set and MXCOM2 is not, stable_partition puts COM7 first.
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
  // BindError reports only the first reason met for this base.
  if (!first_error.empty()) bind_errors_[base] = first_error;
  return false;
}

void Machine::Wake() {
  platform_.waiter.Notify();
}

std::uint64_t Machine::NowUs() {
  return platform_.clock.NowUs();
}

void Machine::RunHandler(std::uint8_t vector) {
  // The copied shared_ptr keeps the handler alive while it runs, even if it replaces its own
  // vector.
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
  // Returns without touching in_handler_ when the flag is clear, when a handler is running (a call
  // from EnableInterrupts or AtCardAccess inside a handler lands here), or when nothing is
  // requested.
  if (!interrupts_enabled_ || in_handler_ || !pics_.AnyRequest()) return false;
  bool delivered = false;
  in_handler_ = true;
  // Keeps acknowledging until nothing is deliverable, so requests raised by a handler are taken in
  // the same call.
  while (const auto vector = pics_.Acknowledge()) {
    RunHandler(*vector);
    delivered = true;
  }
  in_handler_ = false;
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
  // Read once: a card plugged in by a handler during this step is pumped from the next step on.
  const std::size_t count = card_count_;
  if (threaded_) {
    for (std::size_t i = 0; i < count; ++i) cards_[i]->Flush();
    return PumpRounds(count);
  }
  // Stepped mode: if a round moves nothing, the lines are watched briefly; if a count moved, the
  // cards are pumped once more, with no second watch.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (PumpRounds(count)) return true;
    if (attempt == 0 && !WatchLinesBriefly(count)) break;
  }
  return false;
}

// Before the program thread sleeps, a short look (tens of microseconds of
// real time, nothing of virtual time) whether a far end on another thread is
// about to hand over bytes or room.
bool Machine::WatchLinesBriefly(std::size_t count) {
  std::uint64_t before = 0;
  for (std::size_t i = 0; i < count; ++i) before += cards_[i]->line().Generation();
  // A total of 0 means that no line keeps a count (the default Generation); null-modem ends start
  // theirs at 1.
  if (before == 0) return false;
  const auto until = std::chrono::steady_clock::now() + kWatchTime;
  do {
    // Yields so that a far end on another thread can run while this one waits.
    std::this_thread::yield();
    std::uint64_t now = 0;
    for (std::size_t i = 0; i < count; ++i) now += cards_[i]->line().Generation();
    // Any change in the sum counts as news, and Step then pumps again.
    if (now != before) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::uint64_t Machine::NextEventUs() {
  std::uint64_t next = kNoDeadline;
  const std::size_t count = card_count_;
  // kNoDeadline when no card is plugged in or none expects an event.
  for (std::size_t i = 0; i < count; ++i) next = std::min(next, cards_[i]->NextEventUs());
  return next;
}

void Machine::StartTrace() {
  trace_.clear();
  tracing_ = true;
  // Emptying the direct table sends every In and Out through InSlow and OutSlow, which record
  // them.
  std::fill(card_at_block_.begin(), card_at_block_.end(), nullptr);
}

std::vector<BusAccess> Machine::TakeTrace() {
  tracing_ = false;
  // Rebuilt from block_card_, which also covers cards plugged in while tracing.
  for (std::size_t block = 0; block < block_card_.size(); ++block) {
    if (block_card_[block] >= 0) {
      card_at_block_[block] = cards_[static_cast<std::size_t>(block_card_[block])].get();
    }
  }
  return std::move(trace_);
}

}  // namespace mx::platform
