// Content packages: the files of one mod, or of the loader, each digested with SHA-256, merged with
// the remote files they declare, sorted, and hashed as a list. Blobs name where the hosted bytes
// are: a file on disk (with the size and write time it was digested at) or bytes in memory. The file
// hash cache keeps digests between starts, so an unchanged file is not read again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/errors.hpp"
#include "server/core/logging/logger.hpp"
#include "server/web/web_json.hpp"

namespace Halyard::Web {

struct ContentFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string Sha256;
  bool Hosted = false;
  std::optional<std::vector<std::string>> Urls;
  friend bool operator==(const ContentFile&, const ContentFile&) = default;
};
template <>
struct JsonRecord<ContentFile> {
  static constexpr auto Members = std::make_tuple(
      member("Path", "path", &ContentFile::Path), member("Size", "size", &ContentFile::Size),
      member("Sha256", "sha256", &ContentFile::Sha256), member("Hosted", "hosted", &ContentFile::Hosted),
      member("Urls", "urls", &ContentFile::Urls));
};

struct ContentPackage {
  std::string Kind;  // "loader" or "mod"
  std::string Id;
  std::string Hash;
  std::vector<ContentFile> Files;
  friend bool operator==(const ContentPackage&, const ContentPackage&) = default;
};
template <>
struct JsonRecord<ContentPackage> {
  static constexpr auto Members =
      std::make_tuple(member("Kind", "kind", &ContentPackage::Kind), member("Id", "id", &ContentPackage::Id),
                      member("Hash", "hash", &ContentPackage::Hash), member("Files", "files", &ContentPackage::Files));
};

struct ContentIndex {
  std::int32_t FormatVersion = 1;
  std::vector<ContentPackage> Packages;
  friend bool operator==(const ContentIndex&, const ContentIndex&) = default;
};
template <>
struct JsonRecord<ContentIndex> {
  static constexpr auto Members = std::make_tuple(member("FormatVersion", "formatVersion", &ContentIndex::FormatVersion),
                                                  member("Packages", "packages", &ContentIndex::Packages));
};

// Why a package cannot be built; its message is the reason the logs show.
class ContentPackageException : public InvalidOperationException {
 public:
  using InvalidOperationException::InvalidOperationException;
};

// A denied permission on the hash cache: it ends the rebuild instead of a warning.
class AccessDeniedException : public Exception {
 public:
  using Exception::Exception;
};

// File facts in the units the cache keeps: length and last-write time in 100 ns ticks since year 1.
struct FileFacts {
  std::int64_t Size = 0;
  std::int64_t LastWriteTicks = 0;
};

FileFacts ReadFileFacts(const std::string& fullPath);

struct LocalContentFile {
  std::string Path;
  std::optional<std::string> FullPath;           // a file on disk
  std::shared_ptr<const std::string> Bytes;      // or content held in memory
  // The file's status as read while listing it; the digest then needs no second read.
  std::optional<FileFacts> Facts = std::nullopt;
};

struct BlobSource {
  std::optional<std::string> FullPath;
  std::shared_ptr<const std::string> Bytes;
  bool Compressible = true;
  // What the file was when digested, so a later change is noticed before it is served.
  std::int64_t Size = 0;
  std::int64_t LastWriteTicks = 0;
};

// Keys compared ordinally; looked up by digest, never walked in order.
using BlobMap = std::unordered_map<std::string, BlobSource>;

struct BuiltPackage {
  ContentPackage Package;
  BlobMap Blobs;
};

// A declared remote file, as read (members may be absent).
struct RemoteFileEntry {
  std::optional<std::string> Path;
  std::optional<std::string> Url;
  std::optional<std::string> Sha256;
  std::optional<std::int64_t> Size;
};
// A null element of the list stays null and fails its package.
struct RemoteFilesDocument {
  std::optional<std::vector<std::optional<RemoteFileEntry>>> RemoteFiles;
  // Raises JsonException / WebJsonException for text that is not such a document. None for null.
  static std::optional<RemoteFilesDocument> Parse(std::string_view utf8);
};

struct MappedRemoteFile {
  std::string Path;
  std::string Url;
  std::string Sha256;
  std::int64_t Size = 0;
  friend bool operator==(const MappedRemoteFile&, const MappedRemoteFile&) = default;
};

class FileHashCache {
 public:
  struct Entry {
    std::int64_t Size = 0;
    std::int64_t LastWriteTicks = 0;
    std::string Sha256;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  FileHashCache() = default;
  // Used entries are kept by address.
  FileHashCache(const FileHashCache&) = delete;
  FileHashCache& operator=(const FileHashCache&) = delete;
  FileHashCache(FileHashCache&&) = default;
  FileHashCache& operator=(FileHashCache&&) = default;

  // A cache file that cannot be read (other than for a denied permission) or is not JSON: a
  // warning and an empty cache.
  static FileHashCache Load(std::filesystem::path cacheFile, Core::Logger logger);
  // The digest of the file, from the cache when its size and write time are unchanged.
  std::string GetSha256Async(const std::string& fullPath) { return Digest(fullPath).Sha256; }
  // The same, as the entry now used for the file (its size and write time as digested).
  const Entry& Digest(const std::string& fullPath) { return Digest(fullPath, ReadFileFacts(fullPath)); }
  // With the file's status already read.
  const Entry& Digest(const std::string& fullPath, const FileFacts& facts);
  // Writes the entries used since Load; a write failure (other than a denied permission) warns.
  // When they are exactly those loaded from the file, the file already holds them.
  void Save();

  std::size_t FilesRead() const noexcept { return filesRead_; }

  // Calls `add` for each member of a cache file; false for the JSON literal null.
  static bool ParseFile(std::string_view utf8, const std::function<void(std::string_view, Entry&&)>& add);
  // The same for a file in exactly the form Save writes (compact, the three members in order, names
  // and digests ASCII without escapes, integers) without building a document; false for any other
  // text, which ParseFile then reads. Where it accepts, both give the same entries.
  static bool ParseWrittenForm(std::string_view text, const std::function<void(std::string_view, Entry&&)>& add);

 private:
  // Loaded and used entries share one table, so a file costs one lookup.
  struct Slot {
    Entry entry;
    bool loaded = false;  // `entry` is still the one read from the file
    bool used = false;
  };
  using Table = std::unordered_map<std::string, Slot>;

  std::filesystem::path file_;
  Core::Logger logger_;
  Table entries_;
  std::vector<const Table::value_type*> used_;  // in the order of first use
  std::size_t loadedCount_ = 0;
  std::size_t loadedUsed_ = 0;  // loaded entries used unchanged
  bool loadedFromFile_ = false;  // the file was read and held a cache (not null)
  std::size_t filesRead_ = 0;
};

namespace ContentPackageBuilder {
BuiltPackage BuildAsync(const std::string& kind, const std::string& id, const std::vector<LocalContentFile>& locals,
                        const std::vector<MappedRemoteFile>& remotes, FileHashCache& cache);
std::string HashPackage(const std::vector<ContentFile>& files);
bool IsCompressible(std::string_view path);
// Checks and maps one declaration; ContentPackageException with the reason otherwise.
MappedRemoteFile MapRemoteFile(const std::optional<RemoteFileEntry>& entry,
                               const std::function<std::string(const std::string&)>& map);
}  // namespace ContentPackageBuilder

// One regular file met by ForEachFileBelow. Its status is read (once) only when asked for, relative
// to the open directory, so files that are left out cost no status read.
class ListedFile {
 public:
  // The path below the listed folder, "/" between the names as found.
  std::string_view Relative() const noexcept { return relative_; }
  std::string FullPath() const;
  FileFacts Facts();

 private:
  friend struct ListingWalk;
  std::string_view folder_;
  std::string_view relative_;
  int directory_ = -1;
  const char* name_ = nullptr;
  std::optional<FileFacts> facts_;
};

// Every regular file below `folder`, hidden ones included, in the file system's order, a folder's
// files where the folder is met; links to files count, links to folders are not followed. `enter`,
// when given, is asked before each sub-folder (by its relative path) is listed. A folder that cannot
// be listed throws std::filesystem::filesystem_error.
void ForEachFileBelow(const std::string& folder, const std::function<void(ListedFile&)>& visit,
                      const std::function<bool(std::string_view)>& enter = {});
// SHA-256 of the whole file, streamed in 4 KiB blocks, as lower-case hex.
std::string Sha256OfFile(const std::string& fullPath);
std::string Sha256Hex(std::string_view bytes);

}  // namespace Halyard::Web
