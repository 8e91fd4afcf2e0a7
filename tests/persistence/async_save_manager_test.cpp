// The save manager: pending reads, queue order, failures that keep the snapshot pending, the
// states and the bounded drain.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "native/errors.hpp"
#include "server/persistence/async_save_manager.hpp"
#include "tests/persistence/save_test_support.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

SaveOptions optionsAt(const std::string& root) {
  SaveOptions options;
  options.RootPath = root;
  return options;
}

struct ManagerFixture {
  ManagerFixture() : ManagerFixture(std::string()) {}
  // An empty root is a fresh temporary one.
  explicit ManagerFixture(const std::string& rootPath)
      : options(optionsAt(rootPath.empty() ? root.str() : rootPath)),
        store(std::make_shared<FileSaveStore>(options)),
        manager(store, options, log.logger) {}

  TempRoot root;
  CapturedLog log;
  SaveOptions options;
  std::shared_ptr<FileSaveStore> store;
  AsyncSaveManager manager;
};

// The writer lets a snapshot go once it is written: nothing of a finished save (a cell's document
// can be tens of megabytes) stays held while the writer waits for the next job.
TEST(AsyncSaveManager, LetsGoOfAWrittenSnapshotWhileItWaitsForTheNext) {
  using namespace std::chrono_literals;
  ManagerFixture f;
  f.manager.StartAsync();
  std::weak_ptr<const SaveSnapshot> written;
  {
    auto snapshot = snapshotOf(SaveSlot::Global(), "{}", "content");
    written = snapshot;
    f.manager.EnqueueWrite(std::move(snapshot));
  }
  for (int i = 0; i < 2'000 && !written.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(written.expired()) << "the written snapshot is still held";
  EXPECT_EQ(asText(*f.manager.Read(SaveSource::Primary, SaveSlot::Global())->Content), "content");
  f.manager.StopAsync();
}

// A content that can be encoded in pieces is written so: the writer never asks for its bytes whole,
// and the file holds what they would have been.
TEST(AsyncSaveManager, WritesAContentInPiecesWithoutMakingItWhole) {
  ManagerFixture f;
  const std::string text = "{\"entities\": [" + std::string(100'000, ' ') + "]}";
  int wholes = 0, streams = 0;
  SaveContent content(
      [&] {
        ++wholes;
        return bytesOf(text);
      },
      [&](const SaveContent::Piece& piece) {
        ++streams;
        const Bytes bytes = bytesOf(text);
        for (std::size_t at = 0; at < bytes.size(); at += 4'096)
          piece(std::span<const std::uint8_t>(bytes).subspan(at, std::min<std::size_t>(4'096, bytes.size() - at)));
      });
  f.manager.EnqueueWrite(std::make_shared<const SaveSnapshot>(
      SaveSnapshot{SaveSlot::Global(), std::make_shared<const Bytes>(bytesOf("{}")), std::move(content)}));
  f.manager.StartAsync();
  f.manager.StopAsync();
  EXPECT_EQ(wholes, 0);
  EXPECT_EQ(streams, 1);
  EXPECT_EQ(asText(*f.manager.Read(SaveSource::Primary, SaveSlot::Global())->Content), text);
}

// A store whose writes wait until released.
class GatedStore final : public ISaveStore {
 public:
  void Write(const SaveSlot&, std::span<const std::uint8_t>) override {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  std::vector<SaveSlot> List() override { return {}; }
  void PromoteBackup(const SaveSlot&) override {}
  std::optional<Bytes> ReadFile(SaveSource, const SaveSlot&) override { return std::nullopt; }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  void waitEntered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered > 0; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};

TEST(AsyncSaveManager, ServesAQueuedSnapshotUntilItIsWrittenThenTheFile) {
  ManagerFixture f;
  const auto first = snapshotOf(SaveSlot::Global(), "{}", "first");
  const auto second = snapshotOf(SaveSlot::Global(), "{}", "second");
  f.manager.EnqueueWrite(first);
  EXPECT_EQ(f.manager.Read(SaveSource::Pending, SaveSlot::Global()), first);
  f.manager.EnqueueWrite(second);
  EXPECT_EQ(f.manager.Read(SaveSource::Pending, SaveSlot::Global()), second);
  EXPECT_EQ(f.manager.List(), std::vector<SaveSlot>{SaveSlot::Global()});
  f.manager.StartAsync();
  f.manager.StopAsync();
  // Both written in order: the primary holds the second, the backup the first.
  EXPECT_EQ(f.manager.Read(SaveSource::Pending, SaveSlot::Global()), nullptr);
  EXPECT_EQ(asText(*f.manager.Read(SaveSource::Primary, SaveSlot::Global())->Content), "second");
  EXPECT_EQ(asText(*f.manager.Read(SaveSource::Backup, SaveSlot::Global())->Content), "first");
  EXPECT_EQ(f.log.atLeast(Core::LogLevel::Warning), 0) << f.log.all();
}

// A device that, once armed, holds the rename of a new file over its primary until released: the
// moment of a write at which the slot's primary has become its backup and nothing is primary.
class HeldCommitOps final : public IFileOps {
 public:
  ~HeldCommitOps() override { release(); }
  int Open(const char* path, int flags, mode_t mode) override { return posixFileOps().Open(path, flags, mode); }
  ssize_t Read(int fd, void* b, std::size_t n) override { return posixFileOps().Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, std::size_t n) override { return posixFileOps().Write(fd, b, n); }
  int Fsync(int fd) override { return posixFileOps().Fsync(fd); }
  int Close(int fd) override { return posixFileOps().Close(fd); }
  int Rename(const char* from, const char* to) override {
    if (std::string_view(from).ends_with(".tmp")) {
      std::unique_lock lock(mutex_);
      if (armed_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return posixFileOps().Rename(from, to);
  }
  int RenameNoReplace(const char* from, const char* to) override { return posixFileOps().RenameNoReplace(from, to); }
  int Unlink(const char* path) override { return posixFileOps().Unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return posixFileOps().Mkdir(path, mode); }
  int Access(const char* path) override { return posixFileOps().Access(path); }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void waitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, held_ = false, released_ = false;
};

// A read of the primary while the slot's write sits between its two renames waits for the write
// and finds the new save; read then, the slot would have no primary at all.
TEST(AsyncSaveManager, APrimaryReadWaitsForTheSlotsWriteInProgress) {
  TempRoot root;
  CapturedLog log;
  const SaveOptions options = optionsAt(root.str());
  auto ops = std::make_shared<HeldCommitOps>();
  AsyncSaveManager manager(std::make_shared<FileSaveStore>(options, *ops), options, log.logger);
  // Released before the manager stops, whatever fails first.
  const std::unique_ptr<HeldCommitOps, void (*)(HeldCommitOps*)> releaseFirst(ops.get(),
                                                                              [](HeldCommitOps* o) { o->release(); });
  manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "first"));
  manager.StartAsync();
  for (int i = 0; i < 10'000 && manager.Read(SaveSource::Pending, SaveSlot::Global()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(manager.Read(SaveSource::Pending, SaveSlot::Global()), nullptr) << "the first write did not end";

  ops->arm();
  manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "second"));
  ops->waitHeld();
  auto primary = std::async(std::launch::async, [&] { return manager.Read(SaveSource::Primary, SaveSlot::Global()); });
  // Nothing lets the read go on but the write's end; a read that does not wait ends at once.
  EXPECT_EQ(primary.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ops->release();
  const SnapshotPtr read = primary.get();
  ASSERT_NE(read, nullptr) << "the read found the slot without a primary";
  EXPECT_EQ(asText(*read->Content), "second");
  manager.StopAsync();
}

TEST(AsyncSaveManager, AFailedWriteIsLoggedStaysPendingAndIsNamedAtShutdown) {
  TempRoot parent;
  writeText(parent / "file", "x");  // the root lies under a file: it cannot be created
  ManagerFixture f((parent / "file/saves").string());
  const auto snapshot = snapshotOf(SaveSlot::Global(), "{}", "c");
  f.manager.StartAsync();
  f.manager.EnqueueWrite(snapshot);
  f.manager.StopAsync();
  EXPECT_EQ(f.log.count("Save operation {Operation} for {Slot} failed."), 1);
  const auto events = f.log.sink->events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.front().renderMessage(Core::LogRenderStyle::Display).find("WriteJob"), std::string::npos);
  EXPECT_EQ(f.log.count("The last save of {Slot} never reached disk and is lost on exit."), 1);
  EXPECT_EQ(f.manager.Read(SaveSource::Pending, SaveSlot::Global()), snapshot);

  // Refused once stopping: the pending entry is what it was before the call.
  try {
    f.manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "late"));
    ADD_FAILURE() << "no error";
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot enqueue save operation for WriteJob { Slot = world/global.sav, Snapshot = SaveSnapshot { Slot = "
              "world/global.sav, Metadata = byte[], Content = byte[] } }: AsyncSaveManager is stopping/stopped.");
  }
  EXPECT_EQ(f.manager.Read(SaveSource::Pending, SaveSlot::Global()), snapshot);
  EXPECT_THROW(f.manager.EnqueuePromoteBackup(SaveSlot::Global()), InvalidOperationException);
}

TEST(AsyncSaveManager, StatesStartOnceStopTwiceAndStopWithoutStart) {
  {
    ManagerFixture f;
    f.manager.StartAsync();
    EXPECT_THROW(f.manager.StartAsync(), InvalidOperationException);
    f.manager.StopAsync();
    f.manager.StopAsync();
    EXPECT_EQ(f.manager.CurrentState(), AsyncSaveManager::State::Stopped);
  }
  ManagerFixture f;
  f.manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "c"));
  f.manager.EnqueueWrite(snapshotOf(SaveSlot::ForArea(AreaId("a", false)), "{}", "c"));
  f.manager.StopAsync();
  EXPECT_EQ(f.manager.CurrentState(), AsyncSaveManager::State::Stopped);
  EXPECT_EQ(f.log.count("The last save of {Slot} never reached disk and is lost on exit."), 2);
  EXPECT_FALSE(fs::exists(f.root.path));
}

TEST(AsyncSaveManager, ADrainTimeOutOfZeroGivesUpAtOnceWithoutNamingSlots) {
  CapturedLog log;
  auto store = std::make_shared<GatedStore>();
  SaveOptions options;
  options.ShutdownDrainTimeout = TimeSpan(0);
  {
    AsyncSaveManager manager(store, options, log.logger);
    manager.StartAsync();
    manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "1"));
    manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "2"));
    store->waitEntered();
    manager.StopAsync();
    EXPECT_EQ(log.count("Save manager did not drain within {Timeout}; some queued saves may not have been flushed."), 1);
    EXPECT_EQ(log.count("The last save of {Slot} never reached disk and is lost on exit."), 0);
    EXPECT_NE(log.all().find("00:00:00"), std::string::npos);
  }
  // The writer outlives the manager and still ends once its jobs can run.
  store->release();
}

// An unlimited drain behind a write that never ends still stops once the host's shutdown time-out
// is requested: already when the stop begins, or while it waits.
TEST(AsyncSaveManager, AnUnlimitedDrainEndsWithTheHostsShutdownTimeOut) {
  for (const bool already : {true, false}) {
    SCOPED_TRACE(already ? "requested before the stop" : "requested during the stop");
    CapturedLog log;
    auto store = std::make_shared<GatedStore>();
    SaveOptions options;
    options.ShutdownDrainTimeout = std::chrono::duration_cast<TimeSpan>(std::chrono::milliseconds(-1));
    {
      AsyncSaveManager manager(store, options, log.logger);
      manager.StartAsync();
      manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "1"));
      store->waitEntered();
      std::stop_source timeout;
      if (already) timeout.request_stop();
      std::jthread watchdog([&] {
        if (!already) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          timeout.request_stop();
        }
      });
      auto stopped = std::async(std::launch::async, [&] { manager.StopAsync(timeout.get_token()); });
      const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
      EXPECT_TRUE(returned);
      if (!returned) store->release();  // lets the stop end so that the test run goes on
      stopped.get();
      EXPECT_EQ(manager.CurrentState(), AsyncSaveManager::State::Stopped);
      EXPECT_EQ(log.count("Save manager did not drain within the host's shutdown time-out; some queued saves may not "
                          "have been flushed."),
                returned ? 1 : 0);
      EXPECT_EQ(log.count("The last save of {Slot} never reached disk and is lost on exit."), 0);
    }
    store->release();
  }
}

TEST(AsyncSaveManager, RefusesSettingsThatWouldFailEveryWriteOrTheStop) {
  struct Case {
    TimeSpan drain;
    int compression;
    const char* key;  // null: accepted
  };
  const std::vector<Case> cases{
      {std::chrono::milliseconds(-1), 1, nullptr},
      {std::chrono::milliseconds(4'294'967'294LL), 3, nullptr},
      {TimeSpan(-5'000), 0, nullptr},  // -0.5 ms truncates to 0
      {std::chrono::milliseconds(-2), 1, "Save:ShutdownDrainTimeout"},
      {std::chrono::milliseconds(4'294'967'295LL), 1, "Save:ShutdownDrainTimeout"},
      {std::chrono::seconds(30), 4, "Save:Compression"},
      {std::chrono::seconds(30), -1, "Save:Compression"},
  };
  for (const Case& c : cases) {
    SaveOptions options;
    options.ShutdownDrainTimeout = c.drain;
    options.Compression = static_cast<CompressionLevel>(c.compression);
    CapturedLog log;
    if (!c.key) {
      EXPECT_NO_THROW(AsyncSaveManager(std::make_shared<GatedStore>(), options, log.logger));
      continue;
    }
    try {
      AsyncSaveManager manager(std::make_shared<GatedStore>(), options, log.logger);
      ADD_FAILURE() << c.key;
    } catch (const ArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.paramName(), c.key);
    }
  }
}

TEST(AsyncSaveManager, PrintsJobsAndTimeSpans) {
  EXPECT_EQ((SaveJob{SaveJob::Kind::PromoteBackup, SaveSlot::Global(), nullptr}.ToString()),
            "PromoteBackupJob { Slot = world/global.sav }");
  EXPECT_EQ(formatTimeSpan(std::chrono::seconds(30)), "00:00:30");
  EXPECT_EQ(formatTimeSpan(std::chrono::hours(26) + std::chrono::milliseconds(500)), "1.02:00:00.5000000");
  EXPECT_EQ(formatTimeSpan(-std::chrono::seconds(1)), "-00:00:01");
}

TEST(AsyncSaveManager, PromotesABackupInQueueOrder) {
  ManagerFixture f;
  writeText(f.root / "world/global.sav.bak", "");
  const Bytes archive = SaveArchive::Pack(bytesOf("{}"), bytesOf("b"), CompressionLevel::Fastest);
  {
    std::ofstream out(f.root / "world/global.sav.bak", std::ios::binary);
    out.write(reinterpret_cast<const char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  }
  f.manager.StartAsync();
  f.manager.EnqueuePromoteBackup(SaveSlot::Global());
  f.manager.StopAsync();
  EXPECT_EQ(asText(*f.manager.Read(SaveSource::Primary, SaveSlot::Global())->Content), "b");
}

// A store that records what the writer hands it: each batch of writes and each promotion.
class BatchRecordingStore final : public ISaveStore {
 public:
  void Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) override {
    files[slot] = SaveArchive::Read(archive).Content;
  }
  void WriteMany(std::span<SlotWrite> writes, SlotLocks& locks) override {
    std::string batch;
    for (const SlotWrite& w : writes) batch += (batch.empty() ? "" : " ") + w.Slot.ToString();
    calls.push_back(batch);
    ISaveStore::WriteMany(writes, locks);
  }
  std::vector<SaveSlot> List() override { return {}; }
  void PromoteBackup(const SaveSlot& slot) override { calls.push_back("promote " + slot.ToString()); }
  std::optional<Bytes> ReadFile(SaveSource, const SaveSlot&) override { return std::nullopt; }

  std::vector<std::string> calls;
  std::unordered_map<SaveSlot, Bytes> files;
};

// The writer takes queued writes together up to a second write of a slot it took or a promotion,
// so the jobs of each slot run in queue order, the last queued write last; a write that fails in a
// batch stays pending on its own.
TEST(AsyncSaveManager, TakesQueuedWritesOfDistinctSlotsTogetherKeepingEachSlotsOrder) {
  CapturedLog log;
  auto store = std::make_shared<BatchRecordingStore>();
  AsyncSaveManager manager(store, SaveOptions{}, log.logger);
  const SaveSlot a = SaveSlot::ForArea(AreaId("a", false));
  const SaveSlot b = SaveSlot::ForArea(AreaId("b", false));
  const SaveSlot c = SaveSlot::ForArea(AreaId("c", false));
  manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "g1"));
  manager.EnqueueWrite(snapshotOf(a, "{}", "a1"));
  manager.EnqueueWrite(snapshotOf(b, "{}", "b1"));
  manager.EnqueueWrite(snapshotOf(a, "{}", "a2"));
  manager.EnqueuePromoteBackup(b);
  auto broken = std::make_shared<const SaveSnapshot>(
      SaveSnapshot{c, std::make_shared<const Bytes>(bytesOf("{}")),
                   SaveContent(std::function<Bytes()>([]() -> Bytes { throw InvalidDataException("no"); }))});
  manager.EnqueueWrite(broken);
  manager.EnqueueWrite(snapshotOf(SaveSlot::Global(), "{}", "g2"));
  EXPECT_EQ(manager.QueuedJobs(), 7u);
  EXPECT_FALSE(manager.WaitQueuedBelow(7, std::chrono::milliseconds(0)));
  manager.StartAsync();
  EXPECT_TRUE(manager.WaitQueuedBelow(1, std::chrono::seconds(60)));
  manager.StopAsync();
  EXPECT_EQ(store->calls, (std::vector<std::string>{"world/global.sav world/areas/a.sav world/areas/b.sav",
                                                    "world/areas/a.sav", "promote world/areas/b.sav",
                                                    "world/areas/c.sav world/global.sav"}));
  EXPECT_EQ(asText(store->files.at(a)), "a2");
  EXPECT_EQ(asText(store->files.at(SaveSlot::Global())), "g2");
  EXPECT_EQ(log.count("Save operation {Operation} for {Slot} failed."), 1);
  EXPECT_EQ(manager.List(), std::vector<SaveSlot>{c});
  EXPECT_EQ(manager.Read(SaveSource::Pending, c), broken);
}

// A device that flushes `budget` times and then holds every further flush until released: what
// a stop allows a writer, counted in flushes rather than in time.
class FlushBudgetOps final : public IFileOps {
 public:
  explicit FlushBudgetOps(int budget) : budget_(budget) {}
  ~FlushBudgetOps() override { release(); }
  int Open(const char* path, int flags, mode_t mode) override { return posixFileOps().Open(path, flags, mode); }
  ssize_t Read(int fd, void* b, std::size_t n) override { return posixFileOps().Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, std::size_t n) override { return posixFileOps().Write(fd, b, n); }
  int Fsync(int fd) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return budget_ > 0 || released_; });
    if (!released_) --budget_;
    return posixFileOps().Fsync(fd);
  }
  int Close(int fd) override { return posixFileOps().Close(fd); }
  int Rename(const char* from, const char* to) override { return posixFileOps().Rename(from, to); }
  int RenameNoReplace(const char* from, const char* to) override { return posixFileOps().RenameNoReplace(from, to); }
  int Unlink(const char* path) override { return posixFileOps().Unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return posixFileOps().Mkdir(path, mode); }
  int Access(const char* path) override { return posixFileOps().Access(path); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int budget_;
  bool released_ = false;
};

// Many cell saves queued at the stop drain on a flush per file and a few per directory: two per
// slot (the file and its directory, one slot after another) would outlast the stop and lose them.
TEST(AsyncSaveManager, ManyQueuedCellSavesDrainOnAboutOneFlushEach) {
  constexpr int kCells = 200;
  TempRoot root;
  // The first writes make root, world, cells and the area: a flush of each new directory's parent.
  auto ops = std::make_shared<FlushBudgetOps>(kCells + 4 + kCells / 16);
  SaveOptions options = optionsAt(root.str());
  options.ShutdownDrainTimeout = std::chrono::seconds(10);
  CapturedLog log;
  {
    auto store = std::make_shared<FileSaveStore>(options, *ops);
    AsyncSaveManager manager(store, options, log.logger);
    for (int i = 0; i < kCells; ++i)
      manager.EnqueueWrite(snapshotOf(SaveSlot::ForCell({AreaId("a", false), CellId(std::to_string(i), false)}), "{}",
                                      "cell " + std::to_string(i)));
    manager.StartAsync();
    manager.StopAsync();
    EXPECT_EQ(log.atLeast(Core::LogLevel::Warning), 0) << log.all();
    EXPECT_EQ(manager.List().size(), static_cast<std::size_t>(kCells));  // each on disk, none pending
    EXPECT_EQ(manager.Read(SaveSource::Pending, SaveSlot::ForCell({AreaId("a", false), CellId("0", false)})), nullptr);
    ops->release();  // a writer still waiting goes on, into files that outlive it
  }
  EXPECT_EQ(contentOf(root / "world/cells/a" / (std::to_string(kCells - 1) + ".sav")), "cell " + std::to_string(kCells - 1));
}

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing
