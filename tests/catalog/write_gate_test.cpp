// The write gate on real threads: turns in the order they were asked for, a wait that ends at its
// timeout without holding up those behind it, a thread that already holds the turn, and one gate
// per file.
#include "catalog/write_gate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using namespace std::chrono_literals;
using Entry = WriteGate::Entry;

// Waits until `count` callers wait at the gate; false after ten seconds.
bool wait_for_waiters(const WriteGate& gate, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gate.waiting() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(WriteGateTest, TurnsGoInTheOrderTheyWereAskedFor) {
  WriteGate gate;
  ASSERT_EQ(gate.acquire(1s), Entry::kTaken);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_EQ(gate.acquire(30s), Entry::kTaken);
      {
        const std::lock_guard lock(mutex);
        order.push_back(i);
      }
      gate.release();
    });
    ASSERT_TRUE(wait_for_waiters(gate, static_cast<std::size_t>(i) + 1));
  }
  // A free turn is not taken past those who wait for it.
  EXPECT_FALSE(gate.try_acquire());
  gate.release();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(gate.try_acquire());
  gate.release();
}

TEST(WriteGateTest, AWaitThatTimesOutLeavesTheQueueToThoseBehindIt) {
  WriteGate gate;
  ASSERT_EQ(gate.acquire(1s), Entry::kTaken);
  Entry first = Entry::kTaken;
  Entry second = Entry::kTimedOut;
  std::thread impatient([&] { first = gate.acquire(50ms); });
  ASSERT_TRUE(wait_for_waiters(gate, 1));
  std::thread patient([&] {
    second = gate.acquire(30s);
    if (second == Entry::kTaken) gate.release();
  });
  ASSERT_TRUE(wait_for_waiters(gate, 2));
  impatient.join();
  EXPECT_EQ(first, Entry::kTimedOut);
  EXPECT_EQ(gate.waiting(), 1U);
  gate.release();
  patient.join();
  EXPECT_EQ(second, Entry::kTaken);
}

TEST(WriteGateTest, TheHoldingThreadIsAnsweredAtOnceAndOthersFindTheTurnTaken) {
  WriteGate gate;
  ASSERT_EQ(gate.acquire(1s), Entry::kTaken);
  EXPECT_EQ(gate.acquire(30s), Entry::kHeldByThisThread);
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = gate.try_acquire(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  gate.release();
  std::thread([&] {
    taken_elsewhere = gate.try_acquire();
    if (taken_elsewhere) gate.release();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
}

TEST(WriteGateTest, OneGatePerFile) {
  testing::TempFolder folder;
  struct stat a {};
  struct stat b {};
  std::ofstream(folder.path() / "a") << "a";
  std::ofstream(folder.path() / "b") << "b";
  ASSERT_EQ(::stat((folder.path() / "a").c_str(), &a), 0);
  ASSERT_EQ(::stat((folder.path() / "b").c_str(), &b), 0);
  const auto gate_a = WriteGate::for_file(a.st_dev, a.st_ino);
  EXPECT_EQ(WriteGate::for_file(a.st_dev, a.st_ino), gate_a);
  EXPECT_NE(WriteGate::for_file(b.st_dev, b.st_ino), gate_a);
}

}  // namespace
}  // namespace quistal::db
