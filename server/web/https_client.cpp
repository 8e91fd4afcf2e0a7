/*
 * Turns a URL, a timeout and optional form fields into one outgoing request and waits for its
 * answer. The GET and the form POST differ only in how they fill the request; both end in the same
 * helper, which does the sending and reduces the result to status and body.
 */
#include "server/web/https_client.hpp"

#include "server/net/outgoing_https.hpp"
#include "server/web/web_application.hpp"

namespace Halyard::Web {

namespace {

// Takes the request by value so that a finished body can be moved in. `error` is handed straight
// to the sender.
std::optional<HttpsAnswer> perform(Net::OutgoingRequest request, std::string* error, std::stop_token cancel) {
  auto answer = Net::TrySend(request, std::move(cancel), error);
  if (!answer) return std::nullopt;
  return HttpsAnswer{answer->StatusCode, std::move(answer->Body)};
}

}  // namespace

std::optional<HttpsAnswer> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::string* error,
                                    std::stop_token cancel) {
  Net::OutgoingRequest request;
  request.Url = url;
  request.Timeout = timeout;
  return perform(std::move(request), error, std::move(cancel));
}

std::optional<HttpsAnswer> HttpsPostForm(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::milliseconds timeout, std::string* error, std::stop_token cancel) {
  Net::OutgoingRequest request;
  request.Method = "POST";
  request.Url = url;
  request.Timeout = timeout;
  for (const auto& [name, value] : fields) {
    // The separator goes in front of every field but the first. Names and values are escaped, so a
    // '&' or '=' inside a value cannot split the field.
    if (!request.Body.empty()) request.Body += '&';
    request.Body += escapeDataString(name) + "=" + escapeDataString(value);
  }
  request.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return perform(std::move(request), error, std::move(cancel));
}

}  // namespace Halyard::Web
