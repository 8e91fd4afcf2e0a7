// Component readers take bytes straight from clients (snapshots and deltas). Whatever arrives, a
// reader either applies it or raises one of the system's errors, and what it applied writes back
// and reads again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "tests/replication/test_components.hpp"

namespace {

using Halyard::Core::ByteReader;
using Halyard::Core::ByteWriter;
using Halyard::Relay::Testing::TestAllKindsComponent;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;

struct Created : TestAllKindsComponent {
  Created() { Init(AllocatorKind::Cpp); }
  ~Created() { Dispose(); }
};

std::vector<std::uint8_t> snapshotOf(const TestAllKindsComponent& c) {
  ByteWriter w;
  c.Serialize(w);
  return {w.bytes().begin(), w.bytes().end()};
}

void checkSnapshotRoundTrip(const TestAllKindsComponent& c) {
  const auto first = snapshotOf(c);
  Created again;
  ByteReader r(first);
  again.Deserialize(r);
  if (snapshotOf(again) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader, the rest is its input.
  const std::uint8_t mode = data[0] & 1;
  ByteReader input(data + 1, size - 1);
  Created c;
  try {
    (void)TestAllKindsComponent::IsDeltaFinite(input);
    (void)TestAllKindsComponent::IsSnapshotFinite(input);
    if (mode == 0) {
      c.Deserialize(input);
    } else {
      c.ReadDelta(input);
    }
  } catch (const Halyard::Exception&) {
    return 0;
  }
  checkSnapshotRoundTrip(c);
  return 0;
}
