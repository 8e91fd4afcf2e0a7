// The web host's calls to the authority (keys, token exchange) over the server's one outgoing client
// (server/net): a failure comes back as none with its reason in `error`.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace Halyard::Web {

struct HttpsAnswer {
  long Status = 0;
  std::string Body;
};
std::optional<HttpsAnswer> HttpsGet(const std::string& url, std::chrono::milliseconds timeout, std::string* error = nullptr,
                                    std::stop_token cancel = {});
std::optional<HttpsAnswer> HttpsPostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::chrono::milliseconds timeout, std::string* error = nullptr,
                                         std::stop_token cancel = {});

}  // namespace Halyard::Web
