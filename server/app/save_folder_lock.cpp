/*
 * Opens a file in the save folder and tries to lock it without waiting. A refused lock becomes an
 * exception naming the process id that the holder wrote into the same file; a lock that is won is
 * followed by writing this process's own id there. The open descriptor carries the lock, so it
 * stays open until the destructor.
 */
#include "server/app/save_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "native/errors.hpp"

namespace Halyard::Relay {

namespace fs = std::filesystem;

SaveFolderLock::SaveFolderLock(const fs::path& folder) {
  std::error_code ec;
  folder_ = fs::weakly_canonical(fs::absolute(folder.empty() ? fs::path(".") : folder, ec), ec);
  if (folder_.empty()) folder_ = folder;
  fs::create_directories(folder_, ec);
  const fs::path file = folder_ / kFileName;
  // O_CLOEXEC keeps a program started through exec from inheriting the descriptor, and the lock
  // with it.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    throw IOException("The save folder's lock file \"" + file.string() + "\" could not be opened: " +
                      std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Kept before pread and close, either of which may overwrite errno.
    const int error = errno;
    std::string holder;
    if (error == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
      for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) holder.push_back(text[i]);
    }
    ::close(fd_);
    // A constructor that throws runs no destructor, so the descriptor is closed by hand here.
    fd_ = -1;
    if (error != EWOULDBLOCK) {
      throw IOException("The save folder's lock file \"" + file.string() + "\" could not be locked: " +
                        std::strerror(error));
    }
    // The holder writes its id just after it takes the lock: in between there is none to name.
    throw InvalidOperationException("The save folder \"" + folder_.string() + "\" is in use by another server (" +
                                    (holder.empty() ? std::string("its process id not yet written")
                                                    : "process " + holder) +
                                    "); two servers on one save folder would write the same saves. Stop it, or "
                                    "give this server another Save:RootPath.");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied first, or a shorter id would leave the tail of a longer one behind it.
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the name in a second server's message is lost.
  }
}

SaveFolderLock::~SaveFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace Halyard::Relay
