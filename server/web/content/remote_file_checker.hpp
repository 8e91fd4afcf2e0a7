// The background check of remote files: once the content index exists, a HEAD request to every URL
// it lists, one at a time, warning about an error status, a stated length other than the declared
// size, or a URL that cannot be reached. Nothing waits for it; it ends when the web host stops.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "server/core/logging/logger.hpp"
#include "server/web/content/content_package.hpp"

namespace Halyard::Web {

class RemoteFileChecker {
 public:
  explicit RemoteFileChecker(Core::Logger logger, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : logger_(std::move(logger)), timeout_(timeout) {}
  ~RemoteFileChecker() { Stop(); }

  // Runs CheckAsync on a thread of its own.
  void Start(ContentIndex index);
  // Abandons the running request and joins.
  void Stop();
  // The check itself, on the calling thread.
  void CheckAsync(const ContentIndex& index, std::stop_token stop) const;

 private:
  Core::Logger logger_;
  std::chrono::milliseconds timeout_;
  std::jthread thread_;
};

}  // namespace Halyard::Web
