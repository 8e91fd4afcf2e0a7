#include "server/web/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <mutex>

#include "server/web/web_application.hpp"

namespace Halyard::Web {

namespace {

std::once_flag curlInit;

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Adds the bundle SSL_CERT_FILE names to the certificates curl trusts by default.
CURLcode addCertFile(CURL*, void* sslContext, void*) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    X509_STORE_load_file(store, file);
  }
  return CURLE_OK;
}

std::optional<HttpsAnswer> perform(const std::string& url, const std::string* form, std::chrono::milliseconds timeout,
                                   std::string* error) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (error) *error = "curl could not start";
    return std::nullopt;
  }
  HttpsAnswer answer;
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.Body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &addCertFile);
  struct curl_slist* headers = nullptr;
  if (form) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.Status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (error) *error = message[0] ? std::string(message) : std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }
  return answer;
}

}  // namespace

std::optional<HttpsAnswer> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::string* error) {
  return perform(url, nullptr, timeout, error);
}

std::optional<HttpsAnswer> HttpsPostForm(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::milliseconds timeout, std::string* error) {
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    form += escapeDataString(name) + "=" + escapeDataString(value);
  }
  return perform(url, &form, timeout, error);
}

}  // namespace Halyard::Web
