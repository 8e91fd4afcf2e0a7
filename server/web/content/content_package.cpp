#include "server/web/content/content_package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/web/content/content_paths.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;

namespace {

// 0001-01-01 to 1970-01-01 in 100 ns ticks.
constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000LL;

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

FileFacts ReadFileFacts(const std::string& fullPath) {
  struct stat st {};
  if (::stat(fullPath.c_str(), &st) != 0) {
    throw IOException("Could not read '" + fullPath + "': " + std::strerror(errno));
  }
  const std::int64_t ticks = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000LL + st.st_mtim.tv_nsec / 100;
  return {static_cast<std::int64_t>(st.st_size), kUnixEpochTicks + ticks};
}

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
      if (!WebJsonDetail::namesEqualIgnoreCase(m.name(), "RemoteFiles")) continue;
      if (m.isNull()) {
        result.RemoteFiles.reset();
        continue;
      }
      if (!m.isArray()) throw WebJsonException("The JSON value could not be converted: expected an array.");
      std::vector<std::optional<RemoteFileEntry>> entries;
      for (const auto e : m.elements()) {
        if (e.isNull()) {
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

std::optional<std::map<std::string, FileHashCache::Entry>> FileHashCache::ParseFile(std::string_view utf8) {
  const auto document = Core::JsonDocument::parse(utf8);
  const auto root = document.root();
  if (root.isNull()) return std::nullopt;
  if (!root.isObject()) throw WebJsonException("The JSON value could not be converted: expected an object.");
  std::map<std::string, Entry> entries;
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
          entry.Sha256 = optionalText(f).value_or("");
        }
      }
      entries[std::string(m.name())] = std::move(entry);
    }
  } catch (const WebJsonException&) {
    throw;
  } catch (const std::exception& e) {
    throw WebJsonException(e.what());
  }
  return entries;
}

FileHashCache FileHashCache::Load(fs::path cacheFile, Core::Logger logger) {
  FileHashCache cache;
  cache.file_ = std::move(cacheFile);
  cache.logger_ = std::move(logger);
  std::error_code ec;
  if (!fs::exists(cache.file_, ec)) {
    if (ec && permissionDenied(ec.value())) throw AccessDeniedException("Access to the path '" + cache.file_.string() + "' is denied.");
    return cache;
  }
  try {
    std::ifstream in(cache.file_, std::ios::binary);
    if (!in) {
      if (permissionDenied(errno)) throw AccessDeniedException("Access to the path '" + cache.file_.string() + "' is denied.");
      throw IOException("Could not open '" + cache.file_.string() + "'.");
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (auto entries = ParseFile(text.str())) {
      cache.loaded_ = std::move(*entries);
      cache.loadedFromFile_ = true;
    }
  } catch (const AccessDeniedException&) {
    throw;
  } catch (const std::exception& e) {
    cache.loaded_.clear();
    cache.loadedFromFile_ = false;
    cache.logger_.warning(e, "Could not read the file hash cache {CacheFile}, rehashing everything", cache.file_.string());
  }
  return cache;
}

const FileHashCache::Entry& FileHashCache::Digest(const std::string& fullPath) {
  const auto facts = ReadFileFacts(fullPath);
  const auto found = loaded_.find(fullPath);
  if (found != loaded_.end() && found->second.Size == facts.Size && found->second.LastWriteTicks == facts.LastWriteTicks) {
    return used_.insert_or_assign(fullPath, found->second).first->second;
  }
  Entry entry{facts.Size, facts.LastWriteTicks, Sha256OfFile(fullPath)};
  ++filesRead_;
  return used_.insert_or_assign(fullPath, std::move(entry)).first->second;
}

void FileHashCache::Save() {
  if (loadedFromFile_ && used_ == loaded_) return;
  Core::JsonWriter w(Core::JsonWriterOptions{false, WebJsonOptions::Context().Escaping, 1000});
  w.writeStartObject();
  for (const auto& [path, entry] : used_) {
    w.writeStartObject(path);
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
    const auto temp = file_.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) {
        if (permissionDenied(errno)) throw AccessDeniedException("Access to the path '" + file_.string() + "' is denied.");
        throw IOException("Could not write '" + temp + "'.");
      }
      out << text;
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

bool IsCompressible(std::string_view path) {
  static const std::set<std::string> kStored = {".pak", ".ucas", ".utoc", ".zip", ".7z",  ".rar",  ".gz",
                                                ".br",  ".zst",  ".xz",   ".cab", ".png", ".jpg",  ".jpeg",
                                                ".webp", ".gif", ".ktx2", ".ogg", ".mp3", ".opus", ".wem",
                                                ".bnk", ".mp4",  ".webm", ".bk2", ".usm"};
  const auto slash = path.rfind('/');
  const auto segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = segment.rfind('.');
  if (dot == std::string_view::npos) return true;
  return !kStored.contains(lower(std::string(segment.substr(dot))));
}

std::string HashPackage(const std::vector<ContentFile>& files) {
  std::string text;
  for (const auto& f : files) text += f.Sha256 + " " + std::to_string(f.Size) + " " + f.Path + "\n";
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
  return {map(normalized), *entry->Url, lower(*entry->Sha256), *entry->Size};
}

BuiltPackage BuildAsync(const std::string& kind, const std::string& id, const std::vector<LocalContentFile>& locals,
                        const std::vector<MappedRemoteFile>& remotes, FileHashCache& cache) {
  // Paths compare without case: the clients' file system would merge them.
  std::map<std::string, std::size_t> localIndex;
  for (std::size_t i = 0; i < locals.size(); ++i) {
    const auto [it, added] = localIndex.emplace(lower(locals[i].Path), i);
    if (!added) {
      throw ContentPackageException("'" + locals[i].Path + "' and '" + locals[it->second].Path +
                                    "' are the same file on Windows");
    }
  }
  std::map<std::string, const MappedRemoteFile*> remoteIndex;
  std::vector<std::string> remoteOrder;
  for (const auto& r : remotes) {
    const auto key = lower(r.Path);
    if (!remoteIndex.emplace(key, &r).second) throw ContentPackageException("remote file '" + r.Path + "' is listed twice");
    remoteOrder.push_back(key);
  }
  BuiltPackage built;
  auto& files = built.Package.Files;
  for (const auto& local : locals) {
    std::string digest;
    std::int64_t size = 0;
    BlobSource source;
    source.Compressible = IsCompressible(local.Path);
    if (local.Bytes) {
      digest = Sha256Hex(*local.Bytes);
      size = static_cast<std::int64_t>(local.Bytes->size());
      source.Bytes = local.Bytes;
    } else {
      // The length is the one the digest was made at (or checked against, for a cached one).
      const auto& used = cache.Digest(*local.FullPath);
      digest = used.Sha256;
      size = used.Size;
      source.FullPath = local.FullPath;
      source.Size = size;
      source.LastWriteTicks = used.LastWriteTicks;
    }
    std::optional<std::vector<std::string>> urls;
    const auto remote = remoteIndex.find(lower(local.Path));
    if (remote != remoteIndex.end()) {
      const auto* r = remote->second;
      if (r->Sha256 != digest || r->Size != size) {
        throw ContentPackageException("the local copy of remote file '" + r->Path + "' does not match its sha256 and size");
      }
      urls = std::vector<std::string>{r->Url};
      remoteIndex.erase(remote);
    }
    files.push_back({local.Path, size, digest, true, urls});
    built.Blobs.emplace(digest, std::move(source));
  }
  for (const auto& key : remoteOrder) {
    const auto it = remoteIndex.find(key);
    if (it == remoteIndex.end()) continue;
    const auto* r = it->second;
    files.push_back({r->Path, r->Size, r->Sha256, false, std::vector<std::string>{r->Url}});
  }
  // Ordinal order of the paths; the UTF-16 and UTF-8 orders agree outside surrogate pairs.
  std::stable_sort(files.begin(), files.end(), [](const ContentFile& a, const ContentFile& b) { return a.Path < b.Path; });
  built.Package.Kind = kind;
  built.Package.Id = id;
  built.Package.Hash = HashPackage(files);
  return built;
}

}  // namespace ContentPackageBuilder

}  // namespace Halyard::Web
