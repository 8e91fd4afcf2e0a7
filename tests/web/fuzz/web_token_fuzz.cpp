// Tokens and key sets from outside: a key set as the authority would serve it, and tokens checked
// against a fixed key set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/web/game_tickets.hpp"

using namespace Halyard::Web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static auto clock = std::make_shared<SystemWebClock>();
  static auto fixed = [] {
    auto keys = std::make_shared<AuthorityKeys>("https://authority.invalid", Halyard::Core::Logger(), clock);
    keys->SetKeySetForTesting(
        R"({"keys":[{"kty":"EC","kid":"e","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})");
    return keys;
  }();
  (void)fixed->Validate(text, "gameserver-api");
  AuthorityKeys parsed("https://authority.invalid", Halyard::Core::Logger(), clock);
  try {
    parsed.SetKeySetForTesting(text);
  } catch (const std::exception&) {
  }
  return 0;
}
