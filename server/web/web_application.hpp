// The web application: route table with groups, and the request pipeline in its fixed order:
// CORS, response compression (content and card paths), static files, rate limiting,
// authentication, authorization, the endpoint (with the page fallback at the lowest precedence).
// An error that escapes a handler is logged and answered 500 without a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/web/claims.hpp"
#include "server/web/http_message.hpp"
#include "server/web/http_server.hpp"
#include "server/web/rate_limiter.hpp"
#include "server/web/web_clock.hpp"

namespace Halyard::Web {

namespace Data {
class UnitOfWork;
}

class WebApplication;
class StaticFileSender;
class WarningSummary;

// One request's state: the messages, route values, the authenticated user and the request-scoped
// database unit of work (opened on first use, released with the context).
class RequestContext {
 public:
  RequestContext(WebApplication& app, HttpRequest& request, HttpResponse& response);
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  WebApplication& App;
  HttpRequest& Request;
  HttpResponse& Response;
  ClaimsPrincipal User;
  std::unordered_map<std::string, std::string> RouteValues;

  // Cookies set on this answer carry Secure: the request came over https or the public address is one.
  bool SecureCookies() const noexcept;
  // A cookie's name as this host sets and reads it: with "__Host-" before it when the public
  // address is https, so that no other host (a sibling name, a plain-http page) can plant it.
  std::string CookieName(std::string_view name) const;

  // The request's unit of work on its own connection to the web database.
  Data::UnitOfWork& UnitOfWork();
  bool HasUnitOfWork() const noexcept { return unitOfWork_ != nullptr; }

  // Runs `action` once the request's transaction has committed, or at once when none is open, so
  // that effects outside the database follow only writes that stayed.
  void AfterCommit(std::function<void()> action);
  void RunCommitted();

  // JSON answers through the HTTP options, and plain status answers.
  void Json(int status, std::string body);
  void Status(int status) { Response.status = status; }

 private:
  std::unique_ptr<Data::UnitOfWork> unitOfWork_;
  std::vector<std::function<void()>> committed_;
};

using RouteHandler = std::function<void(RequestContext&)>;

struct AuthenticateResult {
  enum class Kind { NoResult, Success, Failure };
  Kind Outcome = Kind::NoResult;
  ClaimsIdentity Identity;
  std::string FailureMessage;

  static AuthenticateResult None() { return {}; }
  static AuthenticateResult Success(ClaimsIdentity identity) { return {Kind::Success, std::move(identity), {}}; }
  static AuthenticateResult Fail(std::string message) { return {Kind::Failure, {}, std::move(message)}; }
};

class IAuthenticationScheme {
 public:
  virtual ~IAuthenticationScheme() = default;
  virtual std::string_view Name() const = 0;
  virtual AuthenticateResult Authenticate(RequestContext& context) = 0;
  // No authenticated user: answer the challenge.
  virtual void Challenge(RequestContext& context, const AuthenticateResult& result) = 0;
  // An authenticated user who does not meet the policy.
  virtual void Forbid(RequestContext& context) = 0;
  // Called after the endpoint ran, for schemes that write something back (a renewed cookie).
  virtual void Finish(RequestContext& /*context*/) {}
  // Writes the counts of warnings that were only counted so far (the program stops).
  virtual void FlushWarnings() {}
};

struct AuthorizationPolicy {
  // Empty: the user as the default scheme authenticated it.
  std::vector<std::string> Schemes;
  std::optional<std::string> RequiredScope;  // a "scope" claim (type any case) with exactly this value
  std::optional<std::string> Permission;     // superuser, or a "halyard:permission" claim with it
  // Set when the policy cannot be evaluated at all (its scheme could not be set up): every request
  // under it ends with 500.
  std::optional<std::string> Broken;
};

// What a route that takes a JSON body may be sent.
inline constexpr std::uint64_t kJsonBodyLimit = 64 * 1024;

struct EndpointMetadata {
  std::optional<bool> Anonymous;
  std::optional<std::string> Policy;
  std::optional<std::string> RateLimitPolicy;
  bool Transaction = false;
  bool Inline = false;  // answers without blocking work: may run on the I/O thread
  bool StreamedBody = false;  // the body is spooled to a file while it arrives (Request.bodyFile)
  // The most body the route takes; none: it takes none, and a request that carries one is refused.
  // A streamed body is held to the server's own limit.
  std::optional<std::uint64_t> BodyLimit;
  bool CallsOutside = false;  // the handler waits on an outside service: runs on the outside pool
  // On a streamed route, the endpoint's own checks that need no body: run with the headers alone,
  // after authorization and before any of the body is read; false when they wrote the refusal.
  std::function<bool(RequestContext&)> BodyGate;
};

class RouteGroup;

class RouteBuilder {
 public:
  explicit RouteBuilder(EndpointMetadata& metadata) : metadata_(metadata) {}
  RouteBuilder& AllowAnonymous() { metadata_.Anonymous = true; return *this; }
  RouteBuilder& RequireAuthorization(std::string policy) {
    metadata_.Policy = std::move(policy);
    metadata_.Anonymous = false;
    return *this;
  }
  RouteBuilder& RequireRateLimiting(std::string policy) { metadata_.RateLimitPolicy = std::move(policy); return *this; }
  RouteBuilder& WithTransaction() { metadata_.Transaction = true; return *this; }
  RouteBuilder& RunInline() { metadata_.Inline = true; return *this; }
  RouteBuilder& AcceptsBody(std::uint64_t limit = kJsonBodyLimit) { metadata_.BodyLimit = limit; return *this; }
  RouteBuilder& CallsOutside() { metadata_.CallsOutside = true; return *this; }
  RouteBuilder& StreamBody(std::function<bool(RequestContext&)> gate = {}) {
    metadata_.StreamedBody = true;
    metadata_.BodyGate = std::move(gate);
    return *this;
  }

 private:
  EndpointMetadata& metadata_;
};

class RouteGroup {
 public:
  RouteGroup(WebApplication& app, std::string prefix, std::shared_ptr<EndpointMetadata> metadata)
      : app_(app), prefix_(std::move(prefix)), metadata_(std::move(metadata)) {}
  RouteBuilder Conventions() { return RouteBuilder(*metadata_); }
  RouteBuilder Map(std::vector<std::string> methods, std::string_view pattern, RouteHandler handler);
  RouteBuilder MapGet(std::string_view pattern, RouteHandler h) { return Map({"GET"}, pattern, std::move(h)); }
  RouteBuilder MapPost(std::string_view pattern, RouteHandler h) { return Map({"POST"}, pattern, std::move(h)); }
  RouteBuilder MapPut(std::string_view pattern, RouteHandler h) { return Map({"PUT"}, pattern, std::move(h)); }
  RouteBuilder MapDelete(std::string_view pattern, RouteHandler h) { return Map({"DELETE"}, pattern, std::move(h)); }
  const std::string& Prefix() const noexcept { return prefix_; }
  WebApplication& App() const noexcept { return app_; }

 private:
  WebApplication& app_;
  std::string prefix_;
  std::shared_ptr<EndpointMetadata> metadata_;
};

struct CorsSettings {
  std::vector<std::string> Origins;  // lower-cased; {"*"} alone: any origin without credentials
};

struct WebApplicationSettings {
  std::optional<std::filesystem::path> WebRoot;  // none: no static files and no page fallback
  std::optional<CorsSettings> Cors;
  std::string DefaultScheme = "Cookies";
  // Browsers reach the host over https (the public address says so): every cookie carries Secure.
  bool SecureCookies = false;
  // Bodies one login (token or session subject) may move at once, from however many addresses:
  // streamed uploads, and file answers.
  std::size_t UploadsPerSubject = 4;
  std::size_t DownloadsPerSubject = 8;
  // Event streams one login holds open at once.
  std::size_t StreamsPerSubject = 4;
};

// Places per key, taken by a hold that gives its place back when the last copy of it goes.
class TransferLimiter {
 public:
  explicit TransferLimiter(std::size_t perKey);
  // None when the key holds every place it may.
  std::shared_ptr<const void> TryTake(const std::string& key);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class WebApplication final : public IHttpHandler {
 public:
  WebApplication(WebApplicationSettings settings, Core::Logger rootLogger, std::shared_ptr<const IWebClock> clock);
  ~WebApplication() override;

  // Route groups and single routes; "" is the root.
  RouteGroup MapGroup(std::string prefix);
  RouteBuilder Map(std::vector<std::string> methods, std::string_view pattern, RouteHandler handler,
                   std::shared_ptr<EndpointMetadata> group = nullptr);

  void AddScheme(std::shared_ptr<IAuthenticationScheme> scheme);
  IAuthenticationScheme* FindScheme(std::string_view name) const;
  // Policy names compare without regard to case.
  void AddPolicy(std::string name, AuthorizationPolicy policy);
  void AddRateLimiter(RateLimitPolicy policy);
  FixedWindowRateLimiter* FindRateLimiter(std::string_view name) const;

  // Factory of the request-scoped unit of work (the web database connection string).
  void SetUnitOfWorkFactory(std::function<std::unique_ptr<Data::UnitOfWork>()> factory);
  std::unique_ptr<Data::UnitOfWork> CreateUnitOfWork() const;

  // The page fallback "{*path:nonfile}", lowest precedence, any method, anonymous.
  void MapPageFallback();
  bool HasWebRoot() const noexcept { return settings_.WebRoot.has_value(); }

  const Core::Logger& RootLogger() const noexcept { return rootLogger_; }
  // Summarised warnings of the routes, written out by FlushWarnings with the schemes' own.
  void AddWarningSummary(std::shared_ptr<WarningSummary> summary);
  void FlushWarnings();
  const IWebClock& Clock() const noexcept { return *clock_; }
  std::shared_ptr<const IWebClock> ClockPtr() const noexcept { return clock_; }
  const WebApplicationSettings& Settings() const noexcept { return settings_; }

  // IHttpHandler
  bool answersInline(const HttpRequest& request) const override;
  bool streamsBody(const HttpRequest& request) const override;
  std::uint64_t bodyLimit(const HttpRequest& request) const override;
  // A bearer token (its check may fetch the authority's keys) or a route that calls out.
  bool waitsOnOutside(const HttpRequest& request) const override;
  // A route marked CallsOutside: anyone may call it, so it runs apart from the token checks.
  bool callsOutside(const HttpRequest& request) const override;
  // The pipeline up to the endpoint (rate limit, login, rights, the route's body gate).
  bool admitsBody(HttpRequest& request, HttpResponse& response) override;
  void handle(HttpRequest& request, HttpResponse& response) override;

  // Caller address as the connection reports it; "unknown" without one.
  static std::string GetIpAddress(const HttpRequest& request);
  static std::string GetPartitionKey(const RequestContext& context);

 private:
  struct Route;
  struct Match;
  Match match(const HttpRequest& request) const;
  // With `headersOnly`, stops before the endpoint: true when the request may go on to its body.
  bool runPipeline(RequestContext& context, bool headersOnly);
  bool handleCors(RequestContext& context);
  static bool changesState(const HttpRequest& request);
  // The request comes from a page of another site than this one (or an origin allowed by CORS).
  bool foreignOrigin(const HttpRequest& request) const;
  bool rateLimited(RequestContext& context, const EndpointMetadata& metadata);
  // True when the request may go on to the endpoint; otherwise the answer is written.
  bool authorize(RequestContext& context, const EndpointMetadata* metadata, bool haveEndpoint);
  void compress(RequestContext& context);
  // What every answer says to a browser (no sniffing, no framing, no referrer to other sites, no
  // caching of what is personal).
  static void protectAnswer(const HttpRequest& request, HttpResponse& response);
  // A panel session's stream, ended once the session's user is changed, gone or disabled.
  std::shared_ptr<IStreamingBody> SessionCheckedStream(const RequestContext& context,
                                                       std::shared_ptr<IStreamingBody> stream) const;
  // A transfer's place of the login's own, or the answer 429 when it holds them all.
  bool takeTransferPlace(RequestContext& context, TransferLimiter& limiter, std::shared_ptr<const void>& lease);

  WebApplicationSettings settings_;
  Core::Logger rootLogger_;
  Core::Logger serverLogger_;
  std::shared_ptr<const IWebClock> clock_;
  std::unique_ptr<StaticFileSender> staticFiles_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::shared_ptr<IAuthenticationScheme>> schemes_;
  std::vector<std::pair<std::string, AuthorizationPolicy>> policies_;
  std::vector<std::unique_ptr<FixedWindowRateLimiter>> limiters_;
  std::function<std::unique_ptr<Data::UnitOfWork>()> unitOfWorkFactory_;
  TransferLimiter uploads_;
  TransferLimiter downloads_;
  TransferLimiter streams_;
  std::shared_ptr<WarningSummary> rateLimitWarnings_;
  std::shared_ptr<WarningSummary> brokenPolicyErrors_;
  std::mutex summariesMutex_;
  std::vector<std::shared_ptr<WarningSummary>> summaries_;
  int nextOrder_ = 0;
};

// Path tests, segment-wise and without regard to case: "/api" and "/api/x" are under "/api",
// "/apis" is not.
bool pathIsUnder(std::string_view path, std::string_view prefix) noexcept;

}  // namespace Halyard::Web
