// What every component sync system shares: the callback blocks handed to the managed client, the
// questions put to the mapping policy and their order, the change tests of the game-to-data copy and
// the guard that keeps exceptions out of managed code. Kept light: systems include it in bulk.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>

namespace Hly {

// The managed mapping policy as the sync systems ask it (the directory answers through the managed
// client). Asked afresh at every step: an answer is never reused within a call.
class MappingPolicy {
 public:
  virtual bool ShouldEcsCopyToGame(std::uint32_t componentTypeId, void* gameActor) const = 0;
  virtual bool CanSetFromApi(std::uint32_t componentTypeId, void* gameActor) const = 0;
  virtual bool ShouldGameCopyToEcs(std::uint32_t componentTypeId, void* gameActor) const = 0;
  virtual bool ShouldEcsCopyToGameForEntity(std::uint32_t componentTypeId, std::uint32_t entityId) const = 0;
  virtual bool CanSetFromApiForEntity(std::uint32_t componentTypeId, std::uint32_t entityId) const = 0;
  virtual bool ShouldGameCopyToEcsForEntity(std::uint32_t componentTypeId, std::uint32_t entityId) const = 0;

 protected:
  ~MappingPolicy() = default;
};

// The composition root's one slot for the policy; systems keep a reference to it and read it per call.
using MappingPolicySlot = MappingPolicy* const;

}  // namespace Hly

namespace Hly::ECS::Systems {

// The managed entity handle; its low 32 bits are the entity id.
using EntityHandle = std::uint64_t;
constexpr std::uint32_t EntityIdOf(EntityHandle entity) noexcept { return static_cast<std::uint32_t>(entity); }

// --- the guard: nothing unwinds into the managed caller ---

// "[<system>] Exception in Update for entity RawEntity[<id>]: <what>"; never throws.
void ReportUpdateException(const char* system, EntityHandle entity, const char* what) noexcept;
// "[<system>] Exception in <callback>: <what>" for callbacks without an entity; never throws.
void ReportCallbackException(const char* system, const char* callback, const char* what) noexcept;

template <class Step>
void GuardEntityStep(const char* system, EntityHandle entity, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    ReportUpdateException(system, entity, e.what());
  } catch (...) {
    ReportUpdateException(system, entity, "unknown exception");
  }
}

template <class Step>
void GuardCallback(const char* system, const char* callback, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    ReportCallbackException(system, callback, e.what());
  } catch (...) {
    ReportCallbackException(system, callback, "unknown exception");
  }
}

// --- callback blocks ---

// A query system: slot 0 the destructor, slot 1 GetNativeBinding. The derived system passes itself
// to the constructor and provides `static constexpr const char* kName` and
// `void Update(C*..., EntityHandle)`; every call reaches it inside the guard.
template <class... C>
class NativeQuerySystem {
 public:
  using UpdateFn = void (*)(void* context, C*..., EntityHandle entity) noexcept;
  struct NativeBinding {
    void* Context;
    UpdateFn Update;
  };
  static_assert(sizeof(NativeBinding) == 16);

  virtual ~NativeQuerySystem() = default;
  virtual NativeBinding* GetNativeBinding(NativeBinding* out) {
    out->Context = this;
    out->Update = update_;
    return out;
  }

 protected:
  template <class Derived>
  explicit NativeQuerySystem(Derived*) noexcept : update_(&Thunk<Derived>) {}
  NativeQuerySystem(const NativeQuerySystem&) = delete;
  NativeQuerySystem& operator=(const NativeQuerySystem&) = delete;

 private:
  template <class Derived>
  static void Thunk(void* context, C*... components, EntityHandle entity) noexcept {
    auto* self = static_cast<Derived*>(static_cast<NativeQuerySystem*>(context));
    GuardEntityStep(Derived::kName, entity, [&] { self->Update(components..., entity); });
  }
  UpdateFn update_;
};

// A scoped query system: the block brackets each frame's entities with BeginUpdate and EndUpdate.
// The derived system also provides `void BeginUpdate()` and `void EndUpdate()`.
template <class Metadata, class LocalForm, class Form>
class NativeScopedQuerySystem {
 public:
  using FrameFn = void (*)(void* context) noexcept;
  using UpdateFn = void (*)(void* context, Metadata*, LocalForm*, Form*, EntityHandle entity) noexcept;
  struct NativeBinding {
    void* Context;
    FrameFn BeginUpdate;
    UpdateFn Update;
    FrameFn EndUpdate;
  };
  static_assert(sizeof(NativeBinding) == 32);

  virtual ~NativeScopedQuerySystem() = default;
  virtual NativeBinding* GetNativeBinding(NativeBinding* out) {
    out->Context = this;
    out->BeginUpdate = begin_;
    out->Update = update_;
    out->EndUpdate = end_;
    return out;
  }

 protected:
  template <class Derived>
  explicit NativeScopedQuerySystem(Derived*) noexcept
      : begin_(&Begin<Derived>), update_(&Thunk<Derived>), end_(&End<Derived>) {}
  NativeScopedQuerySystem(const NativeScopedQuerySystem&) = delete;
  NativeScopedQuerySystem& operator=(const NativeScopedQuerySystem&) = delete;

 private:
  template <class Derived>
  static Derived* Self(void* context) noexcept {
    return static_cast<Derived*>(static_cast<NativeScopedQuerySystem*>(context));
  }
  template <class Derived>
  static void Begin(void* context) noexcept {
    GuardCallback(Derived::kName, "BeginUpdate", [&] { Self<Derived>(context)->BeginUpdate(); });
  }
  template <class Derived>
  static void End(void* context) noexcept {
    GuardCallback(Derived::kName, "EndUpdate", [&] { Self<Derived>(context)->EndUpdate(); });
  }
  template <class Derived>
  static void Thunk(void* context, Metadata* m, LocalForm* l, Form* f, EntityHandle entity) noexcept {
    GuardEntityStep(Derived::kName, entity, [&] { Self<Derived>(context)->Update(m, l, f, entity); });
  }
  FrameFn begin_;
  UpdateFn update_;
  FrameFn end_;
};

// The base of systems with no query (the puppet mirror): slot 0 the destructor, slot 1
// GetNativeBinding.
class NativeBaseSystem {
 public:
  using UpdateFn = void (*)(void* context) noexcept;
  struct NativeBinding {
    void* Context;
    UpdateFn Update;
  };
  static_assert(sizeof(NativeBinding) == 16);

  virtual ~NativeBaseSystem() = default;
  virtual NativeBinding* GetNativeBinding(NativeBinding* out) = 0;
};

// --- the policy order ---

// Exclusive systems stop once data went to the game; continuing systems go on to the game-to-data step.
enum class SyncShape : std::uint8_t { Exclusive, Continuing };
// Policy: values stay forced until the next change. Api: a mod API write, applied once.
enum class ToGameFlavour : std::uint8_t { Policy, Api };

// The standard per-entity order: ShouldEcsCopyToGame, else CanSetFromApi with a non-zero mask (the
// mask cleared after the copy); exclusive systems stop there after a copy; a still pending API write
// blocks the game-to-data copy; then ShouldGameCopyToEcs. toGame(ToGameFlavour) and fromGame().
template <class Mask, class ToGame, class FromGame>
void RunStandardOrder(const MappingPolicy& policy, std::uint32_t typeId, void* actor, Mask& apiMask,
                      SyncShape shape, ToGame&& toGame, FromGame&& fromGame) {
  bool copied = false;
  if (policy.ShouldEcsCopyToGame(typeId, actor)) {
    toGame(ToGameFlavour::Policy);
    copied = true;
  } else if (policy.CanSetFromApi(typeId, actor) && apiMask != 0) {
    toGame(ToGameFlavour::Api);
    apiMask = 0;
    copied = true;
  }
  if (copied && shape == SyncShape::Exclusive) return;
  if (policy.CanSetFromApi(typeId, actor) && apiMask != 0) return;
  if (policy.ShouldGameCopyToEcs(typeId, actor)) fromGame();
}

// Components with no actor, data to the game only: the policy, else a pending API write (cleared).
template <class Mask, class ToGame>
void RunEntityToGameOrder(const MappingPolicy& policy, std::uint32_t typeId, std::uint32_t entityId, Mask& apiMask,
                          ToGame&& toGame) {
  if (policy.ShouldEcsCopyToGameForEntity(typeId, entityId)) {
    toGame(ToGameFlavour::Policy);
  } else if (policy.CanSetFromApiForEntity(typeId, entityId) && apiMask != 0) {
    toGame(ToGameFlavour::Api);
    apiMask = 0;
  }
}

// Components with no actor, game state in only; a pending API write blocks it.
template <class Mask, class FromGame>
void RunEntityFromGameOrder(const MappingPolicy& policy, std::uint32_t typeId, std::uint32_t entityId,
                            const Mask& apiMask, FromGame&& fromGame) {
  if (policy.CanSetFromApiForEntity(typeId, entityId) && apiMask != 0) return;
  if (policy.ShouldGameCopyToEcsForEntity(typeId, entityId)) fromGame();
}

// --- change tests of the game-to-data direction (a value is written only when its wire form tells
// it apart from the stored one) ---

template <class Mask>
constexpr void MarkDirty(Mask& dirtyMask, unsigned bit) noexcept {
  dirtyMask = static_cast<Mask>(dirtyMask | (Mask{1} << bit));
}

// The distance tests run inline (most reads of a steady frame stop there); the wire forms are
// compared out of line.
namespace Detail {
bool HalfFormsDiffer(float stored, float read) noexcept;
bool HalfFormsDiffer(const float* stored, const float* read, int count) noexcept;
bool QuantizedFormsDiffer(const float* stored, const float* read, int count, float min, float max, int bits) noexcept;
bool UnitFormsDiffer(float stored, float read) noexcept;
inline float SyncSquaredDistance(const float* a, const float* b, int count) noexcept {
  float sum = 0;
  for (int i = 0; i < count; ++i) sum += (b[i] - a[i]) * (b[i] - a[i]);
  return sum;
}
}  // namespace Detail

inline bool HalfChanged(float stored, float read) noexcept {
  return std::fabs(read - stored) > 0.1f && Detail::HalfFormsDiffer(stored, read);
}
inline bool HalfVectorChanged(const float* stored, const float* read, int count) noexcept {
  return Detail::SyncSquaredDistance(stored, read, count) > 0.01f && Detail::HalfFormsDiffer(stored, read, count);
}
inline bool QuantizedVectorChanged(const float* stored, const float* read, int count, float min, float max,
                                   int bits) noexcept {
  return Detail::SyncSquaredDistance(stored, read, count) > 0.01f &&
         Detail::QuantizedFormsDiffer(stored, read, count, min, max, bits);
}
// A scalar quantized in [0, 1] with 8 bits.
inline bool UnitScalarChanged(float stored, float read) noexcept {
  return std::fabs(read - stored) > 0.1f && Detail::UnitFormsDiffer(stored, read);
}
// An angle in degrees in its 16-bit wire form.
bool AngleChanged(float stored, float read) noexcept;
// Floats with no wire form (play rates, montage positions, vitals): exactly one of the two is zero,
// or they differ by more than 0.1.
inline bool PlainFloatChanged(float stored, float read) noexcept {
  return ((stored == 0.0f) != (read == 0.0f)) || std::fabs(read - stored) > 0.1f;
}
// Texts and other plain records compare byte for byte (a text's length, form and content bytes).
template <class T>
bool BytesDiffer(const T& stored, const T& read) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  return std::memcmp(&stored, &read, sizeof(T)) != 0;
}

// Writes `read` into `field` and marks its bit when `changed`; returns `changed`.
template <class T, class Mask>
bool WriteIfChanged(T& field, const T& read, bool changed, Mask& dirtyMask, unsigned bit) noexcept {
  if (!changed) return false;
  field = read;
  MarkDirty(dirtyMask, bit);
  return true;
}

}  // namespace Hly::ECS::Systems
