// Reads one HTTP/1.1 request from bytes with the server's own limits (the fuzz target's door into
// the wire parser).
#pragma once

#include <optional>
#include <string_view>

#include "server/web/http_message.hpp"

namespace Halyard::Web {

std::optional<HttpRequest> ParseHttpRequest(std::string_view bytes);

}  // namespace Halyard::Web
