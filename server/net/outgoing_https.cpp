/*
 * Performs one blocking HTTP exchange per call on libcurl, with fresh easy and multi handles each
 * time. Send turns the request into curl options, then drives the transfer in a loop that also
 * watches the stop token, while curl hands header lines and body pieces to callbacks that fill the
 * response. Once the transfer ends, its result becomes either an exception or a response completed
 * with status and length. TrySend wraps the same path and turns exceptions into text.
 */
#include "server/net/outgoing_https.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "native/errors.hpp"

namespace Halyard::Net {

namespace {

// curl_global_init must have finished before any handle is used; call_once makes concurrent first
// callers wait for it.
void ensureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Called repeatedly with pieces of the body, which are appended in order. Returning any other
// count than the one received would make curl abort the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<OutgoingResponse*>(user)->Body.append(data, size * count);
  return size * count;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Receives one header line per call, line ending included, and like onBody must return the full
// count.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = *static_cast<OutgoingResponse*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a redirect) starts over.
    response.Headers.clear();
    // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found". A
    // status line without a second space, or with nothing after it, gives an empty reason.
    const auto firstSpace = line.find(' ');
    const auto secondSpace = firstSpace == std::string_view::npos ? firstSpace : line.find(' ', firstSpace + 1);
    response.ReasonPhrase = secondSpace == std::string_view::npos ? std::string() : trim(line.substr(secondSpace + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits, so "Host: a:80" becomes "Host" and "a:80". Repeated names stay
    // separate entries in order of arrival; the blank line that ends the headers has no colon and
    // is skipped.
    response.Headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// The trust rule: curl's default (the system's certificates) plus the bundle SSL_CERT_FILE names,
// so a private certificate authority serves logins, keys and reporting alike.
CURLcode addCertFile(CURL*, void* sslContext, void*) {
  // An unset or empty variable leaves the store as curl prepared it. Loading into that store adds
  // to its certificates instead of replacing them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    X509_STORE_load_file(store, file);
  }
  return CURLE_OK;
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

OutgoingResponse Send(const OutgoingRequest& request, std::stop_token cancel) {
  // A token that has already fired ends the call before any handle is created.
  if (cancel.stop_requested()) throw OperationCanceledException();
  ensureCurlInitialized();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw IOException("Could not create an HTTP request.");
  OutgoingResponse response;
  curl_slist* raw = nullptr;
  for (const auto& [name, value] : request.Headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
  // Without this curl would announce "Expect: 100-continue" for larger bodies and wait for it.
  raw = curl_slist_append(raw, "Expect:");
  // The list is built through a raw pointer because appending returns the head anew; from here on
  // it is freed on every way out.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  char message[CURL_ERROR_SIZE] = {};

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.Url.c_str());
  if (request.Method == "HEAD") {
    // HEAD is tested first, so a body set on such a request is not sent.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "POST" || !request.Body.empty()) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying, so request.Body must stay unchanged until the
    // transfer ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    // Replaces only the method name: a PUT with a body travels as a POST labelled PUT, and a GET
    // with a body keeps the name GET.
    if (request.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  } else if (request.Method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  // The shorter limit wins: with the default 10,000 ms the connection gets 5,000 ms, with a
  // Timeout of 2,000 ms it gets 2,000 ms.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(kConnectTimeout, request.Timeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.Timeout.count()));
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &addCertFile);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.FollowRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_multi_add_handle(multi.get(), c);

  // The multi interface lets the wait end every 50 ms to look at the stop token.
  int running = 1;
  for (;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    // Checked before the stop token, so an exchange that finishes in the same pass is still
    // returned.
    if (running == 0) break;
    if (cancel.stop_requested()) {
      // The easy handle has to leave the multi handle before either is cleaned up during
      // unwinding.
      curl_multi_remove_handle(multi.get(), c);
      throw OperationCanceledException();
    }
    // Returns sooner when a socket has activity, so 50 ms is the longest idle wait, not a fixed
    // delay.
    curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  // The message belongs to the multi handle and is invalid once the easy handle is removed, so the
  // result is copied out first.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), c);
  if (result == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutException(fmt::format("The request was canceled due to the configured HttpClient.Timeout of {} seconds elapsing.",
                                       static_cast<double>(request.Timeout.count()) / 1000.0));
  // The buffer holds curl's detailed text when there is any; otherwise the general text for the
  // code is used.
  if (result != CURLE_OK) throw IOException(message[0] ? std::string(message) : std::string(curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.StatusCode = static_cast<int>(status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) response.ContentLength = length;
  return response;
}

// Cancellation and time-outs come back as text too, so a caller that must tell them apart needs
// Send.
std::optional<OutgoingResponse> TrySend(const OutgoingRequest& request, std::stop_token cancel, std::string* error) {
  try {
    return Send(request, std::move(cancel));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace Halyard::Net
