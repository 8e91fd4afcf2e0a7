// The save store: one archive file per slot under the save root, replaced crash-safely (a complete,
// flushed temporary file is renamed into place; Global and Player slots keep the previous primary
// as a backup), listed by slot, read back and restored from the backup. The POSIX calls go through
// `IFileOps` so tests can fail each step. The store holds no lock: the save manager serialises the
// file work of one slot through that slot's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/errors.hpp"
#include "server/game/module/save_options.hpp"
#include "server/persistence/save_format.hpp"
#include "server/persistence/save_slot.hpp"

namespace Halyard::Relay::Persistence {

using SharedBytes = std::shared_ptr<const Bytes>;

// A save's content bytes, or the means to make them: a save copies its values on the loop thread and
// leaves the encoding to the first thread that needs the bytes (normally the writer), so the loop
// does not pay for it. The bytes are made once; callers arriving meanwhile wait for them.
class SaveContent {
 public:
  SaveContent() = default;
  SaveContent(SharedBytes bytes);  // NOLINT(google-explicit-constructor): bytes made already
  explicit SaveContent(std::function<Bytes()> encode);
  // Content whose encoding can also run in pieces (`stream` hands each to its argument, in order,
  // the same bytes `encode` makes): a writer takes it so without holding all of it at once.
  using Piece = std::function<void(std::span<const std::uint8_t>)>;
  SaveContent(std::function<Bytes()> encode, std::function<void(const Piece&)> stream);

  // The bytes in pieces: the bytes made already, or a fresh encoding in pieces that none of them
  // keeps. A failed encoding throws its error.
  void Stream(const Piece& piece) const;

  // The bytes, made now if they were not yet. A failed encoding throws its error again on every call.
  const Bytes& operator*() const;
  const Bytes* operator->() const { return &**this; }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One save as the bytes of its two archive entries; shared, never changed once made.
struct SaveSnapshot {
  SaveSlot Slot;
  SharedBytes Metadata;
  SaveContent Content;

  // "SaveSnapshot { Slot = world/global.sav, Metadata = byte[], Content = byte[] }".
  std::string ToString() const;
};
using SnapshotPtr = std::shared_ptr<const SaveSnapshot>;

enum class SaveSource : std::uint8_t { Pending = 0, Primary = 1, Backup = 2 };

// A save file that exists could not be read for a passing reason (out of descriptors or memory):
// it is not damaged, so neither its backup nor a fresh start may take its place.
class SaveUnavailableException : public IOException {
 public:
  using IOException::IOException;
};
std::string toString(SaveSource source);

// The file calls the store makes, one to one with POSIX; each returns what the POSIX call returns
// and leaves errno set on failure.
class IFileOps {
 public:
  virtual ~IFileOps() = default;
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t Read(int fd, void* buffer, std::size_t count) = 0;
  virtual ssize_t Write(int fd, const void* buffer, std::size_t count) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  // renameat2(RENAME_NOREPLACE): fails with EEXIST when `to` exists.
  virtual int RenameNoReplace(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Access(const char* path) = 0;  // access(F_OK)
  // sync_file_range(SYNC_FILE_RANGE_WRITE) over the whole file: starts the data's write-back, so the
  // flushes of many files that follow overlap their I/O. Advisory: the fsync reports any error.
  virtual int StartWriteback(int) { return 0; }
};

IFileOps& posixFileOps() noexcept;

class SlotLocks;

// One of several writes done together (`ISaveStore::WriteMany`).
struct SlotWrite {
  SaveSlot Slot;
  std::function<Bytes()> Archive;  // the archive, made outside every lock; may throw
  std::exception_ptr Error;        // set when this write failed; its later steps are skipped
};

class ISaveStore {
 public:
  virtual ~ISaveStore() = default;
  // Stores a complete archive as the slot's primary file. IOException (path and errno) on failure.
  virtual void Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) = 0;
  // Several writes of distinct slots, each holding its slot's lock (from `locks`) around its own file
  // work only; a failure costs only its own write (its `Error`). This one writes them one by one.
  virtual void WriteMany(std::span<SlotWrite> writes, SlotLocks& locks);
  // The distinct slots with a primary or a backup file: those with a primary first.
  virtual std::vector<SaveSlot> List() = 0;
  // Makes the backup the primary again; nothing without a backup.
  virtual void PromoteBackup(const SaveSlot& slot) = 0;
  // The whole primary or backup file; none when it does not exist.
  virtual std::optional<Bytes> ReadFile(SaveSource source, const SaveSlot& slot) = 0;
};

class FileSaveStore final : public ISaveStore {
 public:
  explicit FileSaveStore(const SaveOptions& options, IFileOps& ops = posixFileOps());

  void Write(const SaveSlot& slot, std::span<const std::uint8_t> archive) override;
  // Each step of Write done for all of them before the next: every temporary file written, then
  // flushed (their write-back begun together), then each moved into place, then each directory
  // flushed once. The order per slot, and so what a crash leaves of it, is Write's; a slot's flushed
  // temporary file reaches its place only after every earlier step of that slot succeeded.
  void WriteMany(std::span<SlotWrite> writes, SlotLocks& locks) override;
  std::vector<SaveSlot> List() override;
  void PromoteBackup(const SaveSlot& slot) override;
  std::optional<Bytes> ReadFile(SaveSource source, const SaveSlot& slot) override;

  // The slot's primary file (root joined with the slot's file name).
  std::string PrimaryPath(const SaveSlot& slot) const;
  const std::string& Root() const noexcept { return root_; }

 private:
  bool keepsBackup(const SaveSlot& slot) const;
  void createDirectories(const std::string& directory);
  void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);
  // Opens and fills `path`, returning the open descriptor (write-back begun, not yet flushed).
  int writeUnflushed(const std::string& path, std::span<const std::uint8_t> bytes);
  // Steps 4-7 of a write: the backup kept or dropped, the temporary file moved into place.
  void commit(const SaveSlot& slot, const std::string& primary);
  void syncDirectory(const std::string& directory);

  std::string root_;
  bool segmentBackups_;
  IFileOps* ops_;
};

class PendingSnapshots;

struct SaveStoreHelpers {
  // Pending (or any other non-file source): ArgumentOutOfRangeException "Pending is not a file."
  // (parameter "source"). None when the file does not exist.
  static std::optional<Bytes> Open(ISaveStore& store, SaveSource source, const SaveSlot& slot);
  // The file unpacked (InvalidDataException for a damaged archive); none without the file.
  static SnapshotPtr Read(ISaveStore& store, SaveSource source, const SaveSlot& slot);
  // The store's slots, then each pending slot not yet listed.
  static std::vector<SaveSlot> List(ISaveStore& store, const PendingSnapshots& pending);
};

}  // namespace Halyard::Relay::Persistence
