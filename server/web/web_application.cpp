/*
 * Matches an HTTP request to a registered route and takes it through cross-origin answers, static
 * files, rate limiting, authentication, authorization and the route's handler, with a transaction
 * and compression where they apply. A request with a body may pass twice: admitsBody runs the
 * pipeline on the headers and stops before the handler, then handle runs it again in full. Between
 * the two passes the request itself carries the state, as the mark that it was admitted and the
 * hold on an upload place. Routes, schemes, policies and limiters sit in lists that requests read
 * without a lock, so registration has to be finished before requests are served.
 */
#include <optional>
#include "server/web/web_application.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "native/errors.hpp"
#include "server/core/guid.hpp"
#include "server/web/compression.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/data/unit_of_work.hpp"
#include "server/web/outside_text.hpp"
#include "server/web/static_files.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;

// Named, not unnamed: WebApplication::Route (declared in the header) holds them.
namespace RouteSegments {

// A Literal is compared ignoring case, a Parameter takes exactly one non-empty segment, and a
// CatchAll takes whatever is left, which may be nothing.
enum class SegmentKind { Literal, Parameter, CatchAll };
// Guid tests the decoded segment itself; NonFile tests the last segment of the whole request path,
// wherever the constrained segment stands.
enum class Constraint { None, Guid, NonFile };

// One parsed piece of a route pattern: "{id:guid}" becomes a Parameter with text "id" and
// constraint Guid, "users" a Literal with no constraint.
struct Segment {
  SegmentKind kind = SegmentKind::Literal;
  std::string text;  // literal text, or the parameter's name
  Constraint constraint = Constraint::None;
};

}  // namespace RouteSegments

namespace {

using RouteSegments::Constraint;
using RouteSegments::Segment;
using RouteSegments::SegmentKind;

// Turns "/users/{id:guid}" into a literal and a parameter. Empty pieces are dropped, so doubled or
// trailing slashes in a pattern add nothing. An unknown constraint throws while the route is being
// mapped, not when a request arrives.
std::vector<Segment> parsePattern(std::string_view pattern) {
  std::vector<Segment> segments;
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (!pattern.empty()) {
    const auto slash = pattern.find('/');
    const auto part = pattern.substr(0, slash);
    // Without a further slash the rest must become empty by hand: npos + 1 wraps to 0 and would
    // hand back the same text for ever.
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
    if (part.empty()) continue;
    Segment s;
    if (part.front() == '{' && part.back() == '}') {
      auto inner = part.substr(1, part.size() - 2);
      // The double star is tested first; otherwise "{**path}" would be taken as a single star and
      // its value stored under "*path".
      if (inner.starts_with("**")) {
        s.kind = SegmentKind::CatchAll;
        inner.remove_prefix(2);
      } else if (inner.starts_with("*")) {
        s.kind = SegmentKind::CatchAll;
        inner.remove_prefix(1);
      } else {
        s.kind = SegmentKind::Parameter;
      }
      const auto colon = inner.find(':');
      // With no colon the count is npos, so the whole inner text becomes the name.
      s.text = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) {
        const auto c = inner.substr(colon + 1);
        if (c == "guid") {
          s.constraint = Constraint::Guid;
        } else if (c == "nonfile") {
          s.constraint = Constraint::NonFile;
        } else {
          throw ArgumentException("Unknown route constraint '" + std::string(c) + "'.", "pattern");
        }
      }
    } else {
      s.text = std::string(part);
    }
    segments.push_back(std::move(s));
  }
  return segments;
}

// Unlike parsePattern this keeps empty segments in the middle: "/a//b" gives "a", "", "b". One
// trailing empty segment is dropped, so "/a/" equals "/a" and "/" gives none. The views point into
// the path, which must outlive them.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// A path whose last segment has a file extension ("app.js", not "v1." or "folder").
bool looksLikeFile(std::string_view path) {
  // Only the part after the last slash counts, so a dot in a folder name ("/v1.2/list") does not
  // make the path a file.
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot + 1 < last.size();
}

// Lower is more specific and wins in match: literal 0, constrained parameter 1, plain parameter 2,
// catch-all 3.
int segmentRank(const Segment& s) {
  switch (s.kind) {
    case SegmentKind::Literal:
      return 0;
    case SegmentKind::Parameter:
      return s.constraint == Constraint::None ? 2 : 1;
    case SegmentKind::CatchAll:
      return 3;
  }
  return 3;
}

// The code is put into the JSON as it stands, without escaping, so it must hold no quotes,
// backslashes or control characters. The status is left to the caller.
void writeCodeBody(HttpResponse& response, std::string_view code) {
  response.headers.set("Content-Type", "application/json; charset=utf-8");
  response.body = "{\"Code\":\"" + std::string(code) + "\"}";
}

// Adds a name to Vary, keeping those already there (CORS adds "Origin" before compression runs).
void addVary(HttpHeaders& headers, std::string_view name) {
  const auto current = headers.get("Vary");
  if (!current) {
    headers.set("Vary", std::string(name));
    return;
  }
  std::string_view rest = *current;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Header names compare without case, so "accept-encoding" already in the list keeps
    // "Accept-Encoding" from being added again.
    if (equalsIgnoreCase(item, name)) return;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  headers.set("Vary", std::string(*current) + ", " + std::string(name));
}

}  // namespace

// The prefix must end at a segment border: "/api" covers "/api" and "/api/x" but not "/apiary".
// Pass it without a trailing slash, or the character after it is looked for one place too late.
bool pathIsUnder(std::string_view path, std::string_view prefix) noexcept {
  if (!startsWithIgnoreCase(path, prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// ---- request context ----

RequestContext::RequestContext(WebApplication& app, HttpRequest& request, HttpResponse& response)
    : App(app), Request(request), Response(response) {}

RequestContext::~RequestContext() = default;

bool RequestContext::SecureCookies() const noexcept { return Request.secure || App.Settings().SecureCookies; }

// Browsers take a "__Host-" cookie only when it is Secure, so the prefix goes with the setting. It
// does not look at Request.secure as SecureCookies does: the name has to be the same for setting
// and reading, however the request came in.
std::string RequestContext::CookieName(std::string_view name) const {
  return (App.Settings().SecureCookies ? "__Host-" : "") + std::string(name);
}

// Shared by the limiter and its outstanding holds. The map keeps an entry just for keys with at
// least one place taken, so it does not grow with every key ever seen.
struct TransferLimiter::State {
  std::size_t perKey;
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> held;
};

TransferLimiter::TransferLimiter(std::size_t perKey) : state_(std::make_shared<State>()) { state_->perKey = perKey; }

// Returns a hold on one place, or null when the key has perKey of them already. With perKey 2 the
// third call for a key gets null until one of the first two holds is dropped. The place is given
// back when the last copy of the pointer goes; the pointer remembers how to destroy a Hold
// although its type is const void.
std::shared_ptr<const void> TransferLimiter::TryTake(const std::string& key) {
  {
    std::lock_guard lock(state_->mutex);
    // Looking up a new key creates it with a count of 0.
    auto& held = state_->held[key];
    if (held >= state_->perKey) {
      // Reached with a limit of 0: the entry just created is taken out again, so refused keys
      // leave nothing behind.
      if (held == 0) state_->held.erase(key);
      return nullptr;
    }
    ++held;
  }
  // The hold keeps the state alive: a request may outlive the application that admitted it.
  struct Hold {
    std::shared_ptr<State> state;
    std::string key;
    // May run on another thread than TryTake, hence the lock. The entry is erased when its count
    // falls to 0.
    ~Hold() {
      std::lock_guard lock(state->mutex);
      const auto it = state->held.find(key);
      if (it != state->held.end() && --it->second == 0) state->held.erase(it);
    }
  };
  // Made in place: a temporary Hold would give the place back as it went.
  return std::shared_ptr<const void>(new Hold{state_, key});
}

// Made at the first use, so a request that never asks for it needs no database. Later calls in the
// same request get the same unit and so share its transaction.
Data::UnitOfWork& RequestContext::UnitOfWork() {
  if (!unitOfWork_) unitOfWork_ = App.CreateUnitOfWork();
  return *unitOfWork_;
}

// For effects that must not happen if the transaction fails. Inside a transaction the action waits
// for RunCommitted; when the handler throws, that call is never reached and the waiting actions go
// with the context. Without a transaction there is nothing to wait for and the action runs at
// once.
void RequestContext::AfterCommit(std::function<void()> action) {
  if (unitOfWork_ && unitOfWork_->HasTransaction()) {
    committed_.push_back(std::move(action));
  } else {
    action();
  }
}

void RequestContext::RunCommitted() {
  // Taken out before the loop, so an action that itself calls AfterCommit cannot change the list
  // being walked.
  auto actions = std::move(committed_);
  committed_.clear();
  for (auto& action : actions) action();
}

void RequestContext::Json(int status, std::string body) {
  Response.status = status;
  Response.headers.set("Content-Type", "application/json; charset=utf-8");
  Response.body = std::move(body);
}

// ---- routes ----

struct WebApplication::Route {
  std::vector<std::string> methods;  // empty: every method
  std::vector<Segment> segments;
  EndpointMetadata metadata;
  // Shared with the other routes of the group and read anew by effective(), so a setting made on
  // the group after this route was mapped still counts.
  std::shared_ptr<EndpointMetadata> group;
  RouteHandler handler;
  // Ranked behind the other routes by match, and tried by runPipeline after the static files.
  bool fallback = false;
  int order = 0;

  // The route's own setting wins over its group's.
  EndpointMetadata effective() const {
    EndpointMetadata m = metadata;
    if (group) {
      // The two settings go together: a route that names either takes neither from its group. So a
      // route with its own policy inside an anonymous group still asks for that policy.
      if (!m.Anonymous && !m.Policy) {
        m.Anonymous = group->Anonymous;
        m.Policy = group->Policy;
      }
      if (!m.RateLimitPolicy) m.RateLimitPolicy = group->RateLimitPolicy;
      // Either side can ask for a transaction; a route cannot switch off its group's.
      m.Transaction = m.Transaction || group->Transaction;
    }
    return m;
  }

  // Walks segments and path parts side by side and stores decoded values as it goes. After a false
  // result the map may be partly filled, so match gives each route a fresh one.
  bool matches(const std::vector<std::string_view>& parts, std::string_view path,
               std::unordered_map<std::string, std::string>& values) const {
    std::size_t i = 0;
    for (const auto& s : segments) {
      // Takes the remaining parts and ends the match, so segments after a catch-all are not looked
      // at. With "files/{*path}", "/files/a%20b/c" gives "a b/c" and "/files" gives an empty
      // value.
      if (s.kind == SegmentKind::CatchAll) {
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest += parts[j];
        }
        if (s.constraint == Constraint::NonFile && looksLikeFile(path)) return false;
        // Decoded after joining, so an encoded slash ends up looking like a separator in the
        // value. Text that cannot be decoded makes the route not match instead of raising an
        // error.
        const auto decoded = percentDecode(rest);
        if (!decoded) return false;
        values[s.text] = *decoded;
        return true;
      }
      if (i >= parts.size()) return false;
      const auto part = parts[i++];
      if (s.kind == SegmentKind::Literal) {
        // Literals are compared with the path as sent, still percent-encoded: "/%61pi" does not
        // match "api".
        if (!equalsIgnoreCase(part, s.text)) return false;
        continue;
      }
      // An empty segment, as in "/users//x", never fills a parameter.
      if (part.empty()) return false;
      const auto decoded = percentDecode(part);
      if (!decoded) return false;
      if (s.constraint == Constraint::Guid && !Core::Guid::tryParse(*decoded)) return false;
      if (s.constraint == Constraint::NonFile && looksLikeFile(path)) return false;
      values[s.text] = *decoded;
    }
    // Parts left over mean the path is longer than the pattern.
    return i == parts.size();
  }

  // A GET route also answers HEAD. Method names are compared with case, as HTTP defines them.
  bool allows(std::string_view method) const {
    if (methods.empty()) return true;
    for (const auto& m : methods) {
      if (m == method || (method == "HEAD" && m == "GET")) return true;
    }
    return false;
  }
};

// The result of a lookup. route is null when nothing fits and points into routes_ otherwise;
// otherMethod tells that the path fits a route which does not take this method, which makes the
// answer 405 instead of 404.
struct WebApplication::Match {
  const Route* route = nullptr;
  bool otherMethod = false;
  std::unordered_map<std::string, std::string> values;
};

// Joins prefix and pattern with one slash if the pattern brings none: "/api/x" with "list" or
// "/list" gives "/api/x/list", and with an empty pattern stays "/api/x".
RouteBuilder RouteGroup::Map(std::vector<std::string> methods, std::string_view pattern, RouteHandler handler) {
  std::string full = prefix_;
  if (!pattern.empty() && pattern != "/") {
    if (pattern.front() != '/') full += '/';
    full += pattern;
  } else if (pattern == "/") {
    full += '/';
  }
  return app_.Map(std::move(methods), full, std::move(handler), metadata_);
}

WebApplication::WebApplication(WebApplicationSettings settings, Core::Logger rootLogger,
                               std::shared_ptr<const IWebClock> clock)
    : settings_(std::move(settings)),
      rootLogger_(std::move(rootLogger)),
      serverLogger_(rootLogger_.forContext("Halyard.Http.Server")),
      clock_(clock ? std::move(clock) : std::make_shared<SystemWebClock>()),
      uploads_(settings_.UploadsPerSubject),
      downloads_(settings_.DownloadsPerSubject),
      streams_(settings_.StreamsPerSubject) {
  if (settings_.WebRoot) staticFiles_ = std::make_unique<StaticFileSender>(*settings_.WebRoot);
  const auto logger = rootLogger_.forContext("RateLimiting");
  // The callback keeps its own copy of the logger and not the application, so it stays usable for
  // as long as anyone holds the summary.
  rateLimitWarnings_ = std::make_shared<WarningSummary>(clock_, [logger](std::size_t count, std::int64_t seconds) {
    logger.warning("Rate limit exceeded {Count} more times in {Seconds} s", count, seconds);
  });
  AddWarningSummary(rateLimitWarnings_);
  brokenPolicyErrors_ = std::make_shared<WarningSummary>(clock_, [logger = serverLogger_](std::size_t count, std::int64_t seconds) {
    logger.error("{Count} more requests under a policy that could not be set up were answered 500 in {Seconds} s", count, seconds);
  });
  AddWarningSummary(brokenPolicyErrors_);
}

void WebApplication::AddWarningSummary(std::shared_ptr<WarningSummary> summary) {
  std::lock_guard lock(summariesMutex_);
  summaries_.push_back(std::move(summary));
}

void WebApplication::FlushWarnings() {
  std::vector<std::shared_ptr<WarningSummary>> summaries;
  {
    std::lock_guard lock(summariesMutex_);
    // The list is copied under the lock and flushed outside it, so writing the log does not hold
    // up AddWarningSummary.
    summaries = summaries_;
  }
  for (const auto& summary : summaries) summary->Flush();
  for (const auto& scheme : schemes_) scheme->FlushWarnings();
}

// Defined here, where Route is complete: destroying the routes the application owns needs the full
// type.
WebApplication::~WebApplication() = default;

RouteGroup WebApplication::MapGroup(std::string prefix) {
  return RouteGroup(*this, std::move(prefix), std::make_shared<EndpointMetadata>());
}

RouteBuilder WebApplication::Map(std::vector<std::string> methods, std::string_view pattern, RouteHandler handler,
                                 std::shared_ptr<EndpointMetadata> group) {
  // Each route has its own heap object, so the metadata handed to the builder and the pointer in a
  // Match stay valid when routes_ grows.
  auto route = std::make_unique<Route>();
  route->methods = std::move(methods);
  route->segments = parsePattern(pattern);
  route->group = std::move(group);
  route->handler = std::move(handler);
  route->order = nextOrder_++;
  routes_.push_back(std::move(route));
  return RouteBuilder(routes_.back()->metadata);
}

// Answers paths that no other route takes with the web root's index.html, so that the page can
// handle its own addresses. A path that looks like a file, such as a missing "/app.js", is left
// out and gets no page in its place. settings_.WebRoot must be set, as the handler reads it
// without a check.
void WebApplication::MapPageFallback() {
  auto builder = Map({}, "{*path:nonfile}", [this](RequestContext& context) {
    // An unknown API path gets a plain 404, not a page of HTML with status 200.
    if (pathIsUnder(context.Request.path, "/api")) {
      context.Status(404);
      return;
    }
    const auto index = *settings_.WebRoot / "index.html";
    std::error_code ec;
    if (!fs::is_regular_file(index, ec)) {
      context.Status(404);
      return;
    }
    // Works on a copy without Range, so the page is sent whole and the caller's request stays as
    // it was.
    HttpRequest plain = context.Request;
    plain.headers.remove("Range");
    StaticFileSender::Send(plain, index, "text/html", context.Response);
  });
  builder.AllowAnonymous();
  // Marks the route Map has just appended, so no other route may be mapped in between.
  routes_.back()->fallback = true;
}

void WebApplication::AddScheme(std::shared_ptr<IAuthenticationScheme> scheme) { schemes_.push_back(std::move(scheme)); }

// Null when no scheme has the name. The application keeps ownership.
IAuthenticationScheme* WebApplication::FindScheme(std::string_view name) const {
  for (const auto& s : schemes_) {
    if (s->Name() == name) return s.get();
  }
  return nullptr;
}

void WebApplication::AddPolicy(std::string name, AuthorizationPolicy policy) {
  policies_.emplace_back(std::move(name), std::move(policy));
}

void WebApplication::AddRateLimiter(RateLimitPolicy policy) {
  limiters_.push_back(std::make_unique<FixedWindowRateLimiter>(std::move(policy), clock_));
}

FixedWindowRateLimiter* WebApplication::FindRateLimiter(std::string_view name) const {
  for (const auto& l : limiters_) {
    if (l->Policy().Name == name) return l.get();
  }
  return nullptr;
}

void WebApplication::SetUnitOfWorkFactory(std::function<std::unique_ptr<Data::UnitOfWork>()> factory) {
  unitOfWorkFactory_ = std::move(factory);
}

// Throws when no factory was set; inside a request this ends as a 500.
std::unique_ptr<Data::UnitOfWork> WebApplication::CreateUnitOfWork() const {
  if (!unitOfWorkFactory_) throw InvalidOperationException("The web application has no database.");
  return unitOfWorkFactory_();
}

// Tries every route and keeps the one with the smallest rank list, compared from the left. For
// "/users/me" the literal route has 0,0,0 and beats "/users/{id}" with 0,0,2. A list that is the
// start of another is smaller, so "/files" beats "/files/{*path}" when both fit.
WebApplication::Match WebApplication::match(const HttpRequest& request) const {
  Match best;
  const auto parts = splitPath(request.path);
  const Route* bestRoute = nullptr;
  std::vector<int> bestRank;
  for (const auto& route : routes_) {
    std::unordered_map<std::string, std::string> values;
    if (!route->matches(parts, request.path, values)) continue;
    if (!route->allows(request.method)) {
      // Remembered for the 405, though a later route may still take the method.
      if (!route->fallback) best.otherMethod = true;
      continue;
    }
    std::vector<int> rank;
    // First in the list, so it outweighs the segments: a fallback loses to any other route that
    // fits.
    rank.push_back(route->fallback ? 1 : 0);
    for (const auto& s : route->segments) rank.push_back(segmentRank(s));
    // Strictly less, so of two equal routes the one mapped first stays.
    if (!bestRoute || rank < bestRank) {
      bestRoute = route.get();
      bestRank = std::move(rank);
      best.values = std::move(values);
    }
  }
  best.route = bestRoute;
  return best;
}

// Requests without an address share the one name "unknown", and with it one rate-limit count.
std::string WebApplication::GetIpAddress(const HttpRequest& request) {
  return request.remoteAddress.empty() ? std::string("unknown") : request.remoteAddress;
}

std::string WebApplication::GetPartitionKey(const RequestContext& context) {
  return "ip:" + SourceKey(GetIpAddress(context.Request));
}

bool WebApplication::answersInline(const HttpRequest& request) const {
  const auto m = match(request);
  return m.route && m.route->metadata.Inline && !settings_.Cors;
}

bool WebApplication::waitsOnOutside(const HttpRequest& request) const {
  const auto authorization = request.headers.get("Authorization");
  // 7 is the length of "Bearer ". Routes already marked CallsOutside are left out, so a request is
  // never reported by both this and callsOutside.
  return authorization && authorization->size() >= 7 && startsWithIgnoreCase(*authorization, "Bearer ") &&
         !callsOutside(request);
}

bool WebApplication::callsOutside(const HttpRequest& request) const {
  const auto m = match(request);
  return m.route && m.route->effective().CallsOutside;
}

bool WebApplication::streamsBody(const HttpRequest& request) const {
  const auto m = match(request);
  return m.route && m.route->metadata.StreamedBody;
}

// A streamed body gets no bound from here, and a route that sets no BodyLimit gets 0, so a route
// that expects a buffered body has to name its limit.
std::uint64_t WebApplication::bodyLimit(const HttpRequest& request) const {
  const auto m = match(request);
  // Unknown paths and other methods are answered 404/405 as before, whatever small body they carry.
  if (!m.route) return kJsonBodyLimit;
  if (m.route->metadata.StreamedBody) return UINT64_MAX;
  return m.route->metadata.BodyLimit.value_or(0);
}

namespace {

// A stream of a panel session, asked now and then whether the session still holds: the user's
// security stamp as the session carries it, and the user still active.
class CheckedStream final : public IStreamingBody {
 public:
  CheckedStream(std::shared_ptr<IStreamingBody> inner, std::function<std::unique_ptr<Data::UnitOfWork>()> units,
                std::int64_t userId, std::string stamp)
      : inner_(std::move(inner)), units_(std::move(units)), userId_(userId), stamp_(std::move(stamp)) {}
  void Start(std::function<void()> wake) override { inner_->Start(std::move(wake)); }
  StreamPiece Take() override { return inner_->Take(); }
  void Stopped(bool clientGone) override { inner_->Stopped(clientGone); }
  void Completed() override { inner_->Completed(); }
  void Closed() override { inner_->Closed(); }
  bool StillAllowed() override {
    // The inner stream is asked first; when it refuses, the database is not touched.
    if (!inner_->StillAllowed()) return false;
    // A new unit for each check, as the stream outlives the request and the unit that belonged to
    // it.
    const auto unit = units_();
    Data::UserRepository users(*unit);
    const auto stamp = users.GetSecurityStampAsync(userId_);
    // A missing stamp counts as refused. A changed one ends streams opened by sessions that still
    // carry the old stamp.
    if (!stamp || !Crypto::FixedTimeEquals(*stamp, stamp_)) return false;
    const auto user = users.GetByIdAsync(userId_);
    return user && user->IsActive;
  }

 private:
  std::shared_ptr<IStreamingBody> inner_;
  std::function<std::unique_ptr<Data::UnitOfWork>()> units_;
  std::int64_t userId_;
  std::string stamp_;
};

}  // namespace

// Wraps the stream only when the user has both a stamp and an id and there is a database to ask;
// otherwise the stream comes back unchanged. The stamp is copied because the claim belongs to a
// context that ends with the request.
std::shared_ptr<IStreamingBody> WebApplication::SessionCheckedStream(const RequestContext& context,
                                                                     std::shared_ptr<IStreamingBody> stream) const {
  const auto stamp = context.User.FindFirst(ClaimTypes::SecurityStamp);
  const auto id = ClaimsPrincipalExtensions::GetUserId(context.User);
  if (!stamp || !id || !unitOfWorkFactory_) return stream;
  return std::make_shared<CheckedStream>(std::move(stream), unitOfWorkFactory_, *id, std::string(*stamp));
}

void WebApplication::handle(HttpRequest& request, HttpResponse& response) {
  RequestContext context(*this, request, response);
  try {
    // The result is not needed: whether the pipeline ended early or ran through, the response
    // holds the answer.
    runPipeline(context, false);
    // A file answer moves for a while: one login holds a few of those at once, wherever it calls from.
    if (response.file && !response.lease) takeTransferPlace(context, downloads_, response.lease);
    // An event stream holds its connection for as long as it runs: a few per login, and each ends
    // once its session no longer checks.
    if (response.stream && !response.lease && takeTransferPlace(context, streams_, response.lease)) {
      response.stream = SessionCheckedStream(context, std::move(response.stream));
    }
  } catch (const std::exception& e) {
    serverLogger_.error(e, "An unhandled exception has occurred while executing the request.");
    // Once sending has begun the status can no longer change, so the error is just logged. Before
    // that, whatever the handler had half built is thrown away.
    if (!response.started) {
      response.clear();
      response.status = 500;
    }
  }
  protectAnswer(request, response);
}

// Decides on the headers alone whether the body is to be read. False means the response already
// holds the final answer; true means read the body and then call handle.
bool WebApplication::admitsBody(HttpRequest& request, HttpResponse& response) {
  RequestContext context(*this, request, response);
  try {
    if (!runPipeline(context, true)) {
      protectAnswer(request, response);
      return false;
    }
  } catch (const std::exception& e) {
    serverLogger_.error(e, "An unhandled exception has occurred while executing the request.");
    response.clear();
    response.status = 500;
    return false;
  }
  // The whole request passes through the pipeline again once its body is in (a login may lapse
  // during a long upload); only the rate limit is not counted twice.
  request.admittedOnHeaders = true;
  // Drops what the first pass put there, so that handle starts from an empty answer. The upload
  // place is not lost, as its hold is on the request.
  response.clear();
  return true;
}

// True means go on. A user without a subject claim is not counted and gets no hold. On false the
// response has been replaced by a 429 and must be sent as it is.
bool WebApplication::takeTransferPlace(RequestContext& context, TransferLimiter& limiter,
                                       std::shared_ptr<const void>& lease) {
  const auto subject = context.User.FindFirst(ClaimTypes::Subject);
  if (!subject) return true;
  lease = limiter.TryTake(std::string(*subject));
  if (lease) return true;
  context.Response.clear();
  context.Response.status = 429;
  context.Response.headers.set("Retry-After", "5");
  writeCodeBody(context.Response, "Transfer.TooMany");
  // Answered after a pause of 2 to 10 s: a client that asks again the moment it is refused turns
  // its connections over once in a few seconds, spread out, rather than as fast as it can open them.
  context.Response.answerAfter = std::chrono::milliseconds(2'000 + Crypto::RandomBelow(8'000));
  return false;
}

void WebApplication::protectAnswer(const HttpRequest& request, HttpResponse& response) {
  auto& h = response.headers;
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  // Set only when absent, so a route can send a stricter or wider policy of its own; the three
  // headers around it are overwritten.
  if (!h.contains("Content-Security-Policy")) h.set("Content-Security-Policy", "frame-ancestors 'none'");
  h.set("Referrer-Policy", "same-origin");
  // What the API answers is someone's (sessions, saves, players, tickets) unless a route says it
  // may be kept; an answer that sets a cookie is never kept.
  if (!h.contains("Cache-Control") && (pathIsUnder(request.path, "/api") || h.contains("Set-Cookie"))) {
    h.set("Cache-Control", "no-store");
  }
}

// Returns true when the answer is complete, which is the case for a preflight, and false when the
// request goes on. Must be called with settings_.Cors set.
bool WebApplication::handleCors(RequestContext& context) {
  const auto origin = context.Request.headers.get("Origin");
  if (!origin) return false;
  const auto& origins = settings_.Cors->Origins;
  const bool anyOrigin = origins.size() == 1 && origins[0] == "*";
  const bool allowed = anyOrigin || std::find(origins.begin(), origins.end(), *origin) != origins.end();
  const bool preflight = context.Request.method == "OPTIONS" &&
                         context.Request.headers.contains("Access-Control-Request-Method");
  // A refused origin gets no Access-Control headers, which is what makes the browser withhold the
  // answer from the script. A refused preflight still ends here with a bare 204.
  if (!allowed) {
    if (preflight) {
      context.Response.status = 204;
      return true;
    }
    return false;
  }
  auto& h = context.Response.headers;
  h.set("Access-Control-Allow-Origin", anyOrigin ? "*" : std::string(*origin));
  // Browsers reject credentials together with "*", so they are allowed for listed origins alone.
  // There the answer names the origin, and Vary keeps a cache from giving it to another one.
  if (!anyOrigin) {
    h.set("Access-Control-Allow-Credentials", "true");
    addVary(h, "Origin");
  }
  if (preflight) {
    h.set("Access-Control-Allow-Methods", std::string(*context.Request.headers.get("Access-Control-Request-Method")));
    if (const auto headers = context.Request.headers.get("Access-Control-Request-Headers")) {
      h.set("Access-Control-Allow-Headers", std::string(*headers));
    }
    context.Response.status = 204;
    return true;
  }
  return false;
}

// Anything but the three reading methods counts as a change, unknown methods included.
bool WebApplication::changesState(const HttpRequest& request) {
  return request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
}

bool WebApplication::foreignOrigin(const HttpRequest& request) const {
  const auto origin = request.headers.get("Origin");
  if (!origin) {
    // No Origin: a tool, or a browser that says where the request comes from another way.
    const auto site = request.headers.get("Sec-Fetch-Site");
    // "same-site" and "cross-site" count as foreign. With neither header present the request is
    // let through, as a command-line tool sends none.
    return site && !equalsIgnoreCase(*site, "same-origin") && !equalsIgnoreCase(*site, "none");
  }
  if (settings_.Cors) {
    // Only the request's side is lowered, so configured origins must be written in lower case to
    // match here.
    std::string lower(*origin);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto& origins = settings_.Cors->Origins;
    const bool anyOrigin = origins.size() == 1 && origins[0] == "*";
    // A list of just "*" does not help here: it allows reading without credentials, not changes
    // made with someone's session cookie.
    if (!anyOrigin && std::find(origins.begin(), origins.end(), lower) != origins.end()) return false;
  }
  // The origin's host and port against the Host the request was sent to; the scheme is left out,
  // as a proxy in front may end TLS.
  const auto scheme = origin->find("://");
  // Browsers send the text "null" for an origin they will not name; it has no "://" and counts as
  // foreign.
  if (scheme == std::string_view::npos) return true;
  const auto host = request.headers.get("Host");
  return !host || !equalsIgnoreCase(origin->substr(scheme + 3), *host);
}

bool WebApplication::rateLimited(RequestContext& context, const EndpointMetadata& metadata) {
  if (!metadata.RateLimitPolicy) return false;
  auto* limiter = FindRateLimiter(*metadata.RateLimitPolicy);
  // A misspelled policy name fails the request instead of leaving the route without a limit.
  if (!limiter) throw InvalidOperationException("Unknown rate-limit policy " + *metadata.RateLimitPolicy);
  std::chrono::seconds retry{60};
  if (limiter->TryAcquire(GetPartitionKey(context), retry)) return false;
  // A wait of 0 or less becomes 60, so a refused client is never told to try again at once.
  const auto seconds = retry.count() > 0 ? retry.count() : 60;
  // Anyone may be refused as often as they like: a few lines a minute, the rest counted.
  if (rateLimitWarnings_->Count()) {
    const auto logger = rootLogger_.forContext("RateLimiting");
    logger.warning("Rate limit exceeded. IP: {IpAddress}, Endpoint: {Method} {Endpoint}, Retry-After: {RetryAfter}s",
                   GetIpAddress(context.Request), LogText(context.Request.method), LogPath(context.Request.path), seconds);
  }
  // An answer already begun cannot be turned into a 429, but the caller must still stop.
  if (context.Response.started) return true;
  context.Response.status = 429;
  context.Response.headers.set("Retry-After", std::to_string(seconds));
  writeCodeBody(context.Response, "RateLimit.Exceeded");
  return true;
}

// Returns true when the request may go on; on false the response has been filled in. A path
// without a route has no metadata and is judged by the default policy, so an anonymous caller is
// refused here before runPipeline reaches its 404 or 405.
bool WebApplication::authorize(RequestContext& context, const EndpointMetadata* metadata, bool haveEndpoint) {
  if (haveEndpoint && metadata && metadata->Anonymous.value_or(false)) return true;
  AuthorizationPolicy fallback;
  const AuthorizationPolicy* policy = &fallback;
  if (metadata && metadata->Policy) {
    policy = nullptr;
    for (const auto& [name, p] : policies_) {
      // No break, so of two policies whose names differ at most in case the one added last counts.
      if (equalsIgnoreCase(name, *metadata->Policy)) policy = &p;
    }
    if (!policy) throw InvalidOperationException("The authorization policy '" + *metadata->Policy + "' was not found.");
  }
  if (policy->Broken) {
    // The setting is wrong, not the request: told once a minute with its reason, the rest counted.
    if (brokenPolicyErrors_->Count()) serverLogger_.error("{Reason} Requests under it are answered 500.", *policy->Broken);
    context.Response.clear();
    context.Response.status = 500;
    return false;
  }

  std::vector<IAuthenticationScheme*> schemes;
  AuthenticateResult lastFailure;
  if (!policy->Schemes.empty()) {
    // A policy that lists schemes accepts just the identities those schemes give. The merged user
    // replaces context.User, so a session of the default scheme is dropped unless the policy lists
    // that scheme too.
    ClaimsPrincipal merged;
    for (const auto& name : policy->Schemes) {
      auto* scheme = FindScheme(name);
      if (!scheme) throw InvalidOperationException("No authentication scheme named " + name);
      schemes.push_back(scheme);
      auto result = name == settings_.DefaultScheme ? AuthenticateResult{} : scheme->Authenticate(context);
      if (name == settings_.DefaultScheme) {
        // The default scheme already ran for every request.
        for (const auto& identity : context.User.Identities) {
          if (identity.IsAuthenticated()) merged.Identities.push_back(identity);
        }
        continue;
      }
      if (result.Outcome == AuthenticateResult::Kind::Success) {
        merged.Identities.push_back(std::move(result.Identity));
      } else if (result.Outcome == AuthenticateResult::Kind::Failure) {
        // Kept for the challenge below, so that a scheme can see why the sign-in failed. Of
        // several failures the last one is passed on.
        lastFailure = result;
      }
    }
    context.User = std::move(merged);
  } else if (auto* scheme = FindScheme(settings_.DefaultScheme)) {
    // Not run again here; it is noted so that it can word the refusal.
    schemes.push_back(scheme);
  }

  // The least any policy asks for is an authenticated user; scope and permission come on top, and
  // both must hold when both are set. A superuser passes the permission but still needs the scope.
  bool met = context.User.IsAuthenticated();
  if (met && policy->RequiredScope) met = context.User.HasClaim(ClaimTypes::Scope, *policy->RequiredScope, true);
  if (met && policy->Permission) {
    met = ClaimsPrincipalExtensions::IsSuperuser(context.User) ||
          context.User.HasClaim(ClaimTypes::Permission, *policy->Permission, true);
  }
  if (met) return true;
  // Nobody signed in leads to a challenge, a signed-in user who lacks a right to a refusal; with
  // no scheme to write the answer these are plain 401 and 403.
  if (!context.User.IsAuthenticated()) {
    for (auto* scheme : schemes) scheme->Challenge(context, lastFailure);
    if (schemes.empty()) context.Response.status = 401;
  } else {
    for (auto* scheme : schemes) scheme->Forbid(context);
    if (schemes.empty()) context.Response.status = 403;
  }
  return false;
}

void WebApplication::compress(RequestContext& context) {
  auto& response = context.Response;
  // Copied: setting another header may move the stored values a view would point into.
  const auto found = response.headers.get("Content-Type");
  const std::optional<std::string> type = found ? std::optional<std::string>(std::string(*found)) : std::nullopt;
  // Added before the early returns: an answer left uncompressed depends on Accept-Encoding too,
  // and a cache must know it.
  addVary(response.headers, "Accept-Encoding");
  // A range answer is never compressed: its Content-Range counts bytes of the uncompressed file.
  const bool hasBody = response.file ? response.file->Length > 0 : !response.body.empty();
  if (!type || !hasBody || response.status == 206 || response.headers.contains("Content-Encoding")) return;
  // Cuts off parameters, so "application/json; charset=utf-8" is looked up as "application/json".
  const std::string media = type->substr(0, type->find(';'));
  static constexpr std::string_view kCompressible[] = {"application/json", "application/octet-stream", "text/html",
                                                       "image/svg+xml"};
  if (std::find(std::begin(kCompressible), std::end(kCompressible), media) == std::end(kCompressible)) return;
  const auto accept = context.Request.headers.joined("Accept-Encoding");
  if (!accept) return;
  const auto coding = chooseCoding(*accept);
  if (!coding) return;
  if (response.file) {
    // A file is streamed, so the coding is just noted here; a body in memory is compressed at
    // once.
    response.file->Coding = *coding;
  } else {
    response.body = compressBody(response.body, *coding);
  }
  response.headers.set("Content-Encoding", std::string(codingName(*coding)));
}

// With headersOnly, true means the body may be read and false that the response is final. The
// order matters: the rate limit comes before any credentials are checked, so failed sign-ins
// count, and the handler runs last.
bool WebApplication::runPipeline(RequestContext& context, bool headersOnly) {
  auto& request = context.Request;
  auto& response = context.Response;
  // Ahead of authentication, because browsers send a preflight without credentials and it would be
  // refused.
  if (settings_.Cors && handleCors(context)) return false;
  const bool compressing = pathIsUnder(request.path, "/api/content") || pathIsUnder(request.path, "/api/card");

  auto m = match(request);
  const bool realEndpoint = m.route && !m.route->fallback;
  // A file wins over the page fallback but not over a mapped route. It is sent before the rate
  // limit and authorization, so whatever Resolve finds under the web root is public.
  if (staticFiles_ && !realEndpoint && (request.method == "GET" || request.method == "HEAD")) {
    if (const auto file = staticFiles_->Resolve(request.path)) {
      StaticFileSender::Send(request, *file, *StaticFileSender::ContentTypeFor(*file), response);
      if (compressing) compress(context);
      return false;
    }
  }

  std::optional<EndpointMetadata> metadata;
  if (m.route) metadata = m.route->effective();
  // A request admitted on its headers was counted then; counting it again would cost an upload two
  // places in the window.
  if (metadata && !request.admittedOnHeaders && rateLimited(context, *metadata)) return false;

  IAuthenticationScheme* defaultScheme = FindScheme(settings_.DefaultScheme);
  if (defaultScheme) {
    auto result = defaultScheme->Authenticate(context);
    if (result.Outcome == AuthenticateResult::Kind::Success) {
      // A browser sends the session cookie with a form or script of any site: a change it asks
      // for must come from this site (or an origin allowed with credentials).
      if (changesState(request) && foreignOrigin(request)) {
        response.status = 403;
        return false;
      }
      context.User.Identities.push_back(std::move(result.Identity));
    }
  }

  if (!authorize(context, metadata ? &*metadata : nullptr, m.route != nullptr)) {
    if (defaultScheme) defaultScheme->Finish(context);
    return false;
  }

  if (headersOnly) {
    // One login moves a few bodies at once: checked before the route's own checks, which may ask
    // the database, so that a flood of uploads past it costs no more than its tokens' checks.
    if (m.route && metadata->StreamedBody && !takeTransferPlace(context, uploads_, request.lease)) {
      if (defaultScheme) defaultScheme->Finish(context);
      return false;
    }
    // Without a route the body is let in as well; the second pass then answers 404 or 405.
    if (!m.route || !metadata->BodyGate) return true;
    // The gate may look at route values, so they are filled in before it is called.
    context.RouteValues = std::move(m.values);
    if (metadata->BodyGate(context)) return true;
    if (defaultScheme) defaultScheme->Finish(context);
    if (compressing) compress(context);
    return false;
  }
  if (!m.route) {
    response.status = m.otherMethod ? 405 : 404;
  } else {
    context.RouteValues = std::move(m.values);
    if (metadata->Transaction) {
      // If the handler throws, the exception leaves through here to handle and RunCommitted is
      // skipped. The queued actions run once InTransaction has returned.
      Data::InTransaction(context.UnitOfWork(), [&] { m.route->handler(context); });
      context.RunCommitted();
    } else {
      m.route->handler(context);
    }
  }
  if (defaultScheme) defaultScheme->Finish(context);
  // Last, so that it works on the finished body and headers.
  if (compressing) compress(context);
  return true;
}

}  // namespace Halyard::Web
