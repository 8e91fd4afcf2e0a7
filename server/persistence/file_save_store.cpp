/*
 * Stores save slots as files under one root directory, where each slot has a primary, possibly a
 * ".bak" beside it, and a ".tmp" while a write is under way. A write fills and flushes the
 * temporary file, renames it into place and then flushes the directory, so the order of these
 * calls is what keeps a complete file on disk through a crash. Batches run the same steps in
 * phases across many slots and record failures per write. The file also holds the save content
 * that is encoded on first use, and helpers that read a slot into a snapshot or merge stored slots
 * with pending ones. System calls go through a replaceable operations object, and the code relies
 * on errno being set when one of them fails.
 */
#include "server/persistence/file_save_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <unordered_set>
#include <mutex>
#include <system_error>
#include <utility>

#include "native/errors.hpp"
#include "server/persistence/async_save_manager.hpp"
#include "server/persistence/save_archive.hpp"

namespace Halyard::Relay::Persistence {

namespace {

class PosixFileOps final : public IFileOps {
 public:
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t Read(int fd, void* buffer, std::size_t count) override { return ::read(fd, buffer, count); }
  ssize_t Write(int fd, const void* buffer, std::size_t count) override { return ::write(fd, buffer, count); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  // Fails with EEXIST when the target exists, where a plain rename would replace it; PromoteBackup
  // depends on that difference.
  int RenameNoReplace(const char* from, const char* to) override {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  }
  int Unlink(const char* path) override { return ::unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int Access(const char* path) override { return ::access(path, F_OK); }
  // Offset 0 with length 0 covers the file from its start to its end. This only starts the
  // write-out: it neither waits for it nor flushes metadata, so an fsync is still needed
  // afterwards.
  int StartWriteback(int fd) override { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
};

// Failures that pass: the file is there and whole, the process just cannot read it now.
bool passing(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS || error == EAGAIN;
}

// Picks the exception type from the error: EMFILE, for instance, raises SaveUnavailableException,
// while EACCES raises IOException. The error is passed by value because the clean-up that runs
// while the exception unwinds may change errno.
[[noreturn]] void fail(const char* operation, const std::string& path, int error) {
  if (passing(error)) {
    throw SaveUnavailableException(std::string(operation) + " of '" + path + "' failed: " + std::strerror(error) +
                                   " (errno " + std::to_string(error) + ").");
  }
  throw IOException(std::string(operation) + " of '" + path + "' failed: " + std::strerror(error) + " (errno " +
                    std::to_string(error) + ").");
}

// Works on the text alone: "a/b.sav" gives "a", "/b.sav" gives "/", and a name without a slash
// gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes a descriptor left open by an error; the error being raised is the one that counts.
struct FdGuard {
  IFileOps* ops;
  int fd;
  ~FdGuard() {
    if (fd >= 0) ops->Close(fd);
  }
  // The checked close: a failed close may mean the data never reached the file.
  void close(const std::string& path) {
    // The descriptor is cleared before the call, so the destructor cannot close it a second time
    // when fail throws. On Linux the number is released even by a failed close and may already
    // belong to another file.
    const int f = fd;
    fd = -1;
    if (ops->Close(f) != 0) fail("close", path, errno);
  }
};

}  // namespace

IFileOps& posixFileOps() noexcept {
  static PosixFileOps ops;
  return ops;
}

// While encode is set, nothing has been encoded yet; once it is null, either bytes or error holds
// the outcome. The mutex guards that change.
struct SaveContent::State {
  std::mutex mutex;
  std::function<Bytes()> encode;  // dropped once run, with what it holds
  std::function<void(const Piece&)> stream;  // dropped with it
  SharedBytes bytes;
  std::exception_ptr error;
};

SaveContent::SaveContent(SharedBytes bytes) {
  // Null bytes leave the content without a state, and both Stream and the dereference then throw
  // invalid operation.
  if (!bytes) return;
  state_ = std::make_shared<State>();
  state_->bytes = std::move(bytes);
}

SaveContent::SaveContent(std::function<Bytes()> encode) : state_(std::make_shared<State>()) {
  if (!encode) throw ArgumentNullException("encode");
  state_->encode = std::move(encode);
}

// The two functions must produce the same bytes, since Stream uses whichever fits the state:
// stream before the first dereference, the encoded bytes after it.
SaveContent::SaveContent(std::function<Bytes()> encode, std::function<void(const Piece&)> stream)
    : SaveContent(std::move(encode)) {
  state_->stream = std::move(stream);
}

void SaveContent::Stream(const Piece& piece) const {
  if (!state_) throw InvalidOperationException("The save content is empty.");
  std::function<void(const Piece&)> stream;
  {
    std::lock_guard lock(state_->mutex);
    // The function is copied under the lock and run outside it, so a slow consumer does not block
    // a dereference, and the copy stays valid if that dereference drops the original. Streaming
    // stores nothing: a second call runs stream again.
    if (state_->encode) stream = state_->stream;
  }
  if (!stream) {
    // Reached when there is no stream function or the content is already encoded. The whole
    // content arrives as one piece, and a stored encoding error is thrown before piece is called.
    const Bytes& bytes = **this;
    piece(bytes);
    return;
  }
  stream(piece);
}

// Encodes at most once. The lock is held while encoding, so concurrent callers wait for the one
// result; encode must therefore not use this same content, or it would block on its own mutex. The
// returned reference points into the shared state and is valid only as long as that state lives.
const Bytes& SaveContent::operator*() const {
  if (!state_) throw InvalidOperationException("The save content is empty.");
  std::lock_guard lock(state_->mutex);
  if (state_->encode) {
    try {
      state_->bytes = std::make_shared<const Bytes>(state_->encode());
    } catch (...) {
      // A failure is kept like a result: later calls rethrow the same exception and do not try to
      // encode again.
      state_->error = std::current_exception();
    }
    state_->encode = nullptr;
    state_->stream = nullptr;
  }
  if (state_->error) std::rethrow_exception(state_->error);
  return *state_->bytes;
}

std::string SaveSnapshot::ToString() const {
  // A byte block prints as its type, never as its bytes; a missing block prints as nothing.
  return "SaveSnapshot { Slot = " + Slot.ToString() + ", Metadata = " + (Metadata ? "byte[]" : "") +
         ", Content = " + (Content ? "byte[]" : "") + " }";
}

std::string toString(SaveSource source) {
  switch (source) {
    case SaveSource::Pending: return "Pending";
    case SaveSource::Primary: return "Primary";
    case SaveSource::Backup: return "Backup";
  }
  return std::to_string(static_cast<int>(source));
}

FileSaveStore::FileSaveStore(const SaveOptions& options, IFileOps& ops)
    : root_(options.RootPath), segmentBackups_(options.SegmentBackups), ops_(&ops) {
  // A relative root is the working directory's; "" is the working directory itself.
  if (root_.empty()) root_ = ".";
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string FileSaveStore::PrimaryPath(const SaveSlot& slot) const { return root_ + "/" + slot.ToString(); }

// Global and player slots keep a backup whatever the options say; for the other layers the
// SegmentBackups option decides.
bool FileSaveStore::keepsBackup(const SaveSlot& slot) const {
  return slot.Layer() == SaveLayer::Global || slot.Layer() == SaveLayer::Player || segmentBackups_;
}

// Flushing a file does not make its name durable; on Linux a new or renamed entry survives a crash
// only once the directory holding it is flushed too.
void FileSaveStore::syncDirectory(const std::string& directory) {
  FdGuard guard{ops_, ops_->Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0)};
  if (guard.fd < 0) fail("open", directory, errno);
  if (ops_->Fsync(guard.fd) != 0) fail("fsync", directory, errno);
  guard.close(directory);
}

void FileSaveStore::createDirectories(const std::string& directory) {
  // Each missing level is made and its parent flushed, so the new entry survives a crash.
  std::string path;
  std::size_t at = 0;
  if (!directory.empty() && directory[0] == '/') {
    path = "/";
    at = 1;
  }
  // For "/a/b" the path grows from "/" to "/a" to "/a/b", with one mkdir for each. The bound
  // includes the size itself, and the last step moves past it to end the loop. Repeated slashes
  // give an empty part, which is skipped.
  while (at <= directory.size()) {
    std::size_t next = directory.find('/', at);
    if (next == std::string::npos) next = directory.size();
    if (next > at) {
      if (!path.empty() && path.back() != '/') path += '/';
      path.append(directory, at, next - at);
      if (path != "." && path != "..") {
        // A level that already exists costs one mkdir call and no flush, so repeated saves into
        // the same directory stay cheap.
        if (ops_->Mkdir(path.c_str(), 0755) == 0) {
          syncDirectory(parentOf(path));
        } else if (errno != EEXIST) {
          fail("mkdir", path, errno);
        }
      }
    }
    at = next + 1;
  }
}

// Returns an open descriptor that the caller must flush and close. O_TRUNC discards whatever an
// interrupted save left under the same temporary name.
int FileSaveStore::writeUnflushed(const std::string& path, std::span<const std::uint8_t> bytes) {
  FdGuard guard{ops_, ops_->Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (guard.fd < 0) fail("open", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data: if 60 of 100 bytes are accepted, the next call
    // passes the remaining 40 from offset 60.
    const ssize_t n = ops_->Write(guard.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    // Zero bytes accepted would repeat this loop forever, so it is raised as an I/O error.
    if (n == 0) fail("write", path, EIO);
    done += static_cast<std::size_t>(n);
  }
  // The result is ignored because this is only a head start; the later fsync is what reports
  // whether the data reached the device.
  ops_->StartWriteback(guard.fd);
  return std::exchange(guard.fd, -1);
}

void FileSaveStore::writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  FdGuard guard{ops_, writeUnflushed(path, bytes)};
  if (ops_->Fsync(guard.fd) != 0) fail("fsync", path, errno);
  guard.close(path);
}

// Expects the temporary file to be flushed and closed already, since a rename could otherwise
// survive a crash that its data did not. The caller must flush the directory afterwards.
void FileSaveStore::commit(const SaveSlot& slot, const std::string& primary) {
  const std::string temporary = primary + ".tmp";
  const std::string backup = primary + ".bak";
  const bool keep = keepsBackup(slot);
  // With a backup, P becomes B before T becomes P; without one, the rename replaces P at once: at
  // every step a slot that had a file still has a complete primary or backup.
  if (keep && ops_->Rename(primary.c_str(), backup.c_str()) != 0 && errno != ENOENT) fail("rename", primary, errno);
  if (ops_->Rename(temporary.c_str(), primary.c_str()) != 0) fail("rename", temporary, errno);
  // Removes a backup left from a time when the slot kept one; otherwise List and a backup read
  // would still find that older state. It runs after the rename, so the new primary is already in
  // place.
  if (!keep && ops_->Unlink(backup.c_str()) != 0 && errno != ENOENT) fail("unlink", backup, errno);
}

void FileSaveStore::Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) {
  const std::string primary = PrimaryPath(slot);
  const std::string directory = parentOf(primary);
  createDirectories(directory);
  writeFile(primary + ".tmp", archive);
  commit(slot, primary);
  syncDirectory(directory);
}

// Does not throw for a single failed write: its exception goes into Error, later phases skip it
// and the others carry on. Error must be empty on entry, because a write that already has one is
// not committed. With three writes in one directory and the second failing its fsync, the first
// and third are committed and the directory is flushed once.
void FileSaveStore::WriteMany(std::span<SlotWrite> writes, SlotLocks& locks) {
  // A device flush per file is the floor; one per directory (rather than one per slot) and flushes
  // whose write-back already runs are what batching saves.
  struct Pending {
    std::string primary;
    std::string directory;
    int fd = -1;
  };
  std::vector<Pending> files(writes.size());
  // Declared after files, so it is destroyed first and can still read them. It closes what remains
  // open if an exception leaves the function between phases.
  struct CloseLeft {
    IFileOps* ops;
    std::vector<Pending>& files;
    ~CloseLeft() {
      for (Pending& f : files)
        if (f.fd >= 0) ops->Close(f.fd);
    }
  } closeLeft{ops_, files};
  const auto failed = [&](std::size_t i) {
    writes[i].Error = std::current_exception();
    if (files[i].fd >= 0) ops_->Close(std::exchange(files[i].fd, -1));
  };
  // Steps 1-3 up to the flush: directories and the temporary files, the archive made before the lock.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    try {
      const Bytes archive = writes[i].Archive();
      files[i].primary = PrimaryPath(writes[i].Slot);
      files[i].directory = parentOf(files[i].primary);
      std::lock_guard slotLock(locks.Get(writes[i].Slot));
      createDirectories(files[i].directory);
      // The descriptor stays open until the flush phase, so a batch may hold one for each write at
      // the same time. Running out of them gives the affected write a SaveUnavailableException.
      files[i].fd = writeUnflushed(files[i].primary + ".tmp", archive);
    } catch (...) {
      failed(i);
    }
  }
  // Step 3's flush and checked close: only a temporary file on the device moves into place.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].Error) continue;
    try {
      const std::string temporary = files[i].primary + ".tmp";
      if (ops_->Fsync(files[i].fd) != 0) fail("fsync", temporary, errno);
      // Ownership moves to the guard before the close, so that failed finds -1 and does not close
      // the same number again.
      FdGuard guard{ops_, std::exchange(files[i].fd, -1)};
      guard.close(temporary);
    } catch (...) {
      failed(i);
    }
  }
  // Steps 4-7, each slot under its lock.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (writes[i].Error) continue;
    try {
      std::lock_guard slotLock(locks.Get(writes[i].Slot));
      commit(writes[i].Slot, files[i].primary);
    } catch (...) {
      failed(i);
    }
  }
  // The renames made durable: each directory once; a failure there fails every write it holds.
  std::vector<std::string> directories;
  for (std::size_t i = 0; i < writes.size(); ++i)
    if (!writes[i].Error && std::find(directories.begin(), directories.end(), files[i].directory) == directories.end())
      directories.push_back(files[i].directory);
  for (const std::string& directory : directories) {
    try {
      syncDirectory(directory);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      // The files are already renamed at this point, so an error here means the new state may be
      // visible yet not durable.
      for (std::size_t i = 0; i < writes.size(); ++i)
        if (!writes[i].Error && files[i].directory == directory) writes[i].Error = error;
    }
  }
}

// Handles the writes one after another, each with its own error. The archive is made before the
// lock is taken, so encoding does not keep others waiting for the slot.
void ISaveStore::WriteMany(std::span<SlotWrite> writes, SlotLocks& locks) {
  for (SlotWrite& write : writes) {
    try {
      const Bytes archive = write.Archive();
      std::lock_guard slotLock(locks.Get(write.Slot));
      Write(write.Slot, archive);
    } catch (...) {
      write.Error = std::current_exception();
    }
  }
}

// Copies the backup rather than renaming it, so the backup stays in place whatever happens.
// Without a backup it returns and changes nothing. The copy has its own temporary name, distinct
// from the one Write uses.
void FileSaveStore::PromoteBackup(const SaveSlot& slot) {
  const std::string primary = PrimaryPath(slot);
  const std::string backup = primary + ".bak";
  const std::string restore = primary + ".restore.tmp";
  FdGuard source{ops_, ops_->Open(backup.c_str(), O_RDONLY | O_CLOEXEC, 0)};
  if (source.fd < 0) {
    if (errno == ENOENT) return;
    fail("open", backup, errno);
  }
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ops_->Read(source.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", backup, errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  source.close(backup);
  writeFile(restore, bytes);
  // An existing primary is replaced on purpose. The other branch covers a primary that was absent
  // at this check, and there an existing target makes the rename fail.
  if (ops_->Access(primary.c_str()) == 0) {
    if (ops_->Rename(restore.c_str(), primary.c_str()) != 0) fail("rename", restore, errno);
  } else if (ops_->RenameNoReplace(restore.c_str(), primary.c_str()) != 0) {
    // A primary that appeared meanwhile is newer than the backup: it is kept.
    fail("rename", restore, errno);
  }
  syncDirectory(parentOf(primary));
}

// A missing file gives no value, while an empty file gives an empty block. Each source other than
// Backup reads the primary, which is why SaveStoreHelpers::Open rejects Pending first.
std::optional<Bytes> FileSaveStore::ReadFile(SaveSource source, const SaveSlot& slot) {
  const std::string path = PrimaryPath(slot) + (source == SaveSource::Backup ? ".bak" : "");
  FdGuard guard{ops_, ops_->Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0)};
  if (guard.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("open", path, errno);
  }
  Bytes bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ops_->Read(guard.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, errno);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  guard.close(path);
  return bytes;
}

std::vector<SaveSlot> FileSaveStore::List() {
  namespace fs = std::filesystem;
  std::vector<SaveSlot> slots;
  // Start-up lists every file: one hash look-up per file, and the relative path taken from the
  // iterator's own path (fs::relative would resolve both paths on disk for each file).
  std::unordered_set<SaveSlot> known;
  std::error_code error;
  const fs::path root(root_);
  // A root that does not exist yet, as before the first save, gives an empty list and no error.
  if (!fs::is_directory(root, error)) return slots;
  const auto add = [&](const fs::path& file, bool backup) {
    std::string relative = file.lexically_relative(root).generic_string();
    if (relative.empty()) return;
    // Drops ".bak", so "x.sav.bak" is parsed as the slot "x.sav" and matches a primary found in
    // the first pass.
    if (backup) relative.resize(relative.size() - 4);
    SaveSlot slot;
    if (!SaveSlot::TryParse(relative, slot)) return;
    if (known.insert(slot).second) slots.push_back(std::move(slot));
  };
  const auto endsWith = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Primaries first, then the slots found only through a backup.
  for (const bool backup : {false, true}) {
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file(error)) continue;
      const std::string name = it->path().filename().string();
      // Temporary files end in ".tmp" and match neither test, so an interrupted write does not
      // show up as a slot.
      if (backup ? endsWith(name, ".sav.bak") : endsWith(name, ".sav")) add(it->path(), backup);
    }
    error.clear();
  }
  return slots;
}

std::optional<Bytes> SaveStoreHelpers::Open(ISaveStore& store, SaveSource source, const SaveSlot& slot) {
  if (source != SaveSource::Primary && source != SaveSource::Backup)
    throw ArgumentOutOfRangeException("source", "Pending is not a file.");
  return store.ReadFile(source, slot);
}

// Returns null when the file is missing; errors from reading the file or unpacking the archive go
// to the caller.
SnapshotPtr SaveStoreHelpers::Read(ISaveStore& store, SaveSource source, const SaveSlot& slot) {
  auto bytes = Open(store, source, slot);
  if (!bytes) return nullptr;
  SaveArchiveEntries entries = SaveArchive::Read(*bytes);
  return std::make_shared<const SaveSnapshot>(
      SaveSnapshot{slot, std::make_shared<const Bytes>(std::move(entries.Metadata)),
                   std::make_shared<const Bytes>(std::move(entries.Content))});
}

std::vector<SaveSlot> SaveStoreHelpers::List(ISaveStore& store, const PendingSnapshots& pending) {
  std::vector<SaveSlot> slots = store.List();
  std::unordered_set<SaveSlot> known(slots.begin(), slots.end());
  // Adds slots that so far exist only as pending snapshots, after the stored ones. The set keeps a
  // slot that is both stored and pending from appearing twice.
  for (const SaveSlot& slot : pending.Slots()) {
    if (known.insert(slot).second) slots.push_back(slot);
  }
  return slots;
}

}  // namespace Halyard::Relay::Persistence
