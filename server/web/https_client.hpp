// Outgoing HTTPS by libcurl; also trusts the certificates of the bundle SSL_CERT_FILE names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Halyard::Web {

struct HttpsAnswer {
  long Status = 0;
  std::string Body;
};
std::optional<HttpsAnswer> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::string* error = nullptr);
std::optional<HttpsAnswer> HttpsPostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::milliseconds timeout, std::string* error = nullptr);

}  // namespace Halyard::Web
