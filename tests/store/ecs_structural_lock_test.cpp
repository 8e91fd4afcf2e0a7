// The structural lock's upgradeable read mode: one holder at a time alongside readers, writers kept
// out, upgrade to write once the readers left; and which entries one thread may nest.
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

}  // namespace
}  // namespace EcsTest
