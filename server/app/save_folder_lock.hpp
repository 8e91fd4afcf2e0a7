// One server per save folder: a second server started on the same folder would load the same world
// and write the same slots over the first one's. The lock is an exclusive lock on a file in the
// folder, held for the life of the object; the kernel drops it when the process ends, however it
// ends, so a lock file left behind by a killed server never keeps the next one out.
#pragma once

#include <filesystem>
#include <string_view>

namespace Halyard::Relay {

class SaveFolderLock {
 public:
  static constexpr std::string_view kFileName = "server.lock";

  // Creates the folder when it is missing and takes the lock, writing this process's id into the
  // file. Raises InvalidOperationException naming the folder and the holder's process id when
  // another process holds it, IOException when the file cannot be made.
  explicit SaveFolderLock(const std::filesystem::path& folder);
  ~SaveFolderLock();
  SaveFolderLock(const SaveFolderLock&) = delete;
  SaveFolderLock& operator=(const SaveFolderLock&) = delete;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
  int fd_ = -1;
};

}  // namespace Halyard::Relay
