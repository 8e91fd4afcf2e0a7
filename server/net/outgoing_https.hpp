// The server's one client for outgoing HTTP(S). Every caller gets the same trust rule (the system's
// certificates plus the bundle SSL_CERT_FILE names), the same time-out policy (a connection within
// kConnectTimeout, the whole exchange within the request's Timeout) and the same cancellation: a
// request ends within about 50 ms of its stop token firing, so no stop waits on a silent peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halyard::Net {

inline constexpr std::chrono::milliseconds kConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};

struct OutgoingRequest {
  std::string Method = "GET";  // "HEAD" asks for the headers alone
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool FollowRedirects = false;
  std::chrono::milliseconds Timeout = kRequestTimeout;
};

struct OutgoingResponse {
  int StatusCode = 0;
  std::string ReasonPhrase;  // the answer's own; empty when it has none
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::int64_t ContentLength = -1;  // as announced by the (last) answer; -1 when unknown
};

// Sends on the caller's thread. Raises TimeoutException past the request's time-out,
// OperationCanceledException when `cancel` fires, IOException for any other failure to send or read.
// Any status is an answer.
OutgoingResponse Send(const OutgoingRequest& request, std::stop_token cancel = {});

// The same, for callers that want a failure as text: none and `error` set instead of an exception.
std::optional<OutgoingResponse> TrySend(const OutgoingRequest& request, std::stop_token cancel = {},
                                        std::string* error = nullptr);

}  // namespace Halyard::Net
