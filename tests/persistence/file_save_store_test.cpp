// The file store: where each slot's files go, the order of the crash-safe steps, what each failing
// step leaves, listing and promotion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/persistence/file_save_store.hpp"
#include "tests/persistence/save_test_support.hpp"

namespace Halyard::Relay::Persistence::Testing {
namespace {

// The real calls, each recorded as "<call> <path relative to the root>"; the call whose record
// equals `failAt` fails with EIO instead of running.
class RecordingFileOps final : public IFileOps {
 public:
  // `root` must have no trailing slash, because `rel` looks for it followed by one.
  explicit RecordingFileOps(std::string root) : root_(std::move(root)) {}

  // Holds attempts in order, failed ones included. Read and Access go straight through without a
  // record, so the expected lists below show neither.
  std::vector<std::string> calls;
  // Must equal a whole record, both paths of a rename included. It stays armed, so each later call
  // with the same record fails too; left empty it matches nothing, since every record starts with
  // a verb.
  std::string failAt;

  // A chosen failure returns before the real open, so no file is created. That is why a failed
  // open of a .tmp leaves no temporary file behind.
  int Open(const char* path, int flags, mode_t mode) override {
    if (step("open " + rel(path))) return -1;
    const int fd = posixFileOps().Open(path, flags, mode);
    // Write, Fsync and Close get only a descriptor, so its path is remembered here. When the
    // system hands out the same number again, the next open overwrites the entry.
    if (fd >= 0) names_[fd] = rel(path);
    return fd;
  }
  ssize_t Read(int fd, void* b, std::size_t n) override { return posixFileOps().Read(fd, b, n); }
  // Fails before a byte is written, but the file that Open created is already there and stays.
  ssize_t Write(int fd, const void* b, std::size_t n) override {
    if (step("write " + names_[fd])) return -1;
    return posixFileOps().Write(fd, b, n);
  }
  int Fsync(int fd) override {
    if (step("fsync " + names_[fd])) return -1;
    return posixFileOps().Fsync(fd);
  }
  // The descriptor is really closed even when the call is to report failure; otherwise each
  // failing case would leak one.
  int Close(int fd) override {
    const bool fails = step("close " + names_[fd]);
    posixFileOps().Close(fd);
    return fails ? -1 : 0;
  }
  int Rename(const char* from, const char* to) override {
    if (step("rename " + rel(from) + " " + rel(to))) return -1;
    return posixFileOps().Rename(from, to);
  }
  // Recorded under its own verb, so the promotion test can tell which of the two renames the store
  // chose.
  int RenameNoReplace(const char* from, const char* to) override {
    if (step("rename-noreplace " + rel(from) + " " + rel(to))) return -1;
    return posixFileOps().RenameNoReplace(from, to);
  }
  int Unlink(const char* path) override {
    if (step("unlink " + rel(path))) return -1;
    return posixFileOps().Unlink(path);
  }
  // Recorded only after success and without `step`: a directory that already exists leaves no
  // trace in `calls`, and `failAt` cannot make this call fail.
  int Mkdir(const char* path, mode_t mode) override {
    const int result = posixFileOps().Mkdir(path, mode);
    if (result == 0) calls.push_back("mkdir " + rel(path));
    return result;
  }
  int Access(const char* path) override { return posixFileOps().Access(path); }

 private:
  // Records first and compares afterwards, so the failing call is the last one seen before the
  // store reacts. True means the caller must return -1 with errno already set.
  bool step(std::string call) {
    calls.push_back(call);
    if (call != failAt) return false;
    errno = EIO;
    return true;
  }
  // With root "/t/x", "/t/x/world" becomes "world", while "/t/xy" and the parent "/t" become
  // "<outside>". The slash in the prefix keeps a sibling with a longer name from matching.
  std::string rel(const std::string& path) const {
    if (path == root_) return "<root>";
    if (path.rfind(root_ + "/", 0) == 0) return path.substr(root_.size() + 1);
    return "<outside>";
  }

  std::string root_;
  std::unordered_map<int, std::string> names_;
};

SaveOptions optionsAt(const TempRoot& root, bool segmentBackups = false) {
  SaveOptions options;
  options.RootPath = root.str();
  options.SegmentBackups = segmentBackups;
  return options;
}

// The metadata is a fixed empty object; the tests tell archives apart by content alone.
Bytes archiveOf(std::string_view content) {
  return SaveArchive::Pack(bytesOf("{}"), bytesOf(content), CompressionLevel::Fastest);
}

// The space in the name shows up as %20 in the file names, so these tests cover the encoding of
// names as well.
const SaveSlot kArea = SaveSlot::ForArea(AreaId("a b", false));

TEST(FileSaveStore, GlobalKeepsTheLastPrimaryAsBackupAreasOnlyWhenSegmentBackupsAreOn) {
  TempRoot root;
  {
    FileSaveStore store(optionsAt(root));
    store.Write(SaveSlot::Global(), archiveOf("first"));
    EXPECT_EQ(contentOf(root / "world/global.sav"), "first");
    EXPECT_FALSE(fs::exists(root / "world/global.sav.bak"));
    // The second write is the first that finds a primary to keep: "first" moves to .bak and
    // "second" takes its place.
    store.Write(SaveSlot::Global(), archiveOf("second"));
    EXPECT_EQ(contentOf(root / "world/global.sav"), "second");
    EXPECT_EQ(contentOf(root / "world/global.sav.bak"), "first");

    store.Write(kArea, archiveOf("a1"));
    store.Write(kArea, archiveOf("a2"));
    EXPECT_EQ(contentOf(root / "world/areas/a%20b.sav"), "a2");
    EXPECT_FALSE(fs::exists(root / "world/areas/a%20b.sav.bak"));
  }
  // The same directory opened with segment backups on: a2, written while they were off, is the
  // primary that now becomes the backup.
  FileSaveStore withBackups(optionsAt(root, true));
  withBackups.Write(kArea, archiveOf("a3"));
  EXPECT_EQ(contentOf(root / "world/areas/a%20b.sav.bak"), "a2");
  // With the option off again, the write also deletes the .bak. Left alone it would still hold a2,
  // two generations behind a4.
  FileSaveStore without(optionsAt(root, false));
  without.Write(kArea, archiveOf("a4"));
  EXPECT_EQ(contentOf(root / "world/areas/a%20b.sav"), "a4");
  EXPECT_FALSE(fs::exists(root / "world/areas/a%20b.sav.bak"));
  for (const auto& entry : fs::recursive_directory_iterator(root.path))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(FileSaveStore, WritesThroughAFlushedTemporaryFileInTheCrashSafeOrder) {
  TempRoot root;
  RecordingFileOps ops(root.str());
  FileSaveStore store(optionsAt(root), ops);
  // The rename to .bak is attempted although no primary exists yet; its missing source must not
  // fail the write. The root does not exist either, so it is made first and its parent, shown as
  // "<outside>", is flushed.
  store.Write(SaveSlot::Global(), archiveOf("first"));
  // New directories are flushed in their parents; no backup to move on the first write.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "mkdir <root>", "open <outside>", "fsync <outside>", "close <outside>",
                           "mkdir world", "open <root>", "fsync <root>", "close <root>",
                           "open world/global.sav.tmp", "write world/global.sav.tmp", "fsync world/global.sav.tmp",
                           "close world/global.sav.tmp", "rename world/global.sav world/global.sav.bak",
                           "rename world/global.sav.tmp world/global.sav", "open world", "fsync world", "close world"}));
  ops.calls.clear();
  // Only world/areas is new now. With backups off the old .bak is unlinked after the new primary
  // is in place, and one flush of the directory covers both changes. The unlink is tried even
  // though there is no .bak, and that must not be an error.
  store.Write(kArea, archiveOf("area"));
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "mkdir world/areas", "open world", "fsync world", "close world",
                           "open world/areas/a%20b.sav.tmp", "write world/areas/a%20b.sav.tmp",
                           "fsync world/areas/a%20b.sav.tmp", "close world/areas/a%20b.sav.tmp",
                           "rename world/areas/a%20b.sav.tmp world/areas/a%20b.sav",
                           "unlink world/areas/a%20b.sav.bak", "open world/areas", "fsync world/areas",
                           "close world/areas"}));
}

TEST(FileSaveStore, EachFailingStepLeavesACompletePrimaryOrBackup) {
  struct Case {
    std::string failAt;
    const char* primary;  // content of world/global.sav afterwards, "" when absent
    const char* backup;
    bool temporary;  // a .tmp remains
  };
  // The slot starts with primary "old" and backup "older".
  const std::vector<Case> cases{
      {"open world/global.sav.tmp", "old", "older", false},
      {"write world/global.sav.tmp", "old", "older", true},
      {"fsync world/global.sav.tmp", "old", "older", true},
      {"close world/global.sav.tmp", "old", "older", true},
      {"rename world/global.sav world/global.sav.bak", "old", "older", true},
      {"rename world/global.sav.tmp world/global.sav", "", "old", true},
      {"fsync world", "new", "old", false},
  };
  // Up to the first rename the old pair is untouched. A failing second rename is the one case
  // without a primary, and there "old" has already become the backup. The directory flush comes
  // after both renames, so "new" is in place although the write reports an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    TempRoot root;
    {
      // Two ordinary writes build the starting pair, the second moving "older" to .bak. They use
      // the real calls, so `failAt` cannot touch them.
      FileSaveStore plain(optionsAt(root));
      plain.Write(SaveSlot::Global(), archiveOf("older"));
      plain.Write(SaveSlot::Global(), archiveOf("old"));
    }
    RecordingFileOps ops(root.str());
    ops.failAt = c.failAt;
    FileSaveStore store(optionsAt(root), ops);
    try {
      store.Write(SaveSlot::Global(), archiveOf("new"));
      ADD_FAILURE() << "no error";
    } catch (const IOException& e) {
      const std::string text = e.what();
      // The message must name a path under world and carry the error number; EIO is 5 on Linux.
      EXPECT_NE(text.find(root.str() + "/world"), std::string::npos) << text;
      EXPECT_NE(text.find("errno 5"), std::string::npos) << text;
    }
    // An empty string in the table stands for a missing file, not for empty content.
    if (*c.primary) {
      EXPECT_EQ(contentOf(root / "world/global.sav"), c.primary);
    } else {
      EXPECT_FALSE(fs::exists(root / "world/global.sav"));
    }
    EXPECT_EQ(contentOf(root / "world/global.sav.bak"), c.backup);
    EXPECT_EQ(fs::exists(root / "world/global.sav.tmp"), c.temporary);
    // The next write of the slot succeeds whatever was left.
    FileSaveStore next(optionsAt(root));
    // A leftover .tmp must not block this write, nor must a missing primary, which leaves the
    // first rename without a source.
    next.Write(SaveSlot::Global(), archiveOf("next"));
    EXPECT_EQ(contentOf(root / "world/global.sav"), "next");
  }

  // A stale segment backup that cannot be deleted stays beside the new primary.
  TempRoot root;
  // Plain text rather than an archive, so it is checked below with `readText` and not `contentOf`.
  writeText(root / "world/areas/a%20b.sav.bak", "stale");
  RecordingFileOps ops(root.str());
  ops.failAt = "unlink world/areas/a%20b.sav.bak";
  FileSaveStore store(optionsAt(root), ops);
  // The unlink follows the rename, so the caller gets an error even though the new content is
  // already the primary.
  EXPECT_THROW(store.Write(kArea, archiveOf("new")), IOException);
  EXPECT_EQ(contentOf(root / "world/areas/a%20b.sav"), "new");
  EXPECT_EQ(readText(root / "world/areas/a%20b.sav.bak"), "stale");
}

// Gives world/cells/a/<cell>.sav, so all slots made here share one directory and therefore one
// directory flush.
SaveSlot cellSlot(const char* cell) { return SaveSlot::ForCell({AreaId("a", false), CellId(cell, false)}); }

std::vector<SlotWrite> writesOf(const std::vector<std::pair<SaveSlot, std::string>>& slots) {
  std::vector<SlotWrite> writes;
  for (const auto& entry : slots) {
    // Each callback owns a copy of its text. It runs later, inside WriteMany, when the list passed
    // to this function is already gone.
    const std::string content = entry.second;
    writes.push_back({entry.first, [content] { return archiveOf(content); }, nullptr});
  }
  return writes;
}

// Writes taken together: the crash-safe order of each slot holds (a temporary file is flushed
// before anything is renamed), while a directory is flushed once for all the slots it holds.
TEST(FileSaveStore, ManyWritesFlushEveryTemporaryFileBeforeAnyRenameAndEachDirectoryOnce) {
  TempRoot root;
  {
    // Seeds the global slot and cell 1 only, so the batch below mixes overwrites with first
    // writes. It also creates both directories, so no flush for a new directory adds to the counts
    // at the end.
    FileSaveStore plain(optionsAt(root));
    plain.Write(SaveSlot::Global(), archiveOf("old"));
    plain.Write(cellSlot("1"), archiveOf("old 1"));
  }
  RecordingFileOps ops(root.str());
  FileSaveStore store(optionsAt(root), ops);
  SlotLocks locks;
  auto writes = writesOf({{SaveSlot::Global(), "new"}, {cellSlot("1"), "new 1"}, {cellSlot("2"), "new 2"},
                          {cellSlot("3"), "new 3"}});
  store.WriteMany(writes, locks);
  // WriteMany reports a failure in the slot's own `Error` instead of throwing, so each one has to
  // be looked at.
  for (const SlotWrite& w : writes) EXPECT_FALSE(w.Error) << w.Slot.ToString();
  EXPECT_EQ(contentOf(root / "world/global.sav"), "new");
  EXPECT_EQ(contentOf(root / "world/global.sav.bak"), "old");
  for (const char* cell : {"1", "2", "3"})
    EXPECT_EQ(contentOf(root / "world/cells/a" / (std::string(cell) + ".sav")), std::string("new ") + cell);

  // Index of the first matching record. A missing call fails the test here and yields the length
  // of the list, so the comparison that follows still has a number.
  const auto at = [&](const std::string& call) {
    const auto it = std::find(ops.calls.begin(), ops.calls.end(), call);
    EXPECT_NE(it, ops.calls.end()) << call;
    return it - ops.calls.begin();
  };
  // The earliest rename of any slot; a flush with a smaller index came before all of them.
  const auto firstRename = std::find_if(ops.calls.begin(), ops.calls.end(),
                                        [](const std::string& c) { return c.starts_with("rename"); }) -
                           ops.calls.begin();
  for (const char* file : {"world/global.sav.tmp", "world/cells/a/1.sav.tmp", "world/cells/a/3.sav.tmp"}) {
    EXPECT_LT(at(std::string("fsync ") + file), firstRename) << file;
    EXPECT_LT(at(std::string("close ") + file), firstRename) << file;
  }
  // Each slot's own steps in Write's order, each directory flushed after every rename into it.
  EXPECT_LT(at("rename world/global.sav world/global.sav.bak"), at("rename world/global.sav.tmp world/global.sav"));
  EXPECT_LT(at("rename world/cells/a/3.sav.tmp world/cells/a/3.sav"), at("fsync world/cells/a"));
  EXPECT_LT(at("rename world/global.sav.tmp world/global.sav"), at("fsync world"));
  // Three cells were renamed into this directory, yet it is flushed once; a flush per slot would
  // count 3.
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "fsync world/cells/a"), 1);
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "fsync world"), 1);
}

// A failing step costs only its own slot, which is left as that step leaves a lone write; a
// directory that cannot be flushed fails every write into it.
TEST(FileSaveStore, AFailingStepAmongManyWritesCostsOnlyTheSlotsItConcerns) {
  struct Case {
    std::string failAt;
    std::vector<std::string> failed;  // cells whose write reports its error
    const char* cell2;                // content of cell 2 afterwards
  };
  const std::vector<Case> cases{
      {"open world/cells/a/2.sav.tmp", {"2"}, "old 2"},
      {"write world/cells/a/2.sav.tmp", {"2"}, "old 2"},
      {"fsync world/cells/a/2.sav.tmp", {"2"}, "old 2"},
      {"close world/cells/a/2.sav.tmp", {"2"}, "old 2"},
      {"rename world/cells/a/2.sav.tmp world/cells/a/2.sav", {"2"}, "old 2"},
      {"fsync world/cells/a", {"1", "2", "3"}, "new 2"},
  };
  // The first five rows stop cell 2 before its new file is in place, so it keeps "old 2". In the
  // last row all renames are done before the flush fails, so all three cells report an error and
  // yet hold their new content.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    TempRoot root;
    {
      FileSaveStore plain(optionsAt(root));
      for (const char* cell : {"1", "2", "3"}) plain.Write(cellSlot(cell), archiveOf(std::string("old ") + cell));
    }
    RecordingFileOps ops(root.str());
    ops.failAt = c.failAt;
    FileSaveStore store(optionsAt(root), ops);
    SlotLocks locks;
    auto writes = writesOf({{cellSlot("1"), "new 1"}, {cellSlot("2"), "new 2"}, {cellSlot("3"), "new 3"}});
    store.WriteMany(writes, locks);
    std::vector<std::string> failed;
    for (const SlotWrite& w : writes) {
      if (!w.Error) continue;
      // Takes the one character after the directory: "world/cells/a/2.sav" gives "2". This works
      // only while the cell names are one character long.
      failed.push_back(w.Slot.ToString().substr(std::string("world/cells/a/").size(), 1));
      try {
        // Rethrown to read its text; an exception of another type than IOException escapes the
        // handler and fails the test.
        std::rethrow_exception(w.Error);
      } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("errno 5"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(failed, c.failed);
    // Cells 1 and 3 have their new content in every row, the last one included, where they also
    // report an error.
    EXPECT_EQ(contentOf(root / "world/cells/a/1.sav"), "new 1");
    EXPECT_EQ(contentOf(root / "world/cells/a/2.sav"), c.cell2);
    EXPECT_EQ(contentOf(root / "world/cells/a/3.sav"), "new 3");
  }
  // An archive that cannot be made touches no file of its slot.
  TempRoot root;
  FileSaveStore store(optionsAt(root));
  SlotLocks locks;
  // The first callback throws instead of returning an archive. The exception must end up in that
  // slot's `Error`, and the second slot must still be written.
  std::vector<SlotWrite> writes{{cellSlot("1"), [] () -> Bytes { throw InvalidDataException("no"); }, nullptr},
                                {cellSlot("2"), [] { return archiveOf("two"); }, nullptr}};
  store.WriteMany(writes, locks);
  EXPECT_TRUE(writes[0].Error);
  EXPECT_FALSE(writes[1].Error);
  EXPECT_FALSE(fs::exists(root / "world/cells/a/1.sav.tmp"));
  EXPECT_EQ(contentOf(root / "world/cells/a/2.sav"), "two");
}

TEST(FileSaveStore, ListsEachSlotOnceByItsPrimaryOrBackupAndSkipsOtherFiles) {
  TempRoot root;
  FileSaveStore store(optionsAt(root));
  // A root that does not exist lists as empty, and listing must not create it.
  EXPECT_TRUE(store.List().empty());
  EXPECT_FALSE(fs::exists(root.path));

  const std::string player = "players/0123456789abcdef0123456789abcdef.sav";
  writeText(root / "world/global.sav", "x");
  writeText(root / "world/global.sav.bak", "x");
  // The player has a backup and no primary, but must still be listed, under the name of its
  // primary.
  writeText(root / (player + ".bak"), "x");
  // This file and the three after it must be skipped: a temporary file, a path that is no slot, a
  // player file with a prefix before its id, and the temporary file of a promotion.
  writeText(root / "world/global.sav.tmp", "x");
  writeText(root / "world.sav", "x");
  writeText(root / "players/player_0123456789abcdef0123456789abcdef.sav", "x");
  writeText(root / "world/cells/a/b.sav.restore.tmp", "x");
  const auto slots = store.List();
  SaveSlot onlyBackup;
  // The comparison below is sensitive to order, with the global slot before the player.
  ASSERT_TRUE(SaveSlot::TryParse(player, onlyBackup));
  EXPECT_EQ(slots, (std::vector<SaveSlot>{SaveSlot::Global(), onlyBackup}));
}

TEST(FileSaveStore, PromotionCopiesTheBackupOverThePrimaryAndKeepsTheBackup) {
  TempRoot root;
  RecordingFileOps ops(root.str());
  FileSaveStore store(optionsAt(root), ops);
  store.PromoteBackup(SaveSlot::Global());  // no backup: nothing happens
  EXPECT_FALSE(fs::exists(root / "world"));

  // Not a valid archive, yet it is promoted: the backup is copied as bytes, without being
  // unpacked.
  writeText(root / "world/global.sav.bak", "backup");
  ops.calls.clear();
  store.PromoteBackup(SaveSlot::Global());
  EXPECT_EQ(readText(root / "world/global.sav"), "backup");
  EXPECT_EQ(readText(root / "world/global.sav.bak"), "backup");
  // The reads between the first open and close are not recorded. With no primary in place the copy
  // goes in by rename-noreplace, and only after it has been flushed and closed.
  EXPECT_EQ(ops.calls, (std::vector<std::string>{
                           "open world/global.sav.bak", "close world/global.sav.bak",
                           "open world/global.sav.restore.tmp", "write world/global.sav.restore.tmp",
                           "fsync world/global.sav.restore.tmp", "close world/global.sav.restore.tmp",
                           "rename-noreplace world/global.sav.restore.tmp world/global.sav", "open world",
                           "fsync world", "close world"}));

  writeText(root / "world/global.sav", "damaged");
  ops.calls.clear();
  store.PromoteBackup(SaveSlot::Global());
  EXPECT_EQ(readText(root / "world/global.sav"), "backup");
  EXPECT_FALSE(fs::exists(root / "world/global.sav.restore.tmp"));
  // Index 6 is where the list above has rename-noreplace. With a primary present the plain rename
  // is used, which replaces the damaged file.
  EXPECT_EQ(ops.calls[6], "rename world/global.sav.restore.tmp world/global.sav");

  // A failed copy leaves the primary as it was.
  writeText(root / "world/global.sav", "current");
  // The flush comes before the rename, so its failure stops the promotion while the primary is
  // still untouched.
  ops.failAt = "fsync world/global.sav.restore.tmp";
  EXPECT_THROW(store.PromoteBackup(SaveSlot::Global()), IOException);
  EXPECT_EQ(readText(root / "world/global.sav"), "current");
}

TEST(FileSaveStore, OpenRefusesPendingAndReadsNothingForAMissingFile) {
  TempRoot root;
  FileSaveStore store(optionsAt(root));
  try {
    SaveStoreHelpers::Open(store, SaveSource::Pending, SaveSlot::Global());
    ADD_FAILURE() << "no error";
  } catch (const ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.message(), "Pending is not a file.");
    EXPECT_EQ(e.paramName(), "source");
  }
  // A missing file is a null result, not an error; the damaged file at the end of this test throws
  // instead.
  EXPECT_EQ(SaveStoreHelpers::Read(store, SaveSource::Primary, SaveSlot::Global()), nullptr);
  // The metadata differs from the usual "{}", so the check below proves that the stored bytes come
  // back.
  store.Write(SaveSlot::Global(), SaveArchive::Pack(bytesOf("{\"m\":1}"), bytesOf("c"), CompressionLevel::Optimal));
  const auto read = SaveStoreHelpers::Read(store, SaveSource::Primary, SaveSlot::Global());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(asText(*read->Metadata), "{\"m\":1}");
  // The text names the slot but prints only "byte[]" for both parts, never their bytes.
  EXPECT_EQ(read->ToString(), "SaveSnapshot { Slot = world/global.sav, Metadata = byte[], Content = byte[] }");
  writeText(root / "world/global.sav", "not a zip");
  EXPECT_THROW(SaveStoreHelpers::Read(store, SaveSource::Primary, SaveSlot::Global()), InvalidDataException);
}

}  // namespace
}  // namespace Halyard::Relay::Persistence::Testing
