// Decodes peer bytes as snapshots and deltas, and save text as save records, of the components with
// lists, records, strings and the hand-written save form. Bad input must raise the system's error;
// whatever decodes must encode to bytes that decode and encode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"
#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/game/components_ii.hpp"

namespace {

using namespace Halyard::Relay::Common::Corvale::ECS::Components;
using Halyard::Core::ByteReader;
using Halyard::Core::ByteWriter;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;

// Releases whatever lists and dictionaries a partly applied read left created.
template <class C>
void releaseAll(const C& c) {
  // Getter is called on a const component, and the header it returns is a local that can be asked
  // for its state and disposed.
  C::Fields::forEach([&](const auto& field) {
    auto header = field.Getter(c);
    // Fields whose header lacks either call compile to nothing here, so one template serves
    // components with and without containers.
    if constexpr (requires { header.IsCreated(); header.Dispose(); }) {
      // A read that threw early may not have reached this field, so only created containers are
      // disposed.
      if (header.IsCreated()) header.Dispose();
    }
  });
}

template <class C>
std::vector<std::uint8_t> encode(const C& c, bool delta) {
  ByteWriter w;
  if (delta) c.WriteDelta(w);
  else c.Serialize(w);
  return w.release();
}

// A false return can leave c half filled, so the caller still has to release it. Exceptions
// outside Halyard::Exception escape and count as a crash. Unread trailing bytes are not checked.
template <class C>
bool decode(C& c, const std::uint8_t* data, std::size_t size, bool delta) {
  try {
    ByteReader r(data, size);
    if (delta) c.ReadDelta(r);
    else c.Deserialize(r);
  } catch (const Halyard::Exception&) {
    return false;
  }
  return true;
}

template <class C>
void checkWire(const std::uint8_t* data, std::size_t size, bool delta) {
  C first{};
  if (!decode(first, data, size, delta)) {
    releaseAll(first);
    return;
  }
  // The comparison starts from this encoding rather than the input, which may carry trailing bytes
  // that decode ignores.
  const auto once = encode(first, delta);
  C second{};
  if (!decode(second, once.data(), once.size(), delta)) std::abort();
  // Equal masks keep the byte comparison below from failing merely because the two components have
  // different dirty bits.
  second._dirtyMask = first._dirtyMask;
  if (encode(second, delta) != once) std::abort();
  releaseAll(first);
  releaseAll(second);
}

template <class C>
std::string saveOf(const C& c) {
  Halyard::Core::JsonWriter w;
  c.WriteSave(w);
  return w.take();
}

template <class C>
void checkSave(const std::uint8_t* data, std::size_t size) {
  C first{};
  // Components that offer Init get it before ReadSave, and second is prepared the same way so both
  // loads start alike.
  if constexpr (requires { first.Init(AllocatorKind::Cpp); }) first.Init(AllocatorKind::Cpp);
  try {
    // Parsing sits inside the try with ReadSave, so malformed text and a well-formed but
    // unacceptable record are both ordinary rejections.
    const auto doc = Halyard::Core::JsonDocument::parse(
        std::string_view(reinterpret_cast<const char*>(data), size));
    first.ReadSave(doc.root());
  } catch (const Halyard::Exception&) {
    releaseAll(first);
    return;
  }
  std::string once;
  try {
    once = saveOf(first);
  } catch (const Halyard::ArgumentException&) {  // a loaded NaN or infinity has no JSON number
    releaseAll(first);
    return;
  }
  C second{};
  if constexpr (requires { second.Init(AllocatorKind::Cpp); }) second.Init(AllocatorKind::Cpp);
  // No try here: text that saveOf produced must parse and load, so an exception escapes and is
  // reported as a crash.
  const auto doc = Halyard::Core::JsonDocument::parse(once);
  second.ReadSave(doc.root());
  if (saveOf(second) != once) std::abort();
  releaseAll(first);
  releaseAll(second);
}

}  // namespace

// The first byte picks the test: the top bit selects delta form and the low seven bits the case.
// For example, 0x83 gives delta and case 3, EnchantedItemFormComponent. Save cases ignore the bit,
// so 0x0A and 0x8A both run case 10.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* body = data + 1;
  const std::size_t n = size - 1;
  const bool delta = (data[0] & 0x80) != 0;
  switch (data[0] & 0x7F) {
    case 0: checkWire<SpawnerStateComponent>(body, n, delta); break;
    case 1: checkWire<DialogueComponent>(body, n, delta); break;
    case 2: checkWire<JournalComponent>(body, n, delta); break;
    case 3: checkWire<EnchantedItemFormComponent>(body, n, delta); break;
    case 4: checkWire<EquipmentComponent>(body, n, delta); break;
    case 5: checkWire<ItemValuesComponent>(body, n, delta); break;
    case 6: checkWire<CellHandoffTargetComponent>(body, n, delta); break;
    case 7: checkWire<NpcTemplateComponent>(body, n, delta); break;
    case 8: checkSave<SpawnerStateComponent>(body, n); break;
    case 9: checkSave<EquipmentComponent>(body, n); break;
    case 10: checkSave<ContainerTemplateComponent>(body, n); break;
    case 11: checkSave<CharacterIdentityComponent>(body, n); break;
    case 12: checkSave<SkillAttributesComponent>(body, n); break;
    // Selectors 13 to 127 do nothing.
    default: break;
  }
  return 0;
}
