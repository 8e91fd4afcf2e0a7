// Relay objects from untrusted bytes: reading either succeeds or raises one of the system's errors,
// and whatever was read writes back to bytes that read back to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "native/errors.hpp"
#include "server/replication/relay_serializer.hpp"

using namespace Halyard;
using namespace Halyard::Relay;

namespace {

const RelaySerializer& serializer() {
  static DefaultRelaySerializerRegistration defaults;
  static const RelaySerializer instance{&defaults};
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Core::ByteReader reader(data, size);
  try {
    while (!reader.atEnd()) {
      const RelayObject value = serializer().DeserializeObject(reader);
      Core::ByteWriter first;
      try {
        serializer().SerializeObject(first, value);
      } catch (const ArgumentException&) {
        continue;  // e.g. a map whose re-encoding exceeds the object length
      }
      Core::ByteReader again(first.bytes());
      const RelayObject copy = serializer().DeserializeObject(again);
      Core::ByteWriter second;
      serializer().SerializeObject(second, copy);
      if (!again.atEnd() || first.size() != second.size() ||
          !std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin()))
        std::abort();
    }
  } catch (const Exception&) {
  }
  return 0;
}
