// The structural lock's upgradeable read mode: one holder at a time alongside readers, writers kept
// out, upgrade to write once the readers left; which entries one thread may nest; and the owner's
// bias: what the owner holds without the mutex keeps other threads out exactly as the mutex did.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/store/ecs/ecs_exceptions.hpp"
#include "server/store/ecs/structural_lock.hpp"
#include "tests/store/ecs_test_support.hpp"

namespace EcsTest {
namespace {

using namespace Halyard::Relay::Ecs;
using namespace std::chrono_literals;

// Runs `enter` on another thread; `entered` turns true once it returned. The thread then waits for
// `leave` and runs it.
class Contender {
 public:
  Contender(std::function<void()> enter, std::function<void()> leave)
      : thread_([this, enter = std::move(enter), leave = std::move(leave)] {
          enter();
          entered_ = true;
          while (!release_) std::this_thread::yield();
          leave();
        }) {}
  ~Contender() {
    release_ = true;
    thread_.join();
  }
  // Whether the entry went through within a grace period; a blocked entry stays false.
  bool EnteredSoon() {
    for (int i = 0; i < 200 && !entered_; ++i) std::this_thread::sleep_for(1ms);
    return entered_;
  }
  bool Entered() const { return entered_; }
  void Release() { release_ = true; }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(StructuralLockUpgradeable, ReadersShareItWritersAndASecondUpgraderWait) {
  StructuralLock lock;
  lock.EnterUpgradeableReadLock();
  EXPECT_TRUE(lock.IsUpgradeableReadLockHeld());
  {
    Contender reader([&] { lock.EnterReadLock(); }, [&] { lock.ExitReadLock(); });
    EXPECT_TRUE(reader.EnteredSoon());
  }
  Contender upgrader([&] { lock.EnterUpgradeableReadLock(); }, [&] { lock.ExitUpgradeableReadLock(); });
  Contender writer([&] { lock.EnterWriteLock(); }, [&] { lock.ExitWriteLock(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(upgrader.Entered());
  EXPECT_FALSE(writer.Entered());
  lock.ExitUpgradeableReadLock();
  EXPECT_FALSE(lock.IsUpgradeableReadLockHeld());
  // Both get in, one after the other, once their predecessor leaves.
  upgrader.Release();
  writer.Release();
  for (int i = 0; i < 2000 && !(upgrader.Entered() && writer.Entered()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(upgrader.Entered());
  EXPECT_TRUE(writer.Entered());
}

TEST(StructuralLockUpgradeable, UpgradeWaitsForReadersThenKeepsThemOut) {
  StructuralLock lock;
  auto reader = std::make_unique<Contender>([&] { lock.EnterReadLock(); }, [&] { lock.ExitReadLock(); });
  ASSERT_TRUE(reader->EnteredSoon());
  lock.EnterUpgradeableReadLock();
  std::atomic<bool> upgraded{false};
  std::thread releaseReader([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(upgraded.load()) << "the upgrade went past a reader";
    reader.reset();
  });
  lock.EnterWriteLock();
  upgraded = true;
  releaseReader.join();
  EXPECT_TRUE(lock.IsWriteLockHeld());
  {
    Contender lateReader([&] { lock.EnterReadLock(); }, [&] { lock.ExitReadLock(); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lateReader.Entered());
    lock.ExitWriteLock();
    EXPECT_TRUE(lateReader.EnteredSoon());  // upgradeable still held: readers share it again
    EXPECT_TRUE(lock.IsUpgradeableReadLockHeld());
  }
  lock.ExitUpgradeableReadLock();
}

struct NestCase {
  const char* name;
  std::function<void(StructuralLock&)> run;
  std::string error;  // what the last step raises; empty: all steps pass and the lock ends free
};

TEST(StructuralLockUpgradeable, NestingOnOneThread) {
  using L = StructuralLock;
  const std::vector<NestCase> cases = {
      {"upgradeable twice",
       [](L& l) {
         l.EnterUpgradeableReadLock();
         l.EnterUpgradeableReadLock();
         l.ExitUpgradeableReadLock();
         EXPECT_TRUE(l.IsUpgradeableReadLockHeld());
         l.ExitUpgradeableReadLock();
       },
       ""},
      {"upgradeable, write, read",
       [](L& l) {
         l.EnterUpgradeableReadLock();
         l.EnterWriteLock();
         l.EnterReadLock();
         l.ExitReadLock();
         l.ExitWriteLock();
         l.ExitUpgradeableReadLock();
       },
       ""},
      {"write, then upgradeable outliving it",
       [](L& l) {
         l.EnterWriteLock();
         l.EnterUpgradeableReadLock();
         l.ExitWriteLock();
         EXPECT_TRUE(l.IsUpgradeableReadLockHeld());
         l.ExitUpgradeableReadLock();
       },
       ""},
      {"read, then upgradeable",
       [](L& l) {
         l.EnterReadLock();
         struct Exit {
           L& l;
           ~Exit() { l.ExitReadLock(); }
         } exit{l};
         l.EnterUpgradeableReadLock();
       },
       StructuralLock::kUpgradeableWithReadMessage},
      {"upgradeable and read, then write",
       [](L& l) {
         l.EnterUpgradeableReadLock();
         l.EnterReadLock();
         struct Exit {
           L& l;
           ~Exit() {
             l.ExitReadLock();
             l.ExitUpgradeableReadLock();
           }
         } exit{l};
         l.EnterWriteLock();
       },
       StructuralLock::kWriteWithReadMessage},
      {"release without holding", [](L& l) { l.ExitUpgradeableReadLock(); },
       "The upgradeable lock is being released without being held."},
  };
  for (const NestCase& c : cases) {
    SCOPED_TRACE(c.name);
    StructuralLock lock;
    std::string error;
    try {
      c.run(lock);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(lock.IsUpgradeableReadLockHeld());
    EXPECT_FALSE(lock.IsWriteLockHeld());
    EXPECT_EQ(lock.CurrentReadCount(), 0);
    // Free again: another thread takes it at once.
    Contender other([&] { lock.EnterWriteLock(); }, [&] { lock.ExitWriteLock(); });
    EXPECT_TRUE(other.EnteredSoon());
  }
}

TEST(StructuralLockUpgradeable, GuardEntersAndLeavesModeThree) {
  StructuralLock lock;
  ReaderWriterLockMgr guard(lock, 3);
  EXPECT_EQ(guard.Mode(), 3);
  EXPECT_TRUE(lock.IsUpgradeableReadLockHeld());
  guard.Dispose();
  EXPECT_EQ(guard.Mode(), 0);
  EXPECT_FALSE(lock.IsUpgradeableReadLockHeld());
  { ReaderWriterLockMgr scoped(lock, 3); }
  Contender other([&] { lock.EnterUpgradeableReadLock(); }, [&] { lock.ExitUpgradeableReadLock(); });
  EXPECT_TRUE(other.EnteredSoon());
  EXPECT_THROW(ReaderWriterLockMgr(lock, 4), Halyard::ArgumentOutOfRangeException);
}

enum class Entry { Read, Write, Upgradeable };

void enter(StructuralLock& lock, Entry entry) {
  if (entry == Entry::Read) lock.EnterReadLock();
  if (entry == Entry::Write) lock.EnterWriteLock();
  if (entry == Entry::Upgradeable) lock.EnterUpgradeableReadLock();
}
void leave(StructuralLock& lock, Entry entry) {
  if (entry == Entry::Read) lock.ExitReadLock();
  if (entry == Entry::Write) lock.ExitWriteLock();
  if (entry == Entry::Upgradeable) lock.ExitUpgradeableReadLock();
}

// The bias goes to the thread that enters the lock while nobody holds or waits for it.
TEST(StructuralLockBias, AFreeLockIsBiasedToTheThreadThatEntersIt) {
  StructuralLock lock;
  lock.EnterWriteLock();
  lock.ExitWriteLock();
  EXPECT_TRUE(lock.IsOwnedUncontended());
  std::thread([&] {
    lock.EnterReadLock();
    EXPECT_TRUE(lock.IsOwnedUncontended());  // revoked from the first owner, taken over
    EXPECT_EQ(lock.CurrentReadCount(), 1);
    lock.ExitReadLock();
  }).join();
  EXPECT_FALSE(lock.IsOwnedUncontended());
  lock.EnterWriteLock();
  EXPECT_TRUE(lock.IsOwnedUncontended());
  EXPECT_TRUE(lock.IsWriteLockHeld());
  lock.ExitWriteLock();
  EXPECT_FALSE(lock.IsWriteLockHeld());
  // Held by the owner, the lock stays with it: the other thread's entry waits on the mutex path.
  lock.EnterReadLock();
  Contender writer([&] { lock.EnterWriteLock(); }, [&] { lock.ExitWriteLock(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(writer.Entered());
  EXPECT_FALSE(lock.IsOwnedUncontended());
  lock.ExitReadLock();
  EXPECT_TRUE(writer.EnteredSoon());
}

// The owner holds one mode in its own counts when another thread asks for another: the answer is
// the one the mutex-only lock gave, and a waiting thread gets in once the owner leaves.
TEST(StructuralLockBias, WhatTheOwnerHoldsDecidesWhoWaits) {
  struct Case {
    Entry owner;
    Entry other;
    bool entersAtOnce;
  };
  const Case cases[] = {
      {Entry::Write, Entry::Read, false},       {Entry::Write, Entry::Write, false},
      {Entry::Write, Entry::Upgradeable, false}, {Entry::Read, Entry::Read, true},
      {Entry::Read, Entry::Write, false},       {Entry::Read, Entry::Upgradeable, true},
      {Entry::Upgradeable, Entry::Read, true},  {Entry::Upgradeable, Entry::Write, false},
      {Entry::Upgradeable, Entry::Upgradeable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "owner " << static_cast<int>(c.owner) << ", other "
                                    << static_cast<int>(c.other));
    StructuralLock lock;
    enter(lock, c.owner);
    ASSERT_TRUE(lock.IsOwnedUncontended());
    Contender other([&] { enter(lock, c.other); }, [&] { leave(lock, c.other); });
    if (c.entersAtOnce) {
      EXPECT_TRUE(other.EnteredSoon());
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(other.Entered());
    }
    leave(lock, c.owner);
    EXPECT_TRUE(other.EnteredSoon());
    other.Release();
  }
}

// A short write of the owner keeps every other entry out until it ends, as a write entry does, and
// once another thread holds the lock the owner's next short write is refused (its caller takes the
// guarded path).
TEST(StructuralLockBias, TheOwnersShortWriteKeepsOthersOutUntilItEnds) {
  for (const Entry other : {Entry::Read, Entry::Write, Entry::Upgradeable}) {
    SCOPED_TRACE(testing::Message() << "other " << static_cast<int>(other));
    StructuralLock lock;
    lock.EnterWriteLock();
    lock.ExitWriteLock();
    ASSERT_TRUE(lock.IsOwnedUncontended());
    ASSERT_NE(lock.EnterShortWrite().owner, nullptr);
    EXPECT_TRUE(lock.IsWriteLockHeld());
    Contender contender([&] { enter(lock, other); }, [&] { leave(lock, other); });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(contender.Entered());
    lock.ExitShortWrite();
    EXPECT_TRUE(contender.EnteredSoon());
    EXPECT_FALSE(lock.IsWriteLockHeld());
    EXPECT_EQ(lock.EnterShortWrite().owner, nullptr);
    contender.Release();
  }
}

// The owner's entries after the revocation nest as before: it writes inside its write, upgrades
// its upgradeable mode once the other thread's reader left, and is refused write over its read.
TEST(StructuralLockBias, TheRevokedOwnerNestsAsBefore) {
  StructuralLock lock;
  lock.EnterUpgradeableReadLock();
  auto reader = std::make_unique<Contender>([&] { lock.EnterReadLock(); }, [&] { lock.ExitReadLock(); });
  ASSERT_TRUE(reader->EnteredSoon());
  EXPECT_FALSE(lock.IsOwnedUncontended());
  std::atomic<bool> wrote{false};
  std::thread release([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(wrote.load()) << "the owner's upgrade went past a reader";
    reader.reset();
  });
  lock.EnterWriteLock();
  wrote = true;
  release.join();
  lock.EnterWriteLock();
  lock.EnterReadLock();
  EXPECT_EQ(lock.CurrentReadCount(), 1);
  lock.ExitReadLock();
  lock.ExitWriteLock();
  lock.ExitWriteLock();
  lock.ExitUpgradeableReadLock();
  lock.EnterReadLock();
  EXPECT_EQ(errorOf([&] { lock.EnterWriteLock(); }), StructuralLock::kWriteWithReadMessage);
  lock.ExitReadLock();
  EXPECT_EQ(errorOf([&] { lock.ExitReadLock(); }), "The read lock is being released without being held.");
  Contender writer([&] { lock.EnterWriteLock(); }, [&] { lock.ExitWriteLock(); });
  EXPECT_TRUE(writer.EnteredSoon());
}

// Structural changes of the owner and of another thread on one store, interleaved: every change
// lands (a thread sanitizer run checks that they never overlap).
TEST(StructuralLockBias, ChangesOfTwoThreadsOnOneStoreAllLand) {
  useTestSchema();
  EntityStore store;
  const Entity mine = store.CreateEntity();
  const Entity theirs = store.CreateEntity();
  constexpr int kRounds = 400;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      theirs.AddTag<EcsTest::TagA>();
      theirs.AddComponent(EcsTest::Health{i});
      theirs.RemoveTag<EcsTest::TagA>();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    mine.AddComponent(EcsTest::Mana{i});
    mine.RemoveComponent<EcsTest::Mana>();
    mine.AddTag<EcsTest::TagB>();
  }
  other.join();
  EXPECT_EQ(theirs.GetComponent<EcsTest::Health>().value, kRounds - 1);
  EXPECT_FALSE(theirs.HasTag<EcsTest::TagA>());
  EXPECT_FALSE(mine.HasComponent<EcsTest::Mana>());
  EXPECT_TRUE(mine.HasTag<EcsTest::TagB>());
  EXPECT_EQ(store.Count(), 2);
}

}  // namespace
}  // namespace EcsTest
