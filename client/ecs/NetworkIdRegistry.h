// The plug-in's copy of the managed client's actor → network id mapping. The managed side
// publishes the whole mapping at once; any thread looks entries up without waiting for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "client/ecs/Components.h"

namespace Hly::ECS::Registry {

class NativeNetworkIdRegistry {
 public:
  struct Entry {
    std::uint32_t Id;
    std::uint16_t Creator;
    std::uint16_t Owner;
  };

  // What the managed side passes: 16 bytes a record; key 0 = no actor.
  struct PublishedRecord {
    std::uint64_t Key;
    std::uint32_t Id;
    std::uint16_t Creator;
    std::uint16_t Owner;
  };

  using PublishFn = void (*)(void* context, const PublishedRecord* records, std::int32_t count);
  struct NativeBinding {
    void* Context;
    PublishFn Publish;
  };

  NativeNetworkIdRegistry();

  // The binding-table callback; count ≤ 0 or null records publish an empty mapping.
  static void Publish(void* context, const PublishedRecord* records, std::int32_t count) noexcept;
  void GetNativeBinding(NativeBinding& out) noexcept;

  // Fill only the NetworkId's 6 bytes / the owner's 2 bytes; false (out untouched) for null or unknown.
  bool Find(const void* actor, NetworkId* out) const;
  bool FindOwner(const void* actor, std::uint16_t* out) const;

 private:
  using Map = std::unordered_map<const void*, Entry>;
  std::atomic<std::shared_ptr<const Map>> snapshot_;
};

static_assert(sizeof(NativeNetworkIdRegistry::PublishedRecord) == 16);
static_assert(offsetof(NativeNetworkIdRegistry::PublishedRecord, Key) == 0 &&
              offsetof(NativeNetworkIdRegistry::PublishedRecord, Id) == 8 &&
              offsetof(NativeNetworkIdRegistry::PublishedRecord, Creator) == 12 &&
              offsetof(NativeNetworkIdRegistry::PublishedRecord, Owner) == 14);
static_assert(std::is_standard_layout_v<NativeNetworkIdRegistry::PublishedRecord> &&
              std::is_trivially_copyable_v<NativeNetworkIdRegistry::PublishedRecord>);
static_assert(sizeof(NativeNetworkIdRegistry::NativeBinding) == 16);

}  // namespace Hly::ECS::Registry
