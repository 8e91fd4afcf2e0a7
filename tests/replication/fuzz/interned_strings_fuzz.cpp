// Interned string fields and table bodies from untrusted bytes, with an index bound that knows a
// few strings. Failures must be the system's errors; unknown ids read as empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "native/errors.hpp"
#include "server/core/native_string_wire.hpp"
#include "server/replication/interned_strings.hpp"
#include "server/replication/var_int.hpp"

using namespace Halyard;
using namespace Halyard::Relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ServerInternedStringIndex index(8);
  InternedStringIndexBinding bind(&index);
  std::uint32_t id;
  index.TryGetIdForWrite(NativeString256("idle", false), id);
  index.TryGetIdForWrite(NativeString256("run", true), id);

  Core::ByteReader reader(data, size);
  try {
    if (size > 0 && (data[0] & 1)) {
      // A table body as a client would receive it.
      reader.skip(1);
      const std::uint32_t first = GetVarUInt(reader);
      const std::uint32_t count = GetVarUInt(reader);
      (void)first;
      for (std::uint32_t i = 0; i < count; ++i)
        (void)Quenby::Native::Container::NetSerializationExtensions::Deserialize<NativeString256>(reader);
      return 0;
    }
    while (!reader.atEnd()) {
      NativeString256 value;
      InternedStringCodec::Read(reader, value);
      if (value.length > NativeString256::Capacity) std::abort();
      Core::ByteWriter w;
      InternedStringCodec::Write(w, value);
      Core::ByteReader again(w.bytes());
      NativeString256 back;
      InternedStringCodec::Read(again, back);
      if (!(back == value)) std::abort();
    }
  } catch (const Exception&) {
  }
  return 0;
}
