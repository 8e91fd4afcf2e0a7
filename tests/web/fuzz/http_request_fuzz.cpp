// Raw request bytes through the HTTP parser and the pipeline's routing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/web/http_parse.hpp"
#include "server/web/web_application.hpp"

using namespace Halyard::Web;

// Parses each input as one HTTP request and, if the parser accepts it, runs it through an
// application with one plain and one templated anonymous route. The answer is not inspected.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto app = [] {
    // Built on the first input and shared by later ones, so an input costs only its parse and
    // dispatch.
    auto a = std::make_shared<WebApplication>(WebApplicationSettings{}, Halyard::Core::Logger(),
                                              std::make_shared<SystemWebClock>());
    a->Map({"GET"}, "/ping", [](RequestContext& c) { c.Response.setText(200, "pong", "text/plain"); }).AllowAnonymous();
    a->Map({"GET"}, "/api/x/{id:guid}/{**rest}", [](RequestContext& c) { c.Status(204); }).AllowAnonymous();
    return a;
  }();
  auto request = ParseHttpRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (request) {
    HttpResponse response;
    app->handle(*request, response);
  }
  return 0;
}
