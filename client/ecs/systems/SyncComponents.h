// Client mirrors of the per-entity components every actor sync system reads, and the delete handler
// of the actor mapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/ecs/EntityDeleteHooks.h"

namespace Hly::State {
class CorvaleMpEntityActorState;
}

namespace Hly::ECS::Components {

// The game actor shown for the entity (null when none).
struct MappingComponent {
  RC::Unreal::UObject* Actor;

  // Detaches (or despawns, or keeps for the server) the entity's actor unless it has none, then
  // clears the pointer.
  class NativeEntityDeleteImpl final : public NativeEntityDeleteImplGeneratedBase {
   public:
    explicit NativeEntityDeleteImpl(State::CorvaleMpEntityActorState& actors) : actors_(actors) {}
    void OnNativeEntityDelete(std::uint64_t entity, void* component) override;

   private:
    State::CorvaleMpEntityActorState& actors_;
  };
};
static_assert(sizeof(MappingComponent) == 8);

// The game reference id of the entity's object (0 when none).
struct LocalRefIdComponent {
  std::uint32_t RefId;
};
static_assert(sizeof(LocalRefIdComponent) == 4);

}  // namespace Hly::ECS::Components
