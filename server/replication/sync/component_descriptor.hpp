// What the shared job and send-system code needs of one networked component type: its size, where
// its change masks lie, and its generated wire members, as data and function pointers. The code
// that walks entities and frames packets (networked_jobs.cpp, delta_send_system.cpp) is compiled
// once; each type adds only componentDescriptorOf<T>(), a handful of one-line thunks. Instantiating
// the whole jobs and send system per type cost 2-6 s of compile time per component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "server/core/byte_buffer.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

struct ComponentDescriptor {
  std::string_view name;      // short name, as messages print it
  std::string_view typeName;  // the schema's name of the type, for its struct index check
  std::int32_t (*structIndex)() = nullptr;
  std::size_t size = 0;
  bool indexed = false;  // written back through the store, which keeps the value index current
  bool serverAuthoritative = false;
  // The change masks (_dirtyMask, _apiMask): offsets into a value and their common width in bytes.
  std::uint16_t dirtyMaskOffset = 0;
  std::uint16_t apiMaskOffset = 0;
  std::uint8_t maskSize = 0;
  // A bit for each field: a whole value sent as a delta marks these and no other.
  std::uint64_t fieldBits = ~std::uint64_t{0};

  void (*writeDelta)(const void* value, Core::ByteWriter& writer) = nullptr;
  void (*serialize)(const void* value, Core::ByteWriter& writer) = nullptr;
  void (*readDeltaTracking)(void* value, Core::ByteReader& reader, std::int32_t entityId) = nullptr;
  void (*deserializeTracking)(void* value, Core::ByteReader& reader, std::int32_t entityId) = nullptr;
  // Read an entry into the thread's scratch value, so that skipping allocates nothing.
  void (*skipDelta)(Core::ByteReader& reader) = nullptr;
  void (*skipSnapshot)(Core::ByteReader& reader) = nullptr;
  bool (*deltaIsFinite)(const Core::ByteReader& reader) = nullptr;
  bool (*snapshotIsFinite)(const Core::ByteReader& reader) = nullptr;
  // Adds a default value, read from the snapshot, to the entity.
  void (*addDeserialized)(const Ecs::Entity& entity, Core::ByteReader& reader) = nullptr;

  // Indexed types only: the value is copied out, changed and written back through the store.
  // Reads a delta into the entity's value (a default one when it has none); false, writing
  // nothing back, when keepKey and the delta changed the indexed value. ownerRead: the entity
  // belongs to this side's player (the value is marked changed from the API and made clean).
  bool (*readIndexedDelta)(const Ecs::Entity& entity, bool has, Core::ByteReader& reader, bool keepKey,
                           bool ownerRead) = nullptr;
  void (*deserializeIndexed)(const Ecs::Entity& entity, Core::ByteReader& reader) = nullptr;
  // Marks the pending fields as server-changed (the dirty entity changes hands).
  void (*passPendingIndexed)(const Ecs::Entity& entity) = nullptr;
};

namespace ComponentMasks {

inline std::uint64_t read(const std::byte* at, std::uint8_t size) noexcept {
  switch (size) {
    case 1: {
      std::uint8_t v;
      std::memcpy(&v, at, 1);
      return v;
    }
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, at, 2);
      return v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, at, 4);
      return v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, at, 8);
      return v;
    }
  }
}

// Little-endian, as every target is: the low bytes of the value are the mask.
inline void write(std::byte* at, std::uint8_t size, std::uint64_t value) noexcept { std::memcpy(at, &value, size); }

inline bool isDirty(const ComponentDescriptor& d, const void* value) noexcept {
  return read(static_cast<const std::byte*>(value) + d.dirtyMaskOffset, d.maskSize) != 0;
}
inline bool changedFromApi(const ComponentDescriptor& d, const void* value) noexcept {
  return read(static_cast<const std::byte*>(value) + d.apiMaskOffset, d.maskSize) != 0;
}
// ClearApiFlag and ClearDirty.
inline void clearSent(const ComponentDescriptor& d, void* value) noexcept {
  std::memset(static_cast<std::byte*>(value) + d.apiMaskOffset, 0, d.maskSize);
  std::memset(static_cast<std::byte*>(value) + d.dirtyMaskOffset, 0, d.maskSize);
}
// MarkChangedFromApi and ClearDirty.
inline void markOwnerRead(const ComponentDescriptor& d, void* value) noexcept {
  std::byte* bytes = static_cast<std::byte*>(value);
  std::memmove(bytes + d.apiMaskOffset, bytes + d.dirtyMaskOffset, d.maskSize);
  std::memset(bytes + d.dirtyMaskOffset, 0, d.maskSize);
}
// _apiMask |= _dirtyMask.
inline void passPending(const ComponentDescriptor& d, void* value) noexcept {
  std::byte* bytes = static_cast<std::byte*>(value);
  write(bytes + d.apiMaskOffset, d.maskSize,
        read(bytes + d.apiMaskOffset, d.maskSize) | read(bytes + d.dirtyMaskOffset, d.maskSize));
}

}  // namespace ComponentMasks

namespace DescriptorSupport {

template <class T>
struct ThreadScratch {
  T value{};
  // Skipped entries may create collections in it; they go with the thread.
  ~ThreadScratch() {
    if constexpr (requires(T& t) { t.DisposeCreated(); }) value.DisposeCreated();
  }
};

template <class T>
T& scratch() {
  thread_local ThreadScratch<T> holder;
  return holder.value;
}

template <class T>
ComponentDescriptor build() {
  static_assert(std::is_standard_layout_v<T>, "the masks are found by their offsets");
  static_assert(sizeof(T{}._dirtyMask) == sizeof(T{}._apiMask));
  ComponentDescriptor d;
  if constexpr (requires { T::ComponentName; }) {
    d.name = T::ComponentName;
  } else {
    d.name = Ecs::typeName<T>();
  }
  d.typeName = Ecs::typeName<T>();
  d.structIndex = &Ecs::StructInfo<T>::Index;
  d.size = sizeof(T);
  d.indexed = requires(const T& t) { t.GetIndexedValue(); };
  if constexpr (requires { T::IsServerAuthoritative; }) d.serverAuthoritative = T::IsServerAuthoritative;
  d.dirtyMaskOffset = static_cast<std::uint16_t>(offsetof(T, _dirtyMask));
  d.apiMaskOffset = static_cast<std::uint16_t>(offsetof(T, _apiMask));
  d.maskSize = static_cast<std::uint8_t>(sizeof(T{}._dirtyMask));
  if constexpr (requires { typename T::Fields; }) {
    std::uint64_t bits = 0;
    T::Fields::forEach([&](const auto& field) { bits |= std::uint64_t{1} << field.BitIndex; });
    d.fieldBits = bits;
  }
  d.writeDelta = [](const void* v, Core::ByteWriter& w) { static_cast<const T*>(v)->WriteDelta(w); };
  d.serialize = [](const void* v, Core::ByteWriter& w) { static_cast<const T*>(v)->Serialize(w); };
  d.readDeltaTracking = [](void* v, Core::ByteReader& r, std::int32_t id) { static_cast<T*>(v)->ReadDeltaTracking(r, id); };
  d.deserializeTracking = [](void* v, Core::ByteReader& r, std::int32_t id) {
    static_cast<T*>(v)->DeserializeTracking(r, id);
  };
  d.skipDelta = [](Core::ByteReader& r) { scratch<T>().ReadDelta(r); };
  d.skipSnapshot = [](Core::ByteReader& r) { scratch<T>().Deserialize(r); };
  d.deltaIsFinite = [](const Core::ByteReader& r) {
    if constexpr (requires { T::IsDeltaFinite(r); }) return T::IsDeltaFinite(r);
    return true;
  };
  d.snapshotIsFinite = [](const Core::ByteReader& r) {
    if constexpr (requires { T::IsSnapshotFinite(r); }) return T::IsSnapshotFinite(r);
    return true;
  };
  d.addDeserialized = [](const Ecs::Entity& entity, Core::ByteReader& r) {
    T value{};
    value.Deserialize(r);
    entity.AddComponent(value);
  };
  if constexpr (requires(const T& t) { t.GetIndexedValue(); }) {
    d.readIndexedDelta = [](const Ecs::Entity& entity, bool has, Core::ByteReader& r, bool keepKey, bool ownerRead) {
      T value = has ? entity.GetComponent<T>() : T{};
      const auto key = value.GetIndexedValue();
      value.ReadDeltaTracking(r, entity.Id);
      if (keepKey && !(value.GetIndexedValue() == key)) return false;
      if (ownerRead) {
        value.MarkChangedFromApi();
        value.ClearDirty();
      }
      entity.AddComponent(value);
      return true;
    };
    d.deserializeIndexed = [](const Ecs::Entity& entity, Core::ByteReader& r) {
      T value = entity.GetComponent<T>();
      value.DeserializeTracking(r, entity.Id);
      entity.AddComponent(value);
    };
    d.passPendingIndexed = [](const Ecs::Entity& entity) {
      T value = entity.GetComponent<T>();
      if (!value.IsDirty()) return;
      value._apiMask |= value._dirtyMask;
      entity.AddComponent(value);
    };
  }
  return d;
}

}  // namespace DescriptorSupport

template <class T>
const ComponentDescriptor& componentDescriptorOf() {
  static const ComponentDescriptor descriptor = DescriptorSupport::build<T>();
  return descriptor;
}

}  // namespace Halyard::Relay
