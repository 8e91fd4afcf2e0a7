// Shared world objects into the local game, one way, by the game reference each entity is shown by:
// a container's replicated contents, a dropped item's extra values and stack count, a plant's
// harvested state. No policy is asked; the controls underneath drop what has not changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/controls/ContainerControl.h"
#include "client/core/GateJobOwner.h"
#include "client/ecs/Components.h"
#include "client/ecs/SessionState.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncProtocol.h"
#include "native/native_list.hpp"

namespace Keel::Core {
class KsrThreadGate;
}
namespace Keel::Control {
class FloraControl;
}

namespace Hly::ECS {

// One item of a container with local form ids, as the client-only list holds it (20 bytes).
struct LocalContainerEntry {
  std::uint32_t FormId;
  std::int32_t Count;
  std::uint8_t Worn;
  float Health;
  float Charge;
};
static_assert(sizeof(LocalContainerEntry) == 20 && offsetof(LocalContainerEntry, Health) == 12);

struct LocalContainerItemsComponent {
  Quenby::Native::Container::NativeList<LocalContainerEntry> Items;
};
static_assert(sizeof(LocalContainerItemsComponent) == 24);

// -1.0 in either value: no override, the game's value stays.
struct DroppedItemExtraDataComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  float _durability;
  float _charge;
};
static_assert(sizeof(DroppedItemExtraDataComponent) == 12 && offsetof(DroppedItemExtraDataComponent, _durability) == 4);
inline constexpr float kNoInstanceOverride = -1.0f;

struct StackCountComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::int32_t _count;
};
static_assert(sizeof(StackCountComponent) == 8 && offsetof(StackCountComponent, _count) == 4);

#pragma pack(push, 1)
struct FloraComponent {
  std::uint8_t _dirtyMask;
  std::uint8_t _apiMask;
  std::uint8_t _isHarvested;
  std::uint16_t _harvestedBy;
};
#pragma pack(pop)
static_assert(sizeof(FloraComponent) == 5 && offsetof(FloraComponent, _harvestedBy) == 3);

}  // namespace Hly::ECS

namespace Hly::ECS::Systems {

using Components::LocalRefIdComponent;

class ContainerItemsSyncSystem final
    : public NativeQuerySystem<MetadataComponent, LocalRefIdComponent, LocalContainerItemsComponent> {
 public:
  static constexpr const char* kName = "ContainerItemsSyncSystem";
  explicit ContainerItemsSyncSystem(Keel::Control::ContainerControl& containers);
  void Update(MetadataComponent* metadata, LocalRefIdComponent* refId, LocalContainerItemsComponent* items,
              EntityHandle entity);

 private:
  Keel::Control::ContainerControl& containers_;
  std::vector<Keel::Control::ContainerItem> desired_;
};

class DroppedItemExtraDataSyncSystem final
    : public NativeQuerySystem<MetadataComponent, LocalRefIdComponent, DroppedItemExtraDataComponent,
                               StackCountComponent> {
 public:
  struct PendingExtra {
    float Durability;
    float Charge;
    std::int32_t StackCount;
  };
  static constexpr const char* kName = "DroppedItemExtraDataSyncSystem";
  explicit DroppedItemExtraDataSyncSystem(Keel::Core::KsrThreadGate& gate);
  void Update(MetadataComponent* metadata, LocalRefIdComponent* refId, DroppedItemExtraDataComponent* extra,
              StackCountComponent* stack, EntityHandle entity);
  // KSR thread: at most one record per reference, the last one written before this tick.
  void KsrApplyPending();

 private:
  std::recursive_mutex lock_;
  std::unordered_map<std::uint32_t, PendingExtra> pending_;
  std::unordered_map<std::uint32_t, PendingExtra> working_;
  Keel::Core::GateJobOwner<DroppedItemExtraDataSyncSystem> jobs_{this};  // last: cleared first
};

class FloraSyncSystem final : public NativeQuerySystem<MetadataComponent, LocalRefIdComponent, FloraComponent> {
 public:
  static constexpr const char* kName = "FloraSyncSystem";
  FloraSyncSystem(Keel::Control::FloraControl& flora, const SessionStateBlock& session);
  void Update(MetadataComponent* metadata, LocalRefIdComponent* refId, FloraComponent* flora, EntityHandle entity);

 private:
  Keel::Control::FloraControl& flora_;
  const SessionStateBlock& session_;
};

}  // namespace Hly::ECS::Systems
