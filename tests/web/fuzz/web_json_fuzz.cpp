// The web JSON reader on outside bytes: each record read, then written under both option sets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/web/web_records.hpp"

using namespace Halyard::Web;

namespace {
template <typename T>
void roundTrip(std::string_view text) {
  try {
    const auto value = WebJson::Deserialize<T>(text);
    (void)WebJson::Serialize(value, WebJsonOptions::Context());
    (void)WebJson::Serialize(value, WebJsonOptions::Http());
  } catch (const std::exception&) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<AuthMeResponse>(text);
  roundTrip<OidcTokenResponse>(text);
  roundTrip<IdTokenClaims>(text);
  roundTrip<VerifyPinRequest>(text);
  roundTrip<ServerStatusResponse>(text);
  roundTrip<GamePlayerSort>(text);
  return 0;
}
