/*
 * Feeds the bytes to a Beast parser and copies the finished message into an HttpRequest, or gives
 * none when they are malformed, over a limit or incomplete.
 */
#include "server/web/http_parse.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Halyard::Web {

std::optional<HttpRequest> ParseHttpRequest(std::string_view bytes) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(30'000'000);
  // Lets one put go on from the header into the body.
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  while (!ec && !parser.is_done() && used < bytes.size()) {
    const auto more = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    // No progress without an error would otherwise loop forever.
    if (more == 0) break;
    used += more;
  }
  // Bytes after a complete request are ignored, not refused.
  if (ec || !parser.is_done()) return std::nullopt;
  auto message = parser.release();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  splitTarget(request.target, request.path, request.query);
  // add rather than set, so repeated headers all survive.
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  // There is no connection to take an address from.
  request.remoteAddress = "127.0.0.1";
  return request;
}

}  // namespace Halyard::Web
