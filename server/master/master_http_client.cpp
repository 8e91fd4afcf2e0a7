#include "server/master/master_http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

#include "native/errors.hpp"

namespace Halyard::Master {

namespace {

void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  bool statusLineSeen = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->response.Body.append(data, size * count);
  return size * count;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue, say) starts over.
    transfer.response.Headers.clear();
    const auto firstSpace = line.find(' ');
    const auto secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
    transfer.response.ReasonPhrase = secondSpace == std::string_view::npos ? std::string() : trim(line.substr(secondSpace + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer.response.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::pair<std::string, std::string> SplitBaseAddress(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto pathStart = url.find_first_of("/?#", authorityStart);
  std::string origin(url.substr(0, pathStart));
  if (pathStart == std::string_view::npos || url[pathStart] != '/') return {origin, "/"};
  const auto pathEnd = url.find_first_of("?#", pathStart);
  return {origin, std::string(url.substr(pathStart, pathEnd == std::string_view::npos ? std::string_view::npos : pathEnd - pathStart))};
}

std::string JoinBasePath(std::string_view baseAddress, std::string_view relative) {
  const auto [origin, path] = SplitBaseAddress(baseAddress);
  return path == "/" ? origin + std::string(relative) : origin + path + std::string(relative);
}

std::string ResolveAbsolutePath(std::string_view baseAddress, std::string_view absolutePath) {
  return SplitBaseAddress(baseAddress).first + std::string(absolutePath);
}

std::string_view StandardReasonPhrase(int statusCode) {
  switch (statusCode) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

CurlHttpClient::CurlHttpClient(std::string baseAddress, std::chrono::milliseconds timeout,
                               std::vector<RequestHandler> handlers)
    : base_(std::move(baseAddress)), timeout_(timeout), handlers_(std::move(handlers)) {
  ensureCurlInitialized();
}

HttpResponse CurlHttpClient::Send(HttpRequest request, std::stop_token cancel) {
  for (const auto& handler : handlers_) handler(request);
  if (cancel.stop_requested()) throw OperationCanceledException();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw IOException("Could not create an HTTP request.");
  Transfer transfer;
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.Headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // Without this curl would announce "Expect: 100-continue" for larger bodies and wait for it.
  raw = curl_slist_append(raw, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  if (request.Method == "POST" || !request.Body.empty()) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_multi_add_handle(multi.get(), c);

  // The multi interface lets the wait end every 50 ms to look at the stop token.
  int running = 1;
  for (;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if (cancel.stop_requested()) {
      curl_multi_remove_handle(multi.get(), c);
      throw OperationCanceledException();
    }
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), c);
  if (result == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutException(fmt::format("The request was canceled due to the configured HttpClient.Timeout of {} seconds elapsing.",
                                       static_cast<double>(timeout_.count()) / 1000.0));
  if (result != CURLE_OK) throw IOException(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.StatusCode = static_cast<int>(status);
  if (transfer.response.ReasonPhrase.empty())
    transfer.response.ReasonPhrase = std::string(StandardReasonPhrase(transfer.response.StatusCode));
  return std::move(transfer.response);
}

}  // namespace Halyard::Master
