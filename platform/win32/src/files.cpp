// Files and the working directory in the sandbox. Paths are Windows paths made absolute against a
// virtual working directory; "..", "." and forward slashes are resolved as Windows does, and ".."
// never climbs above a drive's root, so no name leaves the sandbox. Share modes are enforced
// between the stand-in's own open handles (assumption: other processes do not hold the files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "handles.h"
#include "hly/standin/win32.h"
#include "hly/text.h"
#include "internal.h"

namespace hly::standin::win32 {

namespace {

struct FileObject;

struct State {
  std::mutex lock;
  std::u16string cwd;  // empty: the main module's folder
  std::set<FileObject*> open;
};
State& S() {
  static State* s = new State;
  return *s;
}

struct FileObject : detail::Object {
  int fd = -1;
  std::string host;
  DWORD access = 0;
  DWORD share = 0;
  ~FileObject() override {
    {
      std::lock_guard lock(S().lock);
      S().open.erase(this);
    }
    if (fd >= 0) ::close(fd);
  }
};

bool Readable(DWORD access) { return (access & GENERIC_READ) != 0; }
bool Writable(DWORD access) { return (access & GENERIC_WRITE) != 0; }

// Whether an open with (access, share) conflicts with the handles already open on `host`.
bool ShareConflict(const std::string& host, DWORD access, DWORD share) {
  for (FileObject* f : S().open) {
    if (f->host != host) continue;
    if ((Readable(access) && (f->share & FILE_SHARE_READ) == 0) ||
        (Writable(access) && (f->share & FILE_SHARE_WRITE) == 0) ||
        (Readable(f->access) && (share & FILE_SHARE_READ) == 0) ||
        (Writable(f->access) && (share & FILE_SHARE_WRITE) == 0)) {
      return true;
    }
  }
  return false;
}
bool DeleteConflict(const std::string& host) {
  for (FileObject* f : S().open) {
    if (f->host == host && (f->share & FILE_SHARE_DELETE) == 0) return true;
  }
  return false;
}

DWORD ErrorOf(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    default: return ERROR_INVALID_PARAMETER;
  }
}

bool ParentExists(const std::string& host) {
  const std::size_t slash = host.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  struct stat st {};
  return ::stat(host.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Host path of a name, with the Windows error for a name that cannot be mapped or whose folder
// is missing.
bool MapName(LPCWSTR name, std::string* host) {
  *host = name != nullptr ? HostPath(name) : std::string();
  if (host->empty()) {
    SetLastError(name == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

std::u16string WorkingDirectory() {
  {
    std::lock_guard lock(S().lock);
    if (!S().cwd.empty()) return S().cwd;
  }
  WCHAR exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::u16string_view path(exe, n > 0 && n < MAX_PATH ? n : 0);
  const std::size_t slash = path.find_last_of(u'\\');
  if (path.size() < 3 || path[1] != u':' || slash == std::u16string_view::npos) return u"C:\\";
  return std::u16string(path.substr(0, slash == 2 ? 3 : slash));
}

DWORD CopyOut(const std::u16string& text, DWORD size, LPWSTR buffer) {
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  text.copy(buffer, text.size());
  buffer[text.size()] = u'\0';
  return static_cast<DWORD>(text.size());
}

}  // namespace

void SetWorkingDirectory(std::u16string windowsPath) {
  std::lock_guard lock(S().lock);
  S().cwd = std::move(windowsPath);
}

namespace detail {
std::u16string FullPath(std::u16string_view path) {
  std::u16string p(path);
  for (char16_t& c : p) {
    if (c == u'/') c = u'\\';
  }
  std::u16string drive;
  std::u16string_view rest;
  if (p.size() >= 2 && p[1] == u':') {
    if (p.size() > 2 && p[2] != u'\\') return {};  // drive-relative names are not modelled
    drive = p.substr(0, 2);
    rest = std::u16string_view(p).substr(2);
  } else if (p.rfind(u"\\\\", 0) == 0) {
    return {};  // UNC names are not modelled
  } else {
    const std::u16string cwd = WorkingDirectory();
    drive = cwd.substr(0, 2);
    if (!p.empty() && p[0] == u'\\') {
      rest = p;
    } else {
      p = cwd.substr(2) + u"\\" + p;
      rest = p;
    }
  }
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(u'\\', start);
    if (end == std::u16string_view::npos) end = rest.size();
    const std::u16string_view part = rest.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::u16string out = drive;
  if (drive[0] >= u'a' && drive[0] <= u'z') out[0] = static_cast<char16_t>(drive[0] - 32);
  if (parts.empty()) return out + u"\\";
  for (auto part : parts) {
    out += u'\\';
    out += part;
  }
  return out;
}
}  // namespace detail

}  // namespace hly::standin::win32

using namespace hly::standin::win32;

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* attributes, DWORD disposition, DWORD flags,
                          HANDLE templateFile) {
  if (attributes != nullptr || templateFile != nullptr || (access & ~(GENERIC_READ | GENERIC_WRITE)) != 0 ||
      disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (flags & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) != 0) {
    // Only plain synchronous files with generic access are modelled.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string host;
  if (!MapName(name, &host)) return INVALID_HANDLE_VALUE;
  if (disposition == TRUNCATE_EXISTING && !Writable(access)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard lock(S().lock);
  struct stat st {};
  const bool exists = ::stat(host.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!exists && !ParentExists(host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (!exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (exists && ShareConflict(host, access, share)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  int mode = Readable(access) && Writable(access) ? O_RDWR : Writable(access) ? O_WRONLY : O_RDONLY;
  if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
    // Truncation needs a writable descriptor even when the handle only reads.
    if (mode == O_RDONLY) mode = O_RDWR;
    mode |= O_TRUNC;
  }
  if (disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING) mode |= O_CREAT;
  if (disposition == CREATE_NEW) mode |= O_EXCL;
  const int fd = ::open(host.c_str(), mode | O_CLOEXEC, 0644);
  if (fd < 0) {
    SetLastError(ErrorOf(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  file->host = host;
  file->access = access;
  file->share = share;
  S().open.insert(file.get());
  SetLastError(exists && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  const DWORD error = GetLastError();
  HANDLE handle = detail::Insert(std::move(file));
  SetLastError(error);
  return handle;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD bytes, LPDWORD read, void* overlapped) {
  auto file = detail::Find<FileObject>(handle);
  if (read != nullptr) *read = 0;
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped != nullptr || read == nullptr || (buffer == nullptr && bytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Readable(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  while (done < bytes) {
    const ssize_t n = ::read(file->fd, static_cast<char*>(buffer) + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ErrorOf(errno));
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with fewer bytes
    done += static_cast<DWORD>(n);
  }
  *read = done;
  return TRUE;
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes, LPDWORD written, void* overlapped) {
  auto file = detail::Find<FileObject>(handle);
  if (written != nullptr) *written = 0;
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped != nullptr || written == nullptr || (buffer == nullptr && bytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Writable(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD done = 0;
  while (done < bytes) {
    const ssize_t n = ::write(file->fd, static_cast<const char*>(buffer) + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(errno == ENOSPC ? 112 /* ERROR_DISK_FULL */ : ErrorOf(errno));
      *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  *written = done;
  return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE handle) {
  auto file = detail::Find<FileObject>(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!Writable(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return ::fdatasync(file->fd) == 0 ? TRUE : (SetLastError(ErrorOf(errno)), FALSE);
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
  auto file = detail::Find<FileObject>(handle);
  struct stat st {};
  if (file == nullptr || ::fstat(file->fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size->QuadPart = st.st_size;
  return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  auto file = detail::Find<FileObject>(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const off_t at = ::lseek(file->fd, distance.QuadPart, whence);
  if (at < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  if (newPosition != nullptr) newPosition->QuadPart = at;
  return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE handle) {
  auto file = detail::Find<FileObject>(handle);
  if (file == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!Writable(file->access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
  return at >= 0 && ::ftruncate(file->fd, at) == 0 ? TRUE : (SetLastError(ErrorOf(errno)), FALSE);
}

BOOL WINAPI DeleteFileW(LPCWSTR name) {
  std::string host;
  if (!MapName(name, &host)) return FALSE;
  std::lock_guard lock(S().lock);
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    SetLastError(ParentExists(host) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DeleteConflict(host)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return ::unlink(host.c_str()) == 0 ? TRUE : (SetLastError(ErrorOf(errno)), FALSE);
}

// Byte for byte, replacing a target file unless asked not to; open handles of the stand-in that
// share neither reading (source) nor writing (target) refuse the copy.
BOOL WINAPI CopyFileW(LPCWSTR existing, LPCWSTR copy, BOOL failIfExists) {
  std::string source, target;
  if (!MapName(existing, &source) || !MapName(copy, &target)) return FALSE;
  std::lock_guard lock(S().lock);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    SetLastError(ParentExists(source) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat existingTarget {};
  const bool targetExists = ::stat(target.c_str(), &existingTarget) == 0;
  if (S_ISDIR(st.st_mode) || (targetExists && S_ISDIR(existingTarget.st_mode))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (targetExists && failIfExists) {
    SetLastError(ERROR_FILE_EXISTS);
    return FALSE;
  }
  if (!ParentExists(target)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  for (FileObject* f : S().open) {
    if ((f->host == source && (f->share & FILE_SHARE_READ) == 0) ||
        (f->host == target && (f->share & FILE_SHARE_WRITE) == 0)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
  }
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    SetLastError(ErrorOf(errno));
    return FALSE;
  }
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    SetLastError(ErrorOf(errno));
    ::close(in);
    return FALSE;
  }
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 || ::write(out, buffer, static_cast<std::size_t>(got)) != got) {
      ok = false;
      break;
    }
  }
  const int error = errno;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    SetLastError(ErrorOf(error));
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  std::string source, target;
  if (!MapName(from, &source) || !MapName(to, &target)) return FALSE;
  if ((flags & ~static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(S().lock);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    SetLastError(ParentExists(source) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat existing {};
  const bool targetExists = ::stat(target.c_str(), &existing) == 0;
  if (targetExists && ((flags & MOVEFILE_REPLACE_EXISTING) == 0 || S_ISDIR(existing.st_mode))) {
    SetLastError(S_ISDIR(existing.st_mode) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (!ParentExists(target)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (DeleteConflict(source) || (targetExists && DeleteConflict(target))) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    SetLastError(ErrorOf(errno));
    return FALSE;
  }
  for (FileObject* f : S().open) {
    if (f->host == source) f->host = target;
  }
  return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR name, void* attributes) {
  std::string host;
  if (attributes != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!MapName(name, &host)) return FALSE;
  if (!ParentExists(host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return ::mkdir(host.c_str(), 0755) == 0 ? TRUE : (SetLastError(ErrorOf(errno)), FALSE);
}

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return CopyOut(WorkingDirectory(), size, buffer); }

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string full = detail::FullPath(name);
  const std::string host = full.empty() ? std::string() : HostPath(full);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  SetWorkingDirectory(full);
  return TRUE;
}

DWORD WINAPI GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  const std::u16string full = name != nullptr ? detail::FullPath(name) : std::u16string();
  if (full.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const DWORD n = CopyOut(full, size, buffer);
  if (filePart != nullptr) {
    const std::size_t slash = full.find_last_of(u'\\');
    *filePart = n < size && slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  return n;
}

}  // extern "C"
