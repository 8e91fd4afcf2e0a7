// Feeds arbitrary bytes to the manifest reader; whatever reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/errors.hpp"
#include "server/mods/packages/mod_manifest.hpp"

using Halyard::Relay::Server::Mods::ModManifestSerializerContext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto manifest = ModManifestSerializerContext::Deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    const auto again = ModManifestSerializerContext::Deserialize(ModManifestSerializerContext::Serialize(*manifest));
    if (!again || !(*again == *manifest)) std::abort();
  } catch (const Halyard::FormatException&) {
  } catch (const Halyard::InvalidOperationException&) {
  }
  return 0;
}
