#include "server/web/content/remote_file_checker.hpp"

#include <curl/curl.h>

namespace Halyard::Web {

namespace {

int abortWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

void RemoteFileChecker::Start(ContentIndex index) {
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
        CURL* curl = curl_easy_init();
        if (!curl) return;
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abortWhenStopped);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
        const auto rc = curl_easy_perform(curl);
        if (rc != CURLE_OK) {
          if (!stop.stop_requested()) {
            const std::string reason = error[0] ? error : curl_easy_strerror(rc);
            logger_.warning("Could not reach remote file {Path} of {Id} at {Url}: {Reason}", file.Path, package.Id, url, reason);
          }
        } else {
          long status = 0;
          curl_off_t length = -1;
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
          curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
          if (status < 200 || status > 299) {
            logger_.warning("Remote file {Path} of {Id} answers {Status} at {Url}", file.Path, package.Id,
                            static_cast<std::int32_t>(status), url);
          } else if (length >= 0 && static_cast<std::int64_t>(length) != file.Size) {
            logger_.warning("Remote file {Path} of {Id} is {Length} bytes at {Url}, but its entry says {Size}", file.Path,
                            package.Id, static_cast<std::int64_t>(length), url, file.Size);
          }
        }
        curl_easy_cleanup(curl);
      }
    }
  }
}

}  // namespace Halyard::Web
