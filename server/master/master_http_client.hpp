// The outgoing HTTP client of every master-server call: a base address, a per-request time-out
// (exceeding it is a TimeoutException, not a cancellation) and the request handlers of the pipeline
// (the server-id header), over the server's one outgoing client (server/net: trust rule, connection
// time-out, cancellation). Sends are synchronous on the caller's thread and end early, with
// OperationCanceledException, when the caller's stop token fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halyard::Master {

struct HttpRequest {
  std::string Method = "POST";
  std::string Url;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string ReasonPhrase;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
};

class IHttpClient {
 public:
  virtual ~IHttpClient() = default;
  // Raises TimeoutException past the client's time-out, OperationCanceledException when `cancel`
  // fires, IOException for any other failure to send or read.
  virtual HttpResponse Send(HttpRequest request, std::stop_token cancel) = 0;
  virtual const std::string& BaseAddress() const = 0;
};

using RequestHandler = std::function<void(HttpRequest&)>;

class CurlHttpClient final : public IHttpClient {
 public:
  CurlHttpClient(std::string baseAddress, std::chrono::milliseconds timeout, std::vector<RequestHandler> handlers = {});
  HttpResponse Send(HttpRequest request, std::stop_token cancel) override;
  const std::string& BaseAddress() const override { return base_; }

 private:
  std::string base_;
  std::chrono::milliseconds timeout_;
  std::vector<RequestHandler> handlers_;
};

// Splits an absolute URL into "scheme://authority" and its path ("/" when it has none); the query
// and fragment are dropped.
std::pair<std::string, std::string> SplitBaseAddress(std::string_view url);
// The generated client's rule: the base path "/" gives `relative` alone, any other base path is
// followed by `relative`.
std::string JoinBasePath(std::string_view baseAddress, std::string_view relative);
// `absolutePath` against the base address's scheme and authority (its path is not kept).
std::string ResolveAbsolutePath(std::string_view baseAddress, std::string_view absolutePath);
// The standard description of a status code ("Service Unavailable" for 503).
std::string_view StandardReasonPhrase(int statusCode);

// The generated client's header choices for an operation's declared media types.
namespace ClientUtils {
// True for "application/json" and any "<type>/<subtype>+json", letter case aside, optionally
// followed by blanks and parameters after ";".
bool IsJsonMime(std::string_view type);
// None for no types; else the first JSON type, else the first.
std::optional<std::string> SelectHeaderContentType(const std::vector<std::string>& types);
// None for no types; "application/json" alone when it is among them; else all of them.
std::optional<std::vector<std::string>> SelectHeaderAcceptArray(const std::vector<std::string>& types);
}  // namespace ClientUtils

}  // namespace Halyard::Master
