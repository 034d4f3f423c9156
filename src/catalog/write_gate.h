// A fair turn for the writers of one catalogue file within this process.
//
// SQLite's busy handler only polls: a writer that commits and at once begins again (the
// scanner's batches) wins nearly every race, and other connections wait seconds and then fail
// with "database is locked". A WriteGate hands out turns in the order they were asked for, so a
// writer waits at most for the turns asked before its own, each about one batch long.
//
// The catalogue layer (catalog/sqlite.h) takes and gives back turns itself; nothing else needs
// to. SQLite's own locking still guards the file against other processes.
//
// Threads: any thread. A turn belongs to the thread that took it: a second request from that
// thread, which could only wait for itself, is answered at once. Ownership: a gate is shared by
// every connection on its file and lives as long as the last of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace quistal::db {

class WriteGate {
 public:
  // The gate of the file with this device and inode, shared by every caller in the process that
  // names the same file, whatever path it was opened by.
  [[nodiscard]] static std::shared_ptr<WriteGate> for_file(dev_t device, ino_t inode);

  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  enum class Entry {
    // The caller holds the turn and must `release` it.
    kTaken,
    // The turns asked for before did not end within the wait; the caller holds nothing.
    kTimedOut,
    // This thread already holds the turn (through another connection); waiting would never end.
    // The caller holds nothing new.
    kHeldByThisThread,
  };

  // Waits up to `timeout` for the turn, after every caller that asked before.
  [[nodiscard]] Entry acquire(std::chrono::milliseconds timeout);
  // Takes the turn only when it is free and nobody is waiting for it.
  [[nodiscard]] bool try_acquire();
  void release();

  // How many callers are waiting for a turn.
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  // Tickets of the waiting callers, in the order they asked.
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
  std::thread::id holder_;
};

}  // namespace quistal::db
