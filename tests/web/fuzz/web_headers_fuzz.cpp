// Header and query texts from outside: the session cookie, Cookie and Authorization headers, query
// binding, the connection string, and the range and date headers of the file sender.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/web/authentication.hpp"
#include "server/web/data/sqlite_connection.hpp"
#include "server/web/static_files.hpp"

using namespace Halyard::Web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static SessionTicketProtector protector;
  (void)protector.Unprotect(text);
  HttpHeaders headers;
  headers.add("Cookie", text);
  (void)cookieValue(headers, "halyard_session");
  (void)queryValue(text, "state");
  (void)percentDecode(text);
  try {
    (void)Data::ConnectionSettings::Parse(text);
  } catch (const std::exception&) {
  }
  static auto clock = std::make_shared<SystemWebClock>();
  static WebApplication app({}, Halyard::Core::Logger(), clock);
  ApiKeyAuthenticationScheme scheme(std::make_shared<ApiKeyProvider>(std::string("key")));
  HttpRequest request;
  request.headers.add("Authorization", text);
  HttpResponse response;
  RequestContext context(app, request, response);
  (void)scheme.Authenticate(context);

  // A range answer lies inside the bytes and says which it sent.
  static const std::string bytes(100, 'b');
  (void)parseHttpDate(text);
  for (const char* name : {"Range", "If-Modified-Since", "If-Unmodified-Since", "If-Match", "If-None-Match"}) {
    HttpRequest ranged;
    ranged.method = "GET";
    ranged.headers.add(name, text);
    if (std::string_view(name) != "Range") ranged.headers.add("Range", "bytes=" + text);
    HttpResponse answer;
    StaticFileSender::SendBytes(ranged, bytes, "application/octet-stream", answer);
    if (answer.status == 206) {
      const auto range = answer.headers.get("Content-Range");
      if (!range || answer.body.empty() || answer.body.size() > bytes.size()) __builtin_trap();
    } else if (answer.status == 200 && answer.body != bytes) {
      __builtin_trap();
    }
  }
  return 0;
}
