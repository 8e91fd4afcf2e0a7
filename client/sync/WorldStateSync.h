// The world scope's named flags into the game's global variables: each flag is written when it
// differs, position by position, from what was last written there; everything again after a reset.
#pragma once

#include <cstdint>
#include <vector>

#include "client/ecs/Components.h"
#include "client/managed/SyncProtocol.h"
#include "native/native_list.hpp"
#include "native/native_string.hpp"

namespace Keel::Control {
class WorldStateControl;
}
namespace Keel::Control::Contract {
class GameFlowControl;
}

namespace Hly::ECS {

struct WorldFlagEntry {
  Quenby::Native::Container::NativeString64 Name;
  float Value;
};
static_assert(sizeof(WorldFlagEntry) == 68 && offsetof(WorldFlagEntry, Value) == 64);

struct WorldStateComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  Quenby::Native::Container::NativeList<WorldFlagEntry> _flags;
};
static_assert(sizeof(WorldStateComponent) == 32 && offsetof(WorldStateComponent, _flags) == 8);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

class WorldStateSyncSystem final : public NativeQuerySystem<MetadataComponent, WorldStateComponent> {
 public:
  static constexpr const char* kName = "WorldStateSyncSystem";
  WorldStateSyncSystem(Keel::Control::WorldStateControl& worldState, Keel::Control::Contract::GameFlowControl& gameFlow);
  void Update(MetadataComponent* metadata, WorldStateComponent* state, EntityHandle entity);

 private:
  Keel::Control::WorldStateControl& worldState_;
  std::vector<WorldFlagEntry> applied_;
  std::uint8_t* sessionReset_;
};

}  // namespace Hly::ECS::Systems
