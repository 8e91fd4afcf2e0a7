// Helpers of the tests of the AI, potion form, animation and appearance components.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "server/core/byte_buffer.hpp"
#include "server/game/components_i.hpp"
#include "tests/replication/component_test_support.hpp"

namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing {

using Core::ByteReader;
using Core::ByteWriter;
using Quenby::Native::Container::NativeList;
using Quenby::Native::Container::NativeString256;
using Relay::Testing::FakeChangeTrackingStore;
using AllocatorKind = Quenby::Native::LowLevel::AllocatorKind;
using Bytes = std::vector<std::uint8_t>;
namespace Values = ::Halyard::Relay::Common::Corvale::ECS::Values;

inline Bytes bytesOf(const ByteWriter& w) { return {w.data(), w.data() + w.size()}; }

template <class C>
Bytes snapshotOf(const C& c) {
  ByteWriter w;
  c.Serialize(w);
  return bytesOf(w);
}

template <class C>
Bytes deltaOf(const C& c) {
  ByteWriter w;
  c.WriteDelta(w);
  return bytesOf(w);
}

inline NativeString256 text(const std::string& s, bool wide = false) { return NativeString256(s, wide); }

template <class Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Releases whatever collections a component holds, whoever created them (Init, a reader, Assign).
template <class L>
void releaseIfCreated(L& collection) {
  if (collection.IsCreated()) collection.Dispose();
}
inline void releaseAll(AiStateComponent&) {}
inline void releaseAll(AnimationMovementComponent&) {}
inline void releaseAll(AiIntentComponent& c) { releaseIfCreated(c._queue); }
inline void releaseAll(AlchemyFormComponent& c) { releaseIfCreated(c._effects); }
inline void releaseAll(AnimationStateComponent& c) {
  releaseIfCreated(c._animActionSamples);
  releaseIfCreated(c._gameplayTags);
  releaseIfCreated(c._animTags);
  releaseIfCreated(c._lastAnimTags);
  releaseIfCreated(c._attackingTags);
  releaseIfCreated(c._blockingTags);
  releaseIfCreated(c._equipUnequipTags);
  releaseIfCreated(c._castingRequestSamples);
  releaseIfCreated(c._meleeMontageSamples);
}
inline void releaseAll(AppearanceComponent& c) {
  releaseIfCreated(c._faceMorph);
  releaseIfCreated(c._skinParam);
  releaseIfCreated(c._skinColor);
  releaseIfCreated(c._boneScaling);
  releaseIfCreated(c._faceMatOverride);
  releaseIfCreated(c._hairColor);
}

// A zero-filled component (as a reader gets it) whose collections are released at the end.
template <class C>
struct Owned : C {
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { releaseAll(*this); }
};

// A component as the entity store makes it: its collections created in Cpp.
template <class C>
struct Live : Owned<C> {
  Live() { this->Init(AllocatorKind::Cpp); }
};

}  // namespace Halyard::Relay::Common::Corvale::ECS::Components::Testing
