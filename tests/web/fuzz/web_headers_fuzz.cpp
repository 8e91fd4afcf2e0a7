// Header and query texts from outside: the session cookie, Cookie and Authorization headers, query
// binding and the connection string.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/web/authentication.hpp"
#include "server/web/data/sqlite_connection.hpp"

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
  return 0;
}
