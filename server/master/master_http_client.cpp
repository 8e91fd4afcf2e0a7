/*
 * Sends HTTP requests through the server's outgoing client and supplies the URL and header helpers
 * that callers use to build them. Send runs the handlers over the request, moves its parts into
 * the outgoing form and maps the answer back. It uses the request's URL as given and does not
 * prepend the base address, so callers complete it first, for which the join and resolve helpers
 * exist; both rest on SplitBaseAddress.
 */
#include "server/master/master_http_client.hpp"

#include "native/errors.hpp"
#include "server/net/outgoing_https.hpp"

namespace Halyard::Master {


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
    : base_(std::move(baseAddress)), timeout_(timeout), handlers_(std::move(handlers)) {}

HttpResponse CurlHttpClient::Send(HttpRequest request, std::stop_token cancel) {
  // Handlers run in list order on this call's own copy, each seeing the changes of those before
  // it, and must finish before the fields are moved out below.
  for (const auto& handler : handlers_) handler(request);
  Net::OutgoingRequest outgoing;
  outgoing.Method = std::move(request.Method);
  outgoing.Url = std::move(request.Url);
  outgoing.Headers = std::move(request.Headers);
  outgoing.Body = std::move(request.Body);
  outgoing.Timeout = timeout_;
  auto answer = Net::Send(outgoing, std::move(cancel));
  HttpResponse response;
  response.StatusCode = answer.StatusCode;
  // HTTP/2 carries no reason phrase, so an empty one is filled from the table; a code the table
  // lacks stays empty.
  response.ReasonPhrase = answer.ReasonPhrase.empty() ? std::string(StandardReasonPhrase(answer.StatusCode))
                                                      : std::move(answer.ReasonPhrase);
  response.Body = std::move(answer.Body);
  response.Headers = std::move(answer.Headers);
  return response;
}

namespace ClientUtils {

namespace {

// Folds only ASCII letters, independent of the process locale.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool IsJsonMime(std::string_view type) {
  if (type.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  if (type == "application/json-patch+json") return true;
  // The media type ends at the parameters; only blanks may stand between the two.
  auto mime = type.substr(0, type.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  if (mime.find_first_of(" \t") != std::string_view::npos) return false;
  if (equalsIgnoreCase(mime, "application/json")) return true;
  const auto slash = mime.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const auto subtype = mime.substr(slash + 1);
  constexpr std::string_view suffix = "+json";
  // The size test runs first: it refuses a bare "+json" and keeps the subtraction from wrapping
  // for a subtype shorter than five characters, such as "csv".
  return subtype.find('/') == std::string_view::npos && subtype.size() > suffix.size() &&
         equalsIgnoreCase(subtype.substr(subtype.size() - suffix.size()), suffix);
}

std::optional<std::string> SelectHeaderContentType(const std::vector<std::string>& types) {
  if (types.empty()) return std::nullopt;
  for (const auto& type : types) {
    if (IsJsonMime(type)) return type;
  }
  return types.front();
}

std::optional<std::vector<std::string>> SelectHeaderAcceptArray(const std::vector<std::string>& types) {
  if (types.empty()) return std::nullopt;
  for (const auto& type : types) {
    // Compares the whole text, so "application/json; charset=utf-8" does not match here although
    // IsJsonMime accepts it.
    if (equalsIgnoreCase(type, "application/json")) return std::vector<std::string>{"application/json"};
  }
  return types;
}

}  // namespace ClientUtils

}  // namespace Halyard::Master
