/*
 * Sends a HEAD request to each URL listed for the files of a content index and logs a warning
 * where the answer does not fit the entry. Start hands the index to a background thread, which
 * walks it package by package; Stop sets the stop token and joins. The walk reads that token
 * before each request and also passes it to the request in flight.
 */
#include "server/web/content/remote_file_checker.hpp"

#include "server/net/outgoing_https.hpp"

namespace Halyard::Web {

void RemoteFileChecker::Start(ContentIndex index) {
  // The old check is ended first because assigning to thread_ would join it only after the new one
  // had begun.
  Stop();
  thread_ = std::jthread([this, index = std::move(index)](std::stop_token stop) {
    try {
      CheckAsync(index, stop);
    } catch (const std::exception&) {
      // Nothing waits for the check; the server is not affected.
    }
  });
}

void RemoteFileChecker::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void RemoteFileChecker::CheckAsync(const ContentIndex& index, std::stop_token stop) const {
  for (const auto& package : index.Packages) {
    for (const auto& file : package.Files) {
      if (!file.Urls) continue;
      for (const auto& url : *file.Urls) {
        if (stop.stop_requested()) return;
        Net::OutgoingRequest request;
        request.Method = "HEAD";
        request.Url = url;
        request.FollowRedirects = true;
        request.Timeout = timeout_;
        std::string reason;
        const auto answer = Net::TrySend(request, stop, &reason);
        if (!answer) {
          // A request cut short by Stop can also come back empty, which says nothing about the
          // URL.
          if (!stop.stop_requested())
            logger_.warning("Could not reach remote file {Path} of {Id} at {Url}: {Reason}", file.Path, package.Id, url, reason);
        } else if (answer->StatusCode < 200 || answer->StatusCode > 299) {
          logger_.warning("Remote file {Path} of {Id} answers {Status} at {Url}", file.Path, package.Id,
                          static_cast<std::int32_t>(answer->StatusCode), url);
        } else if (answer->ContentLength >= 0 && answer->ContentLength != file.Size) {
          logger_.warning("Remote file {Path} of {Id} is {Length} bytes at {Url}, but its entry says {Size}", file.Path,
                          package.Id, answer->ContentLength, url, file.Size);
        }
      }
    }
  }
}

}  // namespace Halyard::Web
