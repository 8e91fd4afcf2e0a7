/*
 * Builds content packages: a sorted file list, one hash over it and the blobs to serve by digest.
 * A folder walk hands files to a visitor with their size and write time; the hash cache compares
 * such facts with its entries and reads a file only when none matches; the builder joins local
 * files with remote entries. The cache goes through Load, then Digest for the local files on disk,
 * then Save, which writes only the entries used since Load.
 */
#include "server/web/content/content_package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <fstream>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/web/http_message.hpp"
#include "server/web/content/content_paths.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;

namespace {

// 0001-01-01 to 1970-01-01 in 100 ns ticks.
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000LL;

// The only status the cache compares: length and last-write time.
constexpr unsigned kFactsMask = STATX_SIZE | STATX_MTIME;

// Ticks count from year 1 and drop what is below 100 ns: 1 s and 500,000,250 ns after 1970 add
// 10,000,000 + 5,000,002 to the epoch offset. The cache file stores this form, so changing it
// would make its saved entries miss.
FileFacts factsOf(const struct statx& st) {
  const std::int64_t ticks = static_cast<std::int64_t>(st.stx_mtime.tv_sec) * 10'000'000LL + st.stx_mtime.tv_nsec / 100;
  return {static_cast<std::int64_t>(st.stx_size), kUnixEpochTicks + ticks};
}


std::string hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool permissionDenied(int error) { return error == EACCES || error == EPERM; }

char packageAsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Package paths indexed without regard to ASCII case, without lowered copies.
struct PackagePathHash {
  // Folding each byte before mixing it in gives "Maps/A.pak" and "maps/a.PAK" one hash. The
  // folding must agree with equalsIgnoreCase below: keys that compare equal but hash apart would
  // be missed by the map.
  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(packageAsciiLower(c))) * 1099511628211ULL;
    return static_cast<std::size_t>(h);
  }
};
struct PackagePathEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return equalsIgnoreCase(a, b); }
};

// 64 digits are the 32 bytes of SHA-256. Upper case is refused too, because `hex` writes lower
// case and digests are matched as plain text.
bool isLowerHexDigest(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The whole file, read in one go into a buffer that is not cleared first.
struct CacheText {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view view() const noexcept { return {bytes.get(), size}; }
};

CacheText readCacheFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (permissionDenied(errno)) throw AccessDeniedException("Access to the path '" + path.string() + "' is denied.");
    throw IOException("Could not open '" + path.string() + "': " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IOException("Could not read '" + path.string() + "': " + std::strerror(errno));
  CacheText text{std::unique_ptr<char[]>(new char[static_cast<std::size_t>(st.st_size)]), 0};
  // A read may return less than asked, so the loop goes on until the length seen by fstat is
  // reached. If the file shrank meanwhile, read returns 0 and the shorter size stands; bytes added
  // after fstat are left out.
  while (text.size < static_cast<std::size_t>(st.st_size)) {
    const auto n = ::read(fd, text.bytes.get() + text.size, static_cast<std::size_t>(st.st_size) - text.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IOException("Could not read '" + path.string() + "': " + std::strerror(errno));
    }
    if (n == 0) break;
    text.size += static_cast<std::size_t>(n);
  }
  return text;
}

std::optional<std::string> optionalText(const Core::JsonElement& e) {
  if (e.isNull()) return std::nullopt;
  if (!e.isString()) throw WebJsonException("The JSON value could not be converted: expected a string.");
  return std::string(e.getString());
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

// Follows links, as ListedFile::Facts does, and asks for the same fields, so facts read when a
// blob is requested can be compared with those taken during a listing.
FileFacts ReadFileFacts(const std::string& fullPath) {
  struct statx st {};
  if (::statx(AT_FDCWD, fullPath.c_str(), AT_STATX_SYNC_AS_STAT, kFactsMask, &st) != 0) {
    throw IOException("Could not read '" + fullPath + "': " + std::strerror(errno));
  }
  return factsOf(st);
}

// ---- listing ----

std::string ListedFile::FullPath() const {
  std::string full;
  full.reserve(folder_.size() + 1 + relative_.size());
  full.append(folder_);
  if (!folder_.ends_with('/')) full.push_back('/');
  full.append(relative_);
  return full;
}

// Reads the status once and keeps it. Without facts from the walk, the first call has to come
// during the visit: directory_ is closed when the walk leaves the folder, and name_ points into an
// entry that the next readdir may overwrite.
FileFacts ListedFile::Facts() {
  if (!facts_) {
    struct statx st {};
    if (::statx(directory_, name_, AT_STATX_SYNC_AS_STAT, kFactsMask, &st) != 0) {
      const int error = errno;
      throw IOException("Could not read '" + FullPath() + "': " + std::strerror(error));
    }
    facts_ = factsOf(st);
  }
  return *facts_;
}

// Walks with one open descriptor per folder level and one growing relative path, so a file costs a
// directory entry and, when its facts are wanted, one status read relative to its folder.
struct ListingWalk {
  std::string_view folder;
  const std::function<void(ListedFile&)>& visit;
  const std::function<bool(std::string_view)>& enter;
  std::string relative;

  [[noreturn]] void fail(const char* what, int error) const {
    std::string shown(folder);
    if (!relative.empty()) shown += "/" + relative;
    throw fs::filesystem_error(what, fs::path(shown), std::error_code(error, std::generic_category()));
  }

  // Takes ownership of `fd`.
  void list(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // After a failed fdopendir the descriptor still belongs to this method and must be closed by
      // hand; errno is saved because close may change it.
      const int error = errno;
      ::close(fd);
      fail("directory iterator cannot open directory", error);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    const int at = ::dirfd(dir);
    while (true) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared on every turn because the visitor or a nested listing may have left a value in
      // it.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) fail("directory iterator cannot advance", errno);
        return;
      }
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      // `mark` is the length to return to: in folder "a" it is 1, the entry makes "a/b.pak", and
      // the resize restores "a" for the next one. At the top it is 0 and no slash is added.
      const auto mark = relative.size();
      if (mark != 0) relative.push_back('/');
      relative.append(name);
      one(at, name, entry->d_type);
      relative.resize(mark);
    }
  }

  void one(int at, const char* name, unsigned char type) {
    std::optional<FileFacts> facts;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      // The kind is not known from the entry: one status read tells it and gives the facts. A link
      // counts as what it points to, but a link to a folder is not entered.
      struct statx st {};
      // Preset for an entry already known to be a link: the first read is skipped and the link
      // branch taken. For an unknown type the read overwrites it.
      st.stx_mode = S_IFLNK;
      if (type == DT_UNKNOWN &&
          ::statx(at, name, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, kFactsMask | STATX_TYPE, &st) != 0) {
        fail("cannot read the status of", errno);
      }
      if (S_ISLNK(st.stx_mode)) {
        if (::statx(at, name, AT_STATX_SYNC_AS_STAT, kFactsMask | STATX_TYPE, &st) != 0) {
          if (errno == ENOENT || errno == ENOTDIR) return;  // a dangling link is no file
          fail("cannot read the status of", errno);
        }
        if (!S_ISREG(st.stx_mode)) return;
      } else if (S_ISDIR(st.stx_mode)) {
        type = DT_DIR;
      } else if (!S_ISREG(st.stx_mode)) {
        return;
      }
      if (type != DT_DIR) facts = factsOf(st);
    } else if (type != DT_REG && type != DT_DIR) {
      return;
    }
    if (type == DT_DIR) {
      // An empty `enter` admits every folder. A refused folder is not opened, so nothing below it
      // is visited; the top folder itself is never asked about.
      if (enter && !enter(relative)) return;
      // O_NOFOLLOW makes the open fail if the entry has become a link since its type was read,
      // which keeps linked folders out.
      const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) fail("directory iterator cannot open directory", errno);
      list(fd);
      return;
    }
    ListedFile file;
    file.folder_ = folder;
    file.relative_ = relative;
    file.directory_ = at;
    file.name_ = name;
    file.facts_ = facts;
    visit(file);
  }
};

// Files arrive in the order the directories yield them, not sorted. Unlike the folders below it,
// the top folder may itself be a link, as it is opened without O_NOFOLLOW.
void ForEachFileBelow(const std::string& folder, const std::function<void(ListedFile&)>& visit,
                      const std::function<bool(std::string_view)>& enter) {
  ListingWalk walk{folder, visit, enter, {}};
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) walk.fail("directory iterator cannot open directory", errno);
  walk.list(fd);
}

// Reads in pieces of 4096 bytes, so memory use does not grow with the file. The descriptor and the
// hash context have no owner object, so an exit added after they are made has to release both by
// hand.
std::string Sha256OfFile(const std::string& fullPath) {
  const int fd = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOException("Could not open '" + fullPath + "': " + std::strerror(errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buffer[4096];
  while (true) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      EVP_MD_CTX_free(ctx);
      ::close(fd);
      throw IOException("Could not read '" + fullPath + "': " + std::strerror(error));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  return hex(digest, size);
}

// ---- remote-file documents ----

std::optional<RemoteFilesDocument> RemoteFilesDocument::Parse(std::string_view utf8) {
  const auto document = Core::JsonDocument::parse(utf8);
  const auto root = document.root();
  if (root.isNull()) return std::nullopt;
  if (!root.isObject()) throw WebJsonException("The JSON value could not be converted: expected an object.");
  RemoteFilesDocument result;
  try {
    for (const auto m : root.members()) {
      // Names match in any letter case and others are ignored. If the name occurs twice the last
      // one counts, so a later null clears an earlier list.
      if (!WebJsonDetail::namesEqualIgnoreCase(m.name(), "RemoteFiles")) continue;
      if (m.isNull()) {
        result.RemoteFiles.reset();
        continue;
      }
      if (!m.isArray()) throw WebJsonException("The JSON value could not be converted: expected an array.");
      std::vector<std::optional<RemoteFileEntry>> entries;
      for (const auto e : m.elements()) {
        if (e.isNull()) {
          // A null entry keeps its place as an empty optional rather than being dropped;
          // MapRemoteFile then refuses it with an error.
          entries.emplace_back();
          continue;
        }
        if (!e.isObject()) throw WebJsonException("The JSON value could not be converted: expected an object.");
        RemoteFileEntry entry;
        for (const auto f : e.members()) {
          const auto name = f.name();
          if (WebJsonDetail::namesEqualIgnoreCase(name, "Path")) {
            entry.Path = optionalText(f);
          } else if (WebJsonDetail::namesEqualIgnoreCase(name, "Url")) {
            entry.Url = optionalText(f);
          } else if (WebJsonDetail::namesEqualIgnoreCase(name, "Sha256")) {
            entry.Sha256 = optionalText(f);
          } else if (WebJsonDetail::namesEqualIgnoreCase(name, "Size")) {
            if (f.isNull()) {
              entry.Size.reset();
            } else if (!f.isNumber()) {
              throw WebJsonException("The JSON value could not be converted: expected a number.");
            } else {
              entry.Size = f.getInt64();
            }
          }
        }
        entries.emplace_back(std::move(entry));
      }
      result.RemoteFiles = std::move(entries);
    }
  } catch (const WebJsonException&) {
    throw;
  } catch (const std::exception& e) {
    throw WebJsonException(e.what());
  }
  return result;
}

// ---- the file hash cache ----

bool FileHashCache::ParseFile(std::string_view utf8, const std::function<void(std::string_view, Entry&&)>& add) {
  // The tolerant reader: it takes any spacing, property order and letter case of the property
  // names. It returns false for a JSON null, with nothing added. A throw halfway leaves earlier
  // entries already handed to `add`, so the caller has to discard them.
  const auto document = Core::JsonDocument::parse(utf8);
  const auto root = document.root();
  if (root.isNull()) return false;
  if (!root.isObject()) throw WebJsonException("The JSON value could not be converted: expected an object.");
  try {
    for (const auto m : root.members()) {
      Entry entry;
      if (!m.isObject()) throw WebJsonException("The JSON value could not be converted: expected an object.");
      for (const auto f : m.members()) {
        if (WebJsonDetail::namesEqualIgnoreCase(f.name(), "Size")) {
          if (!f.isNumber()) throw WebJsonException("The JSON value could not be converted: expected a number.");
          entry.Size = f.getInt64();
        } else if (WebJsonDetail::namesEqualIgnoreCase(f.name(), "LastWriteTicks")) {
          if (!f.isNumber()) throw WebJsonException("The JSON value could not be converted: expected a number.");
          entry.LastWriteTicks = f.getInt64();
        } else if (WebJsonDetail::namesEqualIgnoreCase(f.name(), "Sha256")) {
          // A null digest becomes an empty one, which isLowerHexDigest refuses in Digest, so the
          // file is read again.
          entry.Sha256 = optionalText(f).value_or("");
        }
      }
      add(m.name(), std::move(entry));
    }
  } catch (const WebJsonException&) {
    throw;
  } catch (const std::exception& e) {
    throw WebJsonException(e.what());
  }
  return true;
}

// Fast path for one compact layout: no spaces, fixed property order, no escapes. False means only
// that the text has another form, not that it is broken, and entries may have been added by then.
// Even a trailing newline gives false.
bool FileHashCache::ParseWrittenForm(std::string_view text, const std::function<void(std::string_view, Entry&&)>& add) {
  std::size_t at = 0;
  const auto literal = [&](std::string_view expected) {
    if (text.substr(at, expected.size()) != expected) return false;
    at += expected.size();
    return true;
  };
  const auto string = [&](std::string_view& value) {
    if (!literal("\"")) return false;
    const auto start = at;
    for (; at < text.size() && text[at] != '"'; ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      // An escape, a control character or a non-ASCII byte leaves the text to the full parser, so
      // `value` can be a plain view with nothing to decode.
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    if (at == text.size()) return false;
    value = text.substr(start, at - start);
    ++at;
    return true;
  };
  const auto integer = [&](std::int64_t& value) {
    const bool negative = literal("-");
    const auto start = at;
    std::uint64_t magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // The sum is unsigned, so a long run of digits wraps harmlessly until the length check
      // rejects it. The largest number accepted, 18 nines, fits in int64_t, and ticks such as
      // 638,000,000,000,000,000 have just 18 digits.
      magnitude = magnitude * 10 + static_cast<unsigned>(text[at] - '0');
    }
    const auto digits = at - start;
    // No leading zero, and few enough digits that no overflow can happen.
    if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) return false;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  };
  if (!literal("{")) return false;
  if (literal("}")) return at == text.size();
  while (true) {
    std::string_view path;
    std::string_view digest;
    Entry entry;
    if (!string(path) || !literal(":{\"Size\":") || !integer(entry.Size) || !literal(",\"LastWriteTicks\":") ||
        !integer(entry.LastWriteTicks) || !literal(",\"Sha256\":") || !string(digest) || !literal("}")) {
      return false;
    }
    entry.Sha256 = digest;
    add(path, std::move(entry));
    if (literal(",")) continue;
    return literal("}") && at == text.size();
  }
}

FileHashCache FileHashCache::Load(fs::path cacheFile, Core::Logger logger) {
  FileHashCache cache;
  cache.file_ = std::move(cacheFile);
  cache.logger_ = std::move(logger);
  std::error_code ec;
  // A missing file is no error and gives an empty cache without a warning. Only a denied look-up
  // throws; other errors from exists count as a missing file.
  if (!fs::exists(cache.file_, ec)) {
    if (ec && permissionDenied(ec.value())) throw AccessDeniedException("Access to the path '" + cache.file_.string() + "' is denied.");
    return cache;
  }
  try {
    const auto file = readCacheFile(cache.file_);
    const auto text = file.view();
    Table entries;
    entries.reserve(text.size() / 128);  // an entry takes about 150 bytes
    const auto add = [&](std::string_view path, Entry&& entry) {
      // A path written twice: the last one counts.
      auto& slot = entries[std::string(path)];
      slot.entry = std::move(entry);
      slot.loaded = true;
    };
    bool held = true;
    if (!ParseWrittenForm(text, add)) {
      // ParseWrittenForm may have added entries before it gave up, so the table is emptied before
      // the full parser fills it again.
      entries.clear();
      held = ParseFile(text, add);
    }
    if (held) {
      cache.entries_ = std::move(entries);
      cache.loadedCount_ = cache.entries_.size();
      cache.loadedFromFile_ = true;
    }
  } catch (const AccessDeniedException&) {
    throw;
  } catch (const std::exception& e) {
    cache.entries_.clear();
    cache.loadedCount_ = 0;
    cache.loadedFromFile_ = false;
    cache.logger_.warning(e, "Could not read the file hash cache {CacheFile}, rehashing everything", cache.file_.string());
  }
  return cache;
}

// The reference leads into the table, and a later call for the same path may overwrite what it
// shows. `facts` are taken before the file is hashed here, so a write in between normally shows as
// a different size or time at the next comparison.
const FileHashCache::Entry& FileHashCache::Digest(const std::string& fullPath, const FileFacts& facts) {
  // used_ keeps the addresses of table items, so they must stay in place as the table grows, and
  // none may be erased while used_ refers to it.
  auto& item = *entries_.try_emplace(fullPath).first;
  auto& slot = item.second;
  if (!slot.used) used_.push_back(&item);
  const bool firstUse = !slot.used;
  slot.used = true;
  // An entry from the file, or one this rebuild made, whose size and write time still hold.
  // A damaged entry whose digest is no digest is made again rather than offered to clients.
  if ((slot.loaded || !firstUse) && slot.entry.Size == facts.Size && slot.entry.LastWriteTicks == facts.LastWriteTicks &&
      isLowerHexDigest(slot.entry.Sha256)) {
    if (slot.loaded && firstUse) ++loadedUsed_;
    return slot.entry;
  }
  // Takes back the count made when the loaded entry was first reused, as the file has changed
  // since; otherwise Save could take the cache file for up to date.
  if (slot.loaded && !firstUse) --loadedUsed_;
  slot.entry = {facts.Size, facts.LastWriteTicks, Sha256OfFile(fullPath)};
  slot.loaded = false;
  ++filesRead_;
  return slot.entry;
}

// With 3 entries loaded, reusing all 3 and no others writes nothing. If one file is gone and a new
// one came, used_ holds 3 but loadedUsed_ is 2, so the cache is written again without the stale
// entry.
void FileHashCache::Save() {
  // Nothing to write when the file already holds exactly the entries used.
  if (loadedFromFile_ && used_.size() == loadedCount_ && loadedUsed_ == loadedCount_) return;
  Core::JsonWriter w(Core::JsonWriterOptions{false, WebJsonOptions::Context().Escaping, 1000});
  w.writeStartObject();
  for (const auto* item : used_) {
    const auto& entry = item->second.entry;
    w.writeStartObject(item->first);
    w.writeNumber("Size", entry.Size);
    w.writeNumber("LastWriteTicks", entry.LastWriteTicks);
    w.writeString("Sha256", entry.Sha256);
    w.writeEndObject();
  }
  w.writeEndObject();
  const auto text = w.take();
  try {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) {
      if (permissionDenied(ec.value())) throw AccessDeniedException("Access to the path '" + file_.parent_path().string() + "' is denied.");
      throw IOException(ec.message());
    }
    // The temporary file lies beside the target, so the rename stays within one folder and
    // replaces the old cache in one step; a failed write leaves the old one untouched.
    const auto temp = file_.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) {
        if (permissionDenied(errno)) throw AccessDeniedException("Access to the path '" + file_.string() + "' is denied.");
        throw IOException("Could not write '" + temp + "'.");
      }
      out << text;
      // Flushing here brings out errors of text still buffered, before the rename can put an
      // incomplete file in place.
      if (!out.flush()) throw IOException("Could not write '" + temp + "'.");
    }
    fs::rename(temp, file_, ec);
    if (ec) throw IOException(ec.message());
  } catch (const AccessDeniedException&) {
    throw;
  } catch (const std::exception& e) {
    logger_.warning(e, "Could not write the file hash cache {CacheFile}", file_.string());
  }
}

// ---- the builder ----

namespace ContentPackageBuilder {

// The extension runs from the last dot of the last segment, so "v1.2/readme" has none and counts
// as compressible, while "a.tar.GZ" gives ".GZ" and does not.
bool IsCompressible(std::string_view path) {
  static constexpr std::array<std::string_view, 26> kStored = {
      ".pak", ".ucas", ".utoc", ".zip", ".7z",  ".rar",  ".gz",  ".br",  ".zst",  ".xz",  ".cab", ".png", ".jpg",
      ".jpeg", ".webp", ".gif", ".ktx2", ".ogg", ".mp3", ".opus", ".wem", ".bnk", ".mp4", ".webm", ".bk2", ".usm"};
  const auto slash = path.rfind('/');
  const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return true;
  const auto extension = segment.substr(dot);
  for (const auto stored : kStored) {
    if (equalsIgnoreCase(extension, stored)) return false;
  }
  return true;
}

// Each file adds its digest, size and path, parted by spaces and closed by a newline. Order
// counts, so the files must be sorted first. URLs do not enter, nor does whether a local copy
// exists, so a remote file that gains a matching local copy under the same path keeps the package
// hash.
std::string HashPackage(const std::vector<ContentFile>& files) {
  std::string text;
  std::size_t size = 0;
  for (const auto& f : files) size += f.Sha256.size() + f.Path.size() + 24;
  text.reserve(size);
  for (const auto& f : files) {
    text += f.Sha256;
    text += ' ';
    text += std::to_string(f.Size);
    text += ' ';
    text += f.Path;
    text += '\n';
  }
  return Sha256Hex(text);
}

MappedRemoteFile MapRemoteFile(const std::optional<RemoteFileEntry>& entry,
                               const std::function<std::string(const std::string&)>& map) {
  if (!entry) throw ContentPackageException("remote file: the entry is null");
  std::string normalized;
  std::string error;
  if (!ContentPaths::TryNormalize(entry->Path, normalized, error)) throw ContentPackageException("remote file: " + error);
  const auto& written = *entry->Path;
  if (!ContentPaths::IsRemoteUrl(entry->Url)) {
    throw ContentPackageException("remote file '" + written + "' needs an absolute http or https url");
  }
  if (!ContentPaths::IsSha256(entry->Sha256)) {
    throw ContentPackageException("remote file '" + written + "' needs a sha256 of 64 hex digits");
  }
  if (!entry->Size || *entry->Size < 0) throw ContentPackageException("remote file '" + written + "' needs a non-negative size");
  // Lower case makes the digest equal in text to those from `hex`, which BuildAsync compares it
  // with; an upper-case one would otherwise count as a mismatch.
  return {map(normalized), *entry->Url, lower(*entry->Sha256), *entry->Size};
}

BuiltPackage BuildAsync(const std::string& kind, const std::string& id, const std::vector<LocalContentFile>& locals,
                        const std::vector<MappedRemoteFile>& remotes, FileHashCache& cache) {
  // Paths compare without case: the clients' file system would merge them.
  std::unordered_map<std::string_view, std::size_t, PackagePathHash, PackagePathEqual> localIndex;
  // The keys are views into `locals` and `remotes`, and remoteIndex points at elements of
  // `remotes`, so neither vector may change during the build.
  localIndex.reserve(locals.size());
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const auto [it, added] = localIndex.emplace(locals[i].Path, i);
    if (!added) {
      throw ContentPackageException("'" + locals[i].Path + "' and '" + locals[it->second].Path +
                                    "' are the same file on Windows");
    }
  }
  std::unordered_map<std::string_view, const MappedRemoteFile*, PackagePathHash, PackagePathEqual> remoteIndex;
  for (const auto& r : remotes) {
    if (!remoteIndex.emplace(r.Path, &r).second) throw ContentPackageException("remote file '" + r.Path + "' is listed twice");
  }
  BuiltPackage built;
  auto& files = built.Package.Files;
  files.reserve(locals.size() + remotes.size());
  for (const auto& local : locals) {
    // Points at memoryDigest or into the cache's own entry, which spares a copy. It is used up
    // within this turn, before another Digest call could change that entry.
    const std::string* digest = nullptr;
    std::string memoryDigest;
    std::int64_t size = 0;
    BlobSource source;
    source.Compressible = IsCompressible(local.Path);
    if (local.Bytes) {
      memoryDigest = Sha256Hex(*local.Bytes);
      digest = &memoryDigest;
      size = static_cast<std::int64_t>(local.Bytes->size());
      source.Bytes = local.Bytes;
    } else {
      // The length is the one the digest was made at (or checked against, for a cached one).
      const auto& used = local.Facts ? cache.Digest(*local.FullPath, *local.Facts) : cache.Digest(*local.FullPath);
      digest = &used.Sha256;
      size = used.Size;
      source.FullPath = local.FullPath;
      source.Size = size;
      source.LastWriteTicks = used.LastWriteTicks;
    }
    std::optional<std::vector<std::string>> urls;
    if (!remoteIndex.empty()) {
      const auto remote = remoteIndex.find(local.Path);
      if (remote != remoteIndex.end()) {
        const auto* r = remote->second;
        // The file is listed once, with the local digest and the remote url together, so both
        // sources must hold the same bytes.
        if (r->Sha256 != *digest || r->Size != size) {
          throw ContentPackageException("the local copy of remote file '" + r->Path + "' does not match its sha256 and size");
        }
        urls = std::vector<std::string>{r->Url};
        // Erasing marks the entry as handled, so the loop over `remotes` below does not list it
        // again. `r` points into `remotes`, not into the index, and stays usable.
        remoteIndex.erase(remote);
      }
    }
    files.push_back({local.Path, size, *digest, true, std::move(urls)});
    // Of several files with one content, the first supplies the blob.
    built.Blobs.try_emplace(*digest, std::move(source));
  }
  for (const auto& r : remotes) {
    const auto it = remoteIndex.find(r.Path);
    if (it == remoteIndex.end() || it->second != &r) continue;
    // What is left has no local copy: it is listed with its url alone and gets no blob.
    files.push_back({r.Path, r.Size, r.Sha256, false, std::vector<std::string>{r.Url}});
  }
  // Ordinal order of the paths; the UTF-16 and UTF-8 orders agree outside surrogate pairs.
  std::stable_sort(files.begin(), files.end(), [](const ContentFile& a, const ContentFile& b) { return a.Path < b.Path; });
  built.Package.Kind = kind;
  built.Package.Id = id;
  // Comes after the sort, so the same files give the same hash in whatever order they were passed
  // in. `files` refers to the package's own list, which is therefore sorted too.
  built.Package.Hash = HashPackage(files);
  return built;
}

}  // namespace ContentPackageBuilder

}  // namespace Halyard::Web
