// Response compression at the fastest level: Brotli, then gzip, chosen by Accept-Encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Web {

enum class ContentCoding { Brotli, Gzip };

// The coding the request accepts, in our order of preference; none when it accepts neither.
std::optional<ContentCoding> chooseCoding(std::string_view acceptEncoding);
std::string compressBody(std::string_view body, ContentCoding coding);
std::string_view codingName(ContentCoding coding) noexcept;

}  // namespace Halyard::Web
