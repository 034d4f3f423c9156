/*
 * Queues the writers of a file by ticket, under one mutex and one condition variable per gate. A
 * registry finds the gate by device and inode, so callers that name the same file queue together.
 * `acquire` waits until its ticket is first and the turn is free, and `release` frees the turn and
 * wakes the waiters.
 */
#include "catalog/write_gate.h"

#include <algorithm>
#include <map>
#include <utility>

namespace quistal::db {
namespace {

// The gates of the files that have open connections. Never destroyed, so that a connection
// closed by a thread still running at process exit finds it intact.
struct GateRegistry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<WriteGate>> gates;
};

GateRegistry& registry() {
  static auto* const instance = new GateRegistry;
  return *instance;
}

}  // namespace

std::shared_ptr<WriteGate> WriteGate::for_file(dev_t device, ino_t inode) {
  GateRegistry& gates = registry();
  const std::lock_guard lock(gates.mutex);
  // The map holds weak pointers, so it keeps no gate alive, and this sweep drops the entries of
  // files whose last owner has gone.
  std::erase_if(gates.gates, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<WriteGate>& slot = gates.gates[{device, inode}];
  std::shared_ptr<WriteGate> gate = slot.lock();
  if (!gate) {
    gate = std::make_shared<WriteGate>();
    slot = gate;
  }
  return gate;
}

WriteGate::Entry WriteGate::acquire(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  if (held_ && holder_ == std::this_thread::get_id()) return Entry::kHeldByThisThread;
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  // With tickets 7 and 8 waiting, 8 sleeps on even when the turn is free, until 7 has left the
  // queue.
  const bool my_turn = turn_changed_.wait_until(
      lock, deadline, [&] { return !held_ && waiting_.front() == ticket; });
  if (!my_turn) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    // The caller behind this one may be first now.
    lock.unlock();
    turn_changed_.notify_all();
    return Entry::kTimedOut;
  }
  waiting_.pop_front();
  held_ = true;
  holder_ = std::this_thread::get_id();
  return Entry::kTaken;
}

bool WriteGate::try_acquire() {
  const std::lock_guard lock(mutex_);
  if (held_ || !waiting_.empty()) return false;
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

void WriteGate::release() {
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
    holder_ = std::thread::id();
  }
  // Wakes all of them, since a single wake-up could reach a thread that is not first and the turn
  // would stay unused.
  turn_changed_.notify_all();
}

std::size_t WriteGate::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace quistal::db
